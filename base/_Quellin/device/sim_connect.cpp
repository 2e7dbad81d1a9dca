// Sim: the device-driver face of a simulated device: connect and disconnect, the
// checks that guard the device operations, and the operations that pass a call on
// to the device model SimCore.
#include "_Quellin/device/sim_device.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include <cxxabi.h>

namespace quellin::device {
using namespace pybind11::literals;

namespace {

// Comm requires a connected device on a working master; CommIol also requires hasIolink() to be
// positive.
enum class Check { None, Comm, CommIol };

// An operation that returns the core's operation of the same name, called with the
// same arguments after the given check.
template <typename... Params>
struct ToCore {
    // Kept as a bare pointer, so the text must outlive the operation; the registrations below pass
    // string literals.
    const char *name;
    Check check = Check::None;
    // The check raises before the core is touched. Both the check and the core's operation are
    // looked up by name on each call, so an override of _checkComm in a Python subclass takes
    // effect here.
    py::object operator()(py::object self, Params... args) const {
        if (check == Check::Comm) self.attr("_checkComm")();
        if (check == Check::CommIol) self.attr("_checkComm")(true);
        return self.attr("core").attr(name)(args...);
    }
};
using ToCore0 = ToCore<>;
using ToCore1 = ToCore<py::object>;
using ToCore2 = ToCore<py::object, py::object>;
using ToCore3 = ToCore<py::object, py::object, py::object>;
using ToCore4 = ToCore<py::object, py::object, py::object, py::object>;
using ToCore5 = ToCore<py::object, py::object, py::object, py::object, py::object>;

py::object registry() { return modAttr("IoddBaseDriver").attr("commonDrivers"); }

// Raises when the master does not report itself plugged in. getMasterInfo and getDeviceInfo call
// it for that check alone and ignore the result.
py::object pluggedMaster(py::handle self) {
    py::object master = self.attr("master");
    if (!truthy(master.attr("pluggedin")())) kx::raiseTarvosk("CommunicationFailedError");
    return master;
}

void disconnect(py::object self, py::object options, py::object iodd) {
    py::object core = self.attr("core");
    // Makes a repeated disconnect harmless: nothing is released twice.
    if (!truthy(core.attr("_connected"))) return;
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    if (truthy(master)) master.attr("_disconnectDefault")(port, options, false, iodd);
    // Cleared only after the master has let go of the port. If _disconnectDefault raises, the
    // device still counts as connected and a later disconnect tries again.
    core.attr("_connected") = false;
    py::object address = py::none();
    // A device taken off its master has no master to ask, so the address comes from _masterBak;
    // the port registered by connect can then still be removed. With neither at hand the registry
    // is left alone.
    if (truthy(master)) address = master.attr("address");
    else if (truthy(core.attr("_masterBak"))) address = core.attr("_masterBak").attr("address");
    if (!address.is_none()) registry().attr("removePort")(address, port, "force"_a = py::none());
    self.attr("_connectediodd") = py::none();
}

bool connect(py::object self, py::object options, py::object iodd) {
    self.attr("checkValid")();
    py::object core = self.attr("core");
    if (!truthy(core.attr("_pluggedin"))) kx::raiseTarvosk("SimNotPluggedinException");
    auto start = Clock::now();
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    // Stands outside the try block: if the registration itself fails, no disconnect is run for it.
    registry().attr("addPort")(master.attr("address"), port, self);
    // Has to be set before the try block, because disconnect returns at once while _connected is
    // false and the clean-up would then leave the port registered.
    core.attr("_connected") = true;
    self.attr("_connectediodd") = iodd;
    self.attr("_devIdent") = py::none();
    try {
        // An empty dict stands in for None, so that the lookups below give their defaults, "on"
        // and "operate".
        py::object opts = options.is_none() ? py::object(py::dict()) : options;
        // Any value other than "off" activates the ports.
        bool activatePorts = !equals(opts.attr("get")("activatePorts", "on"), py::str("off"));
        // Converted even when the ports are not activated, so an error from fromStr fails the
        // connect in both cases.
        py::object portMode = masterBase().attr("Mode").attr("fromStr")(opts.attr("get")("portMode", "operate"));
        if (activatePorts) {
            master.attr("setPortConfig")(port, portMode, py::none(), self.attr("pdInByteLength"),
                                         self.attr("pdOutByteLength"));
        }
        // A failed page-1 read undoes the connection as well, so that a retry can succeed.
        if (truthy(master.attr("pluggedin")())) self.attr("_connectReadPage1")();
    } catch (abi::__forced_unwind &) {
        // GNU C++ unwinds a cancelled or exiting thread with this exception. It must be passed on,
        // and it needs its own handler because the catch-all below would first call into Python.
        throw;
    } catch (...) {
        // The connect's own exception goes on, whatever its clean-up meets (a close meanwhile
        // may have unregistered the master); a request to stop raised in it goes on in its place.
        kx::cleanupStep([&] { kx::callOverridable(self, "disconnect", options); });
        throw;
    }
    // Reached only on success, so failed connects add nothing to the statistics. The time starts
    // after the validity and plug checks.
    addDuration(self, "drvConnectDuration", start);
    return true;
}

// A master that is present but not plugged in raises whatever the argument says. unpluggedDevOk
// only decides whether having no master at all is accepted, and a device that is not connected is
// refused before either case.
void checkMasterComm(py::object self, py::object unpluggedDevOk) {
    if (!truthy(self.attr("connected")())) kx::raiseTarvosk("NotConnectedException");
    py::object master = self.attr("master");
    if ((truthy(master) && !truthy(master.attr("pluggedin")())) || (!truthy(unpluggedDevOk) && !truthy(master))) {
        kx::raiseTarvosk("CommunicationFailedError");
    }
}

void checkComm(py::object self, py::object checkIol) {
    // Called without an argument, so a missing master raises here. Its position matters: the plug
    // and IO-Link questions below are asked only once the connection and the master are known to
    // be there.
    self.attr("_checkMasterComm")();
    if (!truthy(self.attr("pluggedin")())) kx::raiseTarvosk("CommunicationFailedError");
    // Zero and negative modes both count as no IO-Link.
    if (truthy(checkIol) && kx::toInt<long long>(self.attr("hasIolink")()) <= 0) {
        kx::raiseTarvosk("IOLinkException", 1, self.attr("iodd"));
    }
}

py::object getMasterInfo(py::object self) {
    // A missing connection gives None and no exception, but a master that is there and not plugged
    // in still raises.
    if (!truthy(self.attr("connected")())) return py::none();
    if (!truthy(self.attr("master"))) return py::none();  // connected, but unplugged from its master
    pluggedMaster(self);
    return self.attr("core").attr("getMasterInfo")();
}

py::object getDeviceInfo(py::object self, py::object identIndexes, py::object data) {
    // The device's own state is answered with None, the master's state with an exception.
    if (!truthy(self.attr("connected")()) || !truthy(self.attr("pluggedin")())) return py::none();
    pluggedMaster(self);
    return self.attr("core").attr("getDeviceInfo")(identIndexes, data);
}

// Does the connection check, then leaves the answer to _hasIolink, which can be called directly
// where that check is not wanted.
py::object hasIolink(py::object self, py::object diag) {
    self.attr("_checkMasterComm")();
    return self.attr("_hasIolink")(diag);
}

// Process-data operations that answer for a connected device taken off its master.
py::object readProcessData(py::object self) {
    // Passing true lets a device without a master through, and the next line answers for it
    // without asking the core. A device that is not connected still raises.
    self.attr("_checkMasterComm")(true);
    if (!truthy(self.attr("master"))) return zeroByte();
    return self.attr("core").attr("readProcessData")();
}

py::object getWriteProcessData(py::object self) {
    self.attr("_checkMasterComm")(true);
    if (!truthy(self.attr("master"))) return zeroByte();
    return self.attr("core").attr("getWriteProcessData")();
}

py::object writeProcessData(py::object self, py::object pdOut) {
    self.attr("_checkMasterComm")(true);
    // The value is dropped: without a master, pdOut never reaches the core.
    if (!truthy(self.attr("master"))) return py::int_(0);
    return self.attr("core").attr("writeProcessData")(pdOut);
}

void setWriteProcessDataValid(py::object self, py::object pdValid) {
    // Stricter than the three operations above: a device without a master raises here.
    self.attr("_checkComm")();
    self.attr("core").attr("setWriteProcessDataValid")(pdValid);
}

// Accepts minTimeout and does nothing with it, connected or not.
void updateTimeout(py::object, py::object) {}

// Has no connection check, so a disconnected device can be printed too.
py::str repr(py::object self) { return self.attr("core").attr("_getInfo")("SimDriver"); }

}  // namespace

void addSimStateOps(ClassStatement &c) {
    c.method("isValid", ToCore0{"isValid"});
    // Must stay without a check: _checkComm itself calls pluggedin, so a check here would recurse
    // without end.
    c.method("pluggedin", ToCore0{"pluggedin"});
}

void addSimConnectOps(ClassStatement &c) {
    c.method("disconnect", &disconnect, "Disconnect the current device.", "options"_a = py::none(),
             "iodd"_a = py::none());
    c.method("connect", &connect, "Connect device.", "options"_a = py::none(), "iodd"_a = py::none());
    // Unchecked for the same reason, since _checkMasterComm starts by calling connected.
    c.method("connected", ToCore0{"connected"}, "Retrieve connection state.");
    c.method("setBlockParamWriteCheckDataCallback", ToCore1{"setBlockParamWriteCheckDataCallback"}, "callback"_a);
    c.method("setWriteCallback", ToCore3{"setWriteCallback"}, "index"_a, "subIdx"_a, "callback"_a);
    c.method("setReadProcessData", ToCore2{"setReadProcessData"}, "Set process data in reading value.", "pdIn"_a,
             "invalid"_a = false);
    c.method("setReadDigitalInput", ToCore1{"setReadDigitalInput"}, "value"_a);
    c.method("setReadSioInput", ToCore1{"setReadSioInput"}, "value"_a);
    c.method("triggerEvent", ToCore4{"triggerEvent"}, "Trigger event", "event"_a, "evtype"_a, "mode"_a, "source"_a);
    c.method("isSimDevice", ToCore0{"isSimDevice"}, "Driver belongs to sim device ?");
    // The default is built once, at registration, and shared by later calls; a Python range cannot
    // be changed, so that does no harm.
    c.method("matchIdentifier", ToCore2{"matchIdentifier"}, "text"_a, "identIndexes"_a = identIndexes());
    c.method("getDeviceInfo", &getDeviceInfo, "Retrieve device information", "identIndexes"_a = identIndexes(),
             "data"_a = py::none());
    c.method("getMasterInfo", &getMasterInfo, "Retrieve master information.");
    c.method("hasIolink", &hasIolink, "Get IO-Link mode.", "diag"_a = false);
    // ToCore4 stands for the four arguments after self. All four are handed on, so the defaults
    // given here, not the core's, apply to a call made through Sim.
    c.method("read", ToCore4{"read", Check::CommIol}, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true,
             "data"_a = py::none());
    c.method("write", ToCore5{"write", Check::CommIol}, "index"_a, "subIdx"_a, "data"_a,
             "simAccessRightsCheck"_a = true, "simWriteValueCheck"_a = true);
    c.method("readProcessData", &readProcessData, "Read process data in.");
    c.method("writeProcessData", &writeProcessData, "Write Process data out.", "pdOut"_a);
    // With Check::Comm this raises for a device without a master, where readProcessData and
    // writeProcessData give a zero answer.
    c.method("transferProcessData", ToCore1{"transferProcessData", Check::Comm},
             "Transfer (read/write) process data in/out.", "pdOut"_a);
    c.method("getWriteProcessData", &getWriteProcessData, "Get process data out written value.");
    c.method("setWriteProcessDataValid", &setWriteProcessDataValid, "pdValid"_a);
    c.method("getStatusEventAvailable", ToCore0{"getStatusEventAvailable", Check::Comm});
    c.method("getStatusPdInvalid", ToCore0{"getStatusPdInvalid", Check::Comm});
    c.method("_updateTimeout", &updateTimeout, "Update master timeout.", "minTimeout"_a);
    // The strict form is the default; the process-data operations ask for the lenient one
    // explicitly.
    c.method("_checkMasterComm", &checkMasterComm, "unpluggedDevOk"_a = false);
    c.method("_checkComm", &checkComm, "checkIol"_a = false);
    c.method("__repr__", &repr, "Returns the object data in JSON format");
}

}  // namespace quellin::device

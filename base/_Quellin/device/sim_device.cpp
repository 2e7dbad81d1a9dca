// The class statements of the simulated device (SimData, SimCommon, SimCore with
// its ParamState, Sim) and the helpers its operations share.
#include <string>
#include "common/number.hpp"

#include "common/held_lock.hpp"
#include "_Quellin/device/sim_device.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace device {

// The end of a Python range is exclusive, so these are the indexes 16 to 24.
py::object identIndexes() { return py::module_::import("builtins").attr("range")(16, 25); }

// Takes enum members, such as those of ParamState, through their value attribute, and anything
// else through Python's int(), whose failure comes out as a Python exception.
long long enumValue(py::handle value) {
    if (py::hasattr(value, "value")) return kx::toInt<long long>(value.attr("value"));
    return kx::toInt<long long>(py::int_(py::reinterpret_borrow<py::object>(value)));
}

py::bytes toBytes(py::handle value) {
    // Accepts buffers and iterables of integers from 0 to 255. Unlike Python's bytes(5), which
    // gives five zero octets, a plain integer is refused with a TypeError.
    PyObject *b = PyBytes_FromObject(value.ptr());
    if (!b) throw py::error_already_set();
    // The call returned a new reference; stealing it hands over ownership, where borrowing would
    // leak the object.
    return py::reinterpret_steal<py::bytes>(b);
}

py::object byteArray(py::handle source) {
    // The type object is static and owned by Python, so it is borrowed. Calling it gives a new
    // bytearray that can be changed without touching the source.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyByteArray_Type))(source);
}

// The octets go through toBytes first, so the same kinds of input are accepted as there.
py::object bitArray(py::handle octets) { return modAttr("bitstring").attr("BitArray").attr("from_bytes")(toBytes(octets)); }

// Only the first item of result is used, through its bytes attribute.
py::bytes encodedOctets(py::handle result) { return toBytes(result[py::int_(0)].attr("bytes")); }

bool equals(py::handle a, py::handle b) {
    // Identical objects count as equal without their __eq__ being called. A comparison that raises
    // gives -1, which must become a C++ exception and not be read as unequal.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}


// Looked up at call time, so it works only once defineSimCore has created the class.
py::object paramState(const char *member) { return modAttr("SimCore").attr("ParamState").attr(member); }

// Attaches the device's iodd to the exception, as checkComm does for a missing IO-Link mode.
void isduError(py::handle self, const char *text) {
    kx::raiseTarvosk("IOLinkException", py::str(text), self.attr("iodd"));
}

void addDuration(py::handle self, const char *name, Clock::time_point start) {
    // Taken before the lock is requested, so time spent waiting for it is not counted.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Held until the function returns, so that threads sharing this base driver add to the
    // statistics one at a time.
    kx::HeldLock guard(self.attr("baseDrv").attr("_threadLock"));
    self.attr("stat").attr(name).attr("add")(seconds);
}

namespace {

// Both driver types are looked up when asked for, so they need not exist yet while SimCommon is
// being defined.
py::object getBaseDriverType() { return modAttr("SimBaseDriver"); }
py::object getMasterDriverType() { return modAttr("SimMasterDriver"); }

void defineSimData(py::module_ &m) {
    ClassStatement c(m, "SimData", py::tuple(), "Simulation data reader.");
    c.init(&simDataInit, "simdrv"_a, "blockdata"_a);
    c.method("read", &simDataRead, "var"_a, "subIdx"_a = 0);
    c.method("readRaw", &simDataReadRaw, "index"_a = "??", "subIdx"_a = 0);
    c.method("help", &simDataHelp, "name"_a = "?", "subIdx"_a = 0, "doPrint"_a = true);
    c.create();
}

void defineSimCommon(py::module_ &m) {
    // The base class is read from the module right here, so Corvane must already be defined in it.
    ClassStatement c(m, "SimCommon", py::make_tuple(m.attr("Corvane")), "Simulation device common");
    c.staticmethod("getBaseDriverType", &getBaseDriverType, "Returns base driver type.");
    c.staticmethod("getMasterDriverType", &getMasterDriverType, "Returns master driver type.");
    c.staticmethod("convertPdInRaw", &convertPdInRaw, "Convert process data in to a list of raw samples.",
                   "pdIn"_a);
    c.create();
}

void defineParamState(ClassStatement &core) {
    // Defined inside the class statement of the core and not in the module, which is why
    // paramState reaches it through SimCore.
    ClassStatement e(core, "ParamState", py::make_tuple(modAttr("IntEnum")), "Block parameter/data storage state.");
    // As members of an IntEnum these compare equal to plain integers, and enumValue turns them
    // back into numbers.
    e.attr("INACTIVE", py::int_(0));
    e.attr("UPLOAD", py::int_(1));
    e.attr("DOWNLOAD", py::int_(2));
    e.create();
}

void defineSimCore(py::module_ &m) {
    ClassStatement c(m, "SimCore", py::make_tuple(m.attr("SimCommon")), "IODD Read / write simulation core");
    // The nested class has to be added before create() completes SimCore.
    defineParamState(c);
    // Takes the same arguments with the same defaults as the constructor of Sim.
    c.init(&coreInit, "master"_a, "port"_a, "iodd"_a, "baseDrv"_a = py::none(), "content"_a = false);
    c.method("isValid", &coreIsValid);
    c.method("pluggedin", &corePluggedin);
    c.method("connected", &coreConnected);
    c.method("hasIolink", &coreHasIolink, "diag"_a = false);
    // These defaults serve calls made directly on the core; Sim.read fills in all four arguments
    // itself. The two sets should be kept alike, or the same call would behave differently on
    // each.
    c.method("read", &coreRead, "index"_a, "subIdx"_a = 0, "simAccessRightsCheck"_a = true, "data"_a = py::none());
    c.method("write", &coreWrite, "index"_a, "subIdx"_a, "data"_a, "simAccessRightsCheck"_a = true,
             "simWriteValueCheck"_a = true);
    c.method("setBlockParamWriteCheckDataCallback", &coreSetBlockParamWriteCheckDataCallback, "callback"_a);
    c.method("setWriteCallback", &coreSetWriteCallback, "index"_a, "subIdx"_a, "callback"_a);
    c.method("readProcessData", &coreReadProcessData);
    c.method("writeProcessData", &coreWriteProcessData, "pdOut"_a);
    c.method("transferProcessData", &coreTransferProcessData, "pdOut"_a);
    c.method("setWriteProcessDataValid", &coreSetWriteProcessDataValid, "pdValid"_a);
    c.method("readSioInput", &coreReadSioInput);
    c.method("readDigitalInput", &coreReadDigitalInput);
    c.method("setReadProcessData", &coreSetReadProcessData, "Set process data in reading value.", "pdIn"_a,
             "invalid"_a = false);
    c.method("setReadDigitalInput", &coreSetReadDigitalInput, "value"_a);
    c.method("setReadSioInput", &coreSetReadSioInput, "value"_a);
    c.method("getWriteProcessData", &coreGetWriteProcessData, "Get process data out written value.");
    c.method("getStatusEventAvailable", &coreGetStatusEventAvailable);
    c.method("getStatusPdInvalid", &coreGetStatusPdInvalid);
    c.method("getDeviceInfo", &coreGetDeviceInfo, "Retrieve device information", "identIndexes"_a = identIndexes(),
             "data"_a = py::none());
    c.method("triggerEvent", &coreTriggerEvent, "Trigger event", "event"_a, "evtype"_a, "mode"_a, "source"_a);
    c.method("isSimDevice", &coreIsSimDevice, "Driver belongs to sim device ?");
    c.method("matchIdentifier", &coreMatchIdentifier, "text"_a, "identIndexes"_a = identIndexes());
    c.method("checkValid", &coreCheckValid);
    c.method("_checkActiveConnection", &coreCheckActiveConnection, "force"_a);
    c.method("_checkPluggedIn", &coreCheckPluggedIn);
    c.method("_updateDSchecksum", &coreUpdateDSchecksum);
    c.method("_execSysCmd", &coreExecSysCmd, "cmd"_a);
    c.method("_reset", &coreReset);
    c.method("_resetPdValues", &coreResetPdValues);
    c.method("_setReadInput", &coreSetReadInput, "value"_a, "conv"_a);
    // A separate function from the public readDigitalInput above, which takes no arguments; the
    // leading underscore is the only difference in the Python names.
    c.method("_readDigitalInput", &coreReadDigitalInputEx, "stat"_a, "sio"_a = false);
    c.method("_execDsCmd", &coreExecDsCmd, "cmd"_a);
    c.method("_blockParamWriteCheckInactive", &coreBlockParamWriteCheckInactive);
    c.method("_blockParamWriteCheckData", &coreBlockParamWriteCheckData);
    c.method("_uploadRequest", &coreUploadRequest);
    c.method("_setPdLen", &coreSetPdLen, "pdDef"_a = py::none());
    // Also called from outside the core: the __repr__ of Sim passes its own name here.
    c.method("_getInfo", &coreGetInfo, "name"_a);
    c.method("__repr__", &coreRepr, "Returns the object data in JSON format");
    c.create();
}

void defineSim(py::module_ &m) {
    // Sim shares only SimCommon with SimCore and does not inherit from it. It reaches the core
    // through its core attribute, so a new core operation stays invisible on Sim until it is
    // registered there as well.
    ClassStatement c(m, "Sim", py::make_tuple(m.attr("SimCommon")), "IODD Read / write simulation class");
    c.init(&simInit, "master"_a, "port"_a, "iodd"_a, "baseDrv"_a = py::none(), "content"_a = false);
    addSimStateOps(c);
    c.method("plugin", &simPlugin, "address"_a = py::none(), "port"_a = py::none());
    c.method("unplug", &simUnplug, "force"_a = false);
    // Called first by connect, before anything is registered or changed.
    c.method("checkValid", &simCheckValid);
    // The unchecked half of hasIolink, which runs _checkMasterComm and then calls this.
    c.method("_hasIolink", &simHasIolinkPort, "diag"_a = false);
    addSimConnectOps(c);
    c.create();
}

}  // namespace
}  // namespace device

void defineSimDevice(py::module_ &m) {
    device::defineSimData(m);
    // Must come before SimCore and Sim, which fetch SimCommon from the module as their base.
    // SimData has no base class and depends on none of the others.
    device::defineSimCommon(m);
    device::defineSimCore(m);
    device::defineSim(m);
}

}  // namespace quellin

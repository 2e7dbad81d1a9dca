// SimMasterDriver: the master driver of a simulated master, what the registry, the
// framework and the device drivers see in place of a real master's driver. This
// file holds its construction, plug state, port count and connection; the other
// driver_*.cpp files add the operations that it forwards to its SimMasterCore.
#include "_Quellin/master/sim_master.hpp"
#include "common/connect_undo.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// The registry is fetched from IoddBaseDriver at each use, so construction and connection both
// work on the object that is current at that moment.
py::object registry() { return modAttr("IoddBaseDriver").attr("commonDrivers"); }

// The order of steps matters here. The core and the empty lists must exist before setNumPorts
// fills them, the master must be plugged in before connect accepts it, and registration comes
// last, so that a construction that fails earlier never reaches addMasterDriver.
void driverInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
                py::object numPorts, py::object masterEventMode) {
    py::object core = modAttr("SimMasterCore")(baseDrv, address, options, connect, numPorts, masterEventMode);
    self.attr("core") = core;
    // These start empty because setNumPorts appends one entry per port further down. With the
    // default of 16 ports and a driver that starts at 0, each list ends with 16 entries.
    self.attr("events") = py::list();
    self.attr("eventCounters") = py::list();
    self.attr("_wrongDevice") = py::dict();
    self.attr("_lostDevice") = py::dict();
    // No address here: the base driver keeps its own addresses and the registry refuses a
    // second registration below.
    masterBase().attr("__init__")(self, baseDrv, py::none(), options, connect);
    self.attr("address") = address;
    // The driver takes over the core's lock object instead of making its own, so code that locks
    // through either of them excludes the other.
    self.attr("_commThreadLock") = core.attr("_commThreadLock");
    self.attr("commands") = masterBase().attr("_emptyCommands");
    logInfo("Created simulation master \"%s\".", address);
    self.attr("setNumPorts")(numPorts);
    // connect refuses a master that is not plugged in, so this has to come before the optional
    // connection in the next step.
    self.attr("plugin")();
    if (truthy(connect)) self.attr("connect")(options);
    try {
        registry().attr("addMasterDriver")(address, self);
    } catch (py::error_already_set &) {
        // A connection made above must not outlive the failed construction.
        if (truthy(self.attr("connected")())) kx::callOverridable(self, "disconnect", py::none(), true);
        throw;
    }
}

// Reads the driver's own flag. The core has a second one, and connect and disconnect set the two
// together.
py::object connected(py::object self) { return self.attr("_connected"); }

py::object repr(py::object self) { return self.attr("core").attr("_getInfo")("SimMasterDriver"); }

// ---- port count ------------------------------------------------------------------------

void appendDriverPorts(py::handle self, Py_ssize_t count) {
    py::object collections = self.attr("_eventCollections");
    // An absent or empty collection list is left alone; one that is in use must keep one entry per
    // port like the other lists.
    bool grow = truthy(collections);
    for (Py_ssize_t i = 0; i < count; ++i) {
        self.attr("_inspLevels").attr("append")(py::none());
        // None stands for a port without a queue; triggerEvent creates the queue when the first
        // event arrives.
        self.attr("events").attr("append")(py::none());
        // triggerEvent adds one before it uses the counter, so the first event of a new port
        // carries the number 1.
        self.attr("eventCounters").attr("append")(0);
        if (grow) collections.attr("append")(py::none());
    }
}

// The counterpart of appendDriverPorts. Popping from the end removes the highest port numbers,
// which leaves the indexes of the remaining ports unchanged.
void dropDriverPorts(py::handle self, Py_ssize_t count) {
    py::object collections = self.attr("_eventCollections");
    bool shrink = truthy(collections);
    for (Py_ssize_t i = 0; i < count; ++i) {
        for (const char *name : {"_inspLevels", "events", "eventCounters"}) self.attr(name).attr("pop")();
        if (shrink) collections.attr("pop")();
    }
}

// Removed ports leave nothing behind: no arrival-order entries, no device state.
void forgetRemovedPorts(py::handle self, Py_ssize_t numPorts) {
    // triggerEvent and readEvent change the arrival order under this same lock, so no event can
    // slip in between the filtering and the refill.
    HeldLock lock(self.attr("_threadLock"));
    py::object order = self.attr("eventOrder");
    py::list kept;
    for (auto port : order) {
        // Ports are numbered from 0, so a port survives only if it is below the new count. With
        // numPorts 4, an order of 0, 5, 2 becomes 0, 2.
        if (py::reinterpret_borrow<py::object>(port) < py::int_(numPorts)) kept.append(port);
    }
    // The container is emptied and refilled in place, so that whoever else holds a reference to it
    // sees the reduced order too.
    order.attr("clear")();
    order.attr("extend")(kept);
    for (const char *name : {"_wrongDevice", "_lostDevice"}) {
        py::dict state = self.attr(name);
        // The keys are copied into a list first, because Python does not allow a dictionary to
        // change its size while it is being iterated.
        for (auto port : py::list(state.attr("keys")())) {
            if (!(py::reinterpret_borrow<py::object>(port) < py::int_(numPorts))) state.attr("pop")(port);
        }
    }
}

// Resizes the core's and the driver's per-port lists by the difference to the current count, then
// stores the new count in both. Each refusal is thrown before the first list is touched, so a
// refused count leaves the master as it was. An unchanged count only stores the same number again.
void setNumPorts(py::object self, py::object numPorts) {
    // A Python bool passes this test as well, since bool is a subclass of int; True then counts as
    // 1.
    if (!PyLong_Check(numPorts.ptr())) throw py::type_error("The number of ports must be an integer");
    // Compared as Python integers: a count of any size above the limit is refused alike.
    if (numPorts > py::int_(1024)) fail("VelmiraException", "Max. number of ports exceeded (max. 1024)");
    if (numPorts < py::int_(0)) throw py::value_error("The number of ports must not be negative");
    // The range check above guarantees 0 to 1024 here, so the conversion cannot overflow.
    Py_ssize_t wanted = kx::toInt<Py_ssize_t>(numPorts);
    py::object core = self.attr("core");
    Py_ssize_t current = kx::toInt<Py_ssize_t>(self.attr("numPorts"));
    if (wanted > current) {
        // Going from 16 to 20 ports appends 4 entries on each side; existing ports keep their
        // entries.
        appendCorePorts(core, wanted - current);
        appendDriverPorts(self, wanted - current);
    } else if (wanted < current) {
        // Stays -1 when no device is attached, so that even a reduction to 0 ports passes the test
        // below.
        Py_ssize_t highest = -1;
        for (auto item : core.attr("_simDeviceDrivers").cast<py::dict>()) {
            highest = std::max(highest, kx::toInt<Py_ssize_t>(item.first));
        }
        // The highest occupied port must stay below the new count. With a device on port 5, a
        // count of 5 is refused, while 6 keeps ports 0 to 5 and is accepted.
        if (wanted <= highest) fail("VelmiraException", "Cannot remove connected ports. Please disconnect them first.");
        dropCorePorts(core, current - wanted);
        dropDriverPorts(self, current - wanted);
        // The lists are already shorter at this point, but the arrival order and the device-state
        // dictionaries are keyed by port number and need their own cleanup. Without it readEvent
        // could take a removed port from the order and index past the end of the events list.
        forgetRemovedPorts(self, wanted);
    }
    // The driver and the core each hold a count: addSimDevice checks ports against the driver's,
    // createSimDevice against the core's. They have to be written together.
    self.attr("numPorts") = wanted;
    core.attr("numPorts") = wanted;
}

// ---- connection --------------------------------------------------------------------------

void activatePorts(py::handle self, py::handle options) {
    // Only the exact value "off" skips the activation; a missing option counts as "on".
    if (!dictGet(options, "activatePorts", py::str("on")).not_equal(py::str("off"))) return;
    // The mode is parsed once, before the loop, so an unusable portMode raises before any port has
    // been configured.
    py::object portMode = masterBase().attr("Mode").attr("fromStr")(dictGet(options, "portMode", py::str("operate")));
    Py_ssize_t port = 0;
    for (auto mode : self.attr("getPortModes")(py::none())) {
        // Ports that are already activated keep their configuration; portMode applies just to the
        // others.
        if (!truthy(mode.attr("activated")())) self.attr("setPortConfig")(port, portMode);
        ++port;
    }
}

// After a reconnect every port's IO-Link state follows its configured mode again.
void restoreIolinkState(py::handle core) {
    py::object hasIolink = masterBase().attr("_hasIolink");
    // py::list wraps an existing Python list without copying it, so the assignments in the loop
    // change the core's own list. disconnect left it filled with -1, one entry per port.
    py::list iolMode = core.attr("_iolMode");
    py::list modes = core.attr("_cfgPortMode");
    for (size_t port = 0; port < modes.size(); ++port) iolMode[port] = hasIolink(modes[port]);
}

// Connects in two stages with different ways back. Until the registry has accepted the driver as
// active, a failure only needs the two flags reset. After that the connection is known outside
// this object, and a failure has to go through kx::undoConnect.
void connect(py::object self, py::object options, py::object check, py::object activate) {
    self.attr("checkValid")();
    py::object core = self.attr("core");
    if (!truthy(core.attr("pluggedin")())) kx::raiseTarvosk("SimNotPluggedinException");
    // The core's flag decides here, and the plug state was tested before it, so an unplugged
    // master reports that first even if it is still marked as connected.
    if (truthy(core.attr("_connected"))) fail("DriverException", "Master already connected: " + text(self.attr("address")));
    kx::refuseConnectAtExit(self, truthy(check));
    py::object time = py::module_::import("time").attr("time");
    // Taken before the ports are activated, so the duration given to _connectStat includes the
    // port setup and the registration.
    double t0 = kx::toFloat(time());
    if (options.is_none()) options = py::dict();
    // Both flags are set before the port setup, so that calls made from activatePorts already find
    // a connected master.
    self.attr("_connected") = true;
    core.attr("_connected") = true;
    try {
        activatePorts(self, options);
        // This follows activatePorts because it derives the IO-Link state from the configured
        // modes, which the activation may just have changed.
        restoreIolinkState(core);
        registry().attr("addActiveMasterDriver")(self.attr("address"), self);
    } catch (py::error_already_set &) {
        // Nothing was registered as active if an exception arrives here from the steps before the
        // registration, so resetting the flags is the whole way back.
        self.attr("_connected") = false;
        core.attr("_connected") = false;
        throw;
    }
    try {
        self.attr("_connectStat")(kx::toFloat(time()) - t0);
        // A connection made only as a check gets no event timer.
        if (!truthy(check)) {
            HeldLock lock(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
        // This comes last, so that a close that happened during the steps above is still noticed
        // and leads into the undo below.
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        // The callback resets the core's flag, which belongs to this class and not to the common
        // undo code.
        kx::undoConnect(self, true, [&] { core.attr("_connected") = false; });
        throw;
    }
}

// Refuses, ends the communication, stops the stream generator, lets the base class disconnect, and
// finally brings the core in line with the driver.
void disconnect(py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                py::object check) {
    if (!kx::disconnectBegins(self, true)) return;  // another thread's close disconnects it
    py::object core = self.attr("core");
    // A call with removeDriverOrigin set goes on even if the core is already disconnected; for
    // other calls that is an error.
    if (!truthy(removeDriverOrigin) && !truthy(core.attr("_connected"))) {
        fail("DriverException", "Master \"" + text(self.attr("address")) + "\" already disconnected.");
    }
    self.attr("_disconnectDefault")(py::none(), options, check);
    // The framework stops a stream through the communication check, which an
    // unplugged master refuses: the generator is stopped here in any case.
    stopStreamGenerator(core);
    masterBase().attr("_disconnectMaster")(self, options, force, removeDriverOrigin);
    // The core copies the state the base class has left in the driver, rather than assuming that
    // it is now disconnected.
    core.attr("_connected") = self.attr("_connected");
    py::list iolMode;
    Py_ssize_t n = kx::toInt<Py_ssize_t>(self.attr("numPorts"));
    for (Py_ssize_t i = 0; i < n; ++i) iolMode.append(-1);
    // The core gets a new list with one entry per port. The next connect overwrites the -1 entries
    // in restoreIolinkState.
    core.attr("_iolMode") = iolMode;
}

}  // namespace

// Throws unless the master can communicate. A missing connection is reported before a missing
// plug, so an unplugged master that was never connected raises MasterNotConnectedException. Both
// states are asked through the Python attributes, so an override in a subclass takes effect.
void checkComm(py::handle self) {
    if (!truthy(self.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    if (!truthy(self.attr("pluggedin")())) kx::raiseTarvosk("CommunicationFailedError");
}

namespace {
void checkCommOp(py::object self) { checkComm(self); }
}  // namespace

void defineSimMasterDriver(py::module_ &m) {
    // The setting lasts as long as this object does, so it must stay alive until the class has
    // been built at the end of the function.
    py::options options;
    options.disable_function_signatures();  // documentation texts stand alone
    ClassStatement c(m, "SimMasterDriver", py::make_tuple(modAttr("SimMasterCommon")), "IODD simulation master.");
    c.init(&driverInit, "baseDrv"_a, "address"_a = py::none(), "options"_a = py::none(), "connect"_a = false,
           "numPorts"_a = 16, "masterEventMode"_a = "TMG");
    // The second field of a Forward tells whether the communication check runs before the core is
    // called. It is false for these operations, since they must also work on a master that is
    // unplugged or not connected.
    c.method("isValid", Forward0{"isValid", false});
    c.method("checkValid", Forward0{"checkValid", false});
    c.method("plugin", Forward0{"plugin", false});
    c.method("pluggedin", Forward0{"pluggedin", false});
    c.method("unplug", Forward1{"unplug", false}, "force"_a = false);
    c.method("connected", &connected);
    c.method("hasConnectionError", Forward0{"hasConnectionError", false});
    c.method("getIoddMasterBridge", Forward0{"getIoddMasterBridge", false});
    c.method("setNumPorts", &setNumPorts, "Change number of master ports (max. 1024).", "numPorts"_a);
    c.method("connect", &connect, "options"_a = py::none(), "check"_a = false, "activatePorts"_a = true);
    c.method("disconnect", &disconnect, "options"_a = py::none(), "force"_a = false, "removeDriverOrigin"_a = false,
             "check"_a = false);
    // These helpers add their methods to the same class statement. They have to run before
    // orderAs, which names methods from all of them, and before create.
    addDriverEventOps(c);
    addDriverPortOps(c);
    addDriverDataOps(c);
    addDriverMultiDataOps(c);
    addDriverDeviceOps(c);
    c.method("_checkComm", &checkCommOp);
    c.method("__repr__", &repr);
    // Grouped as the operations' parameter lists are, each group where its first operation stands.
    c.orderAs({"__init__",
               "isValid", "checkValid", "plugin", "pluggedin", "connected", "getStreamingSpec",
               "disableEventChecking", "enableEventChecking", "getMasterEventDef", "hasConnectionError",
               "getMasterInfo", "streamProcessDataStopCmd", "getIoddMasterBridge", "getSimNewPort",
               "_checkComm", "_hasData", "__repr__",
               "hasIolink", "getStatusPdInvalid", "getPortConfig", "_getWrongDeviceInfo", "getLostDeviceInfo",
               "unplug", "connect", "disconnect", "setNumPorts", "isWrongDevice", "read", "write",
               "readProcessData", "writeProcessData", "transferProcessData",
               "getWriteProcessData", "readDigitalInput", "getWriteDigitalOutput", "readSioInput",
               "getWriteSioOutput", "setReadProcessData", "setReadDigitalInput", "setReadSioInput",
               "getStatusEventAvailable", "triggerEvent", "isMasterEventCode", "getMasterEventName",
               "dataStorageCommand", "getDataStorage", "setDataStorage", "getPortMode", "setPortConfig",
               "getPortModes", "setPortModes", "writeDigitalOutput", "writeSioOutput", "readEvent",
               "prepareMultiData", "readMultiData", "writeMultiData", "getDeviceInfo", "getDevices",
               "streamProcessDataStartCmd", "parseStreamProcessDataCmd", "getSimDevicePorts",
               "getSimDevices", "createSimDevice", "addSimDevice", "removeSimDevice"});
    c.create();
}

}  // namespace quellin

// USB serial master driver: the master's serial port, opened on connect, closed on
// disconnect, and found again on reconnect when the master comes back, possibly
// under another device name; the master information completed with the USB data.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/connect_undo.hpp"
#include "common/fork_child.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "_CorvaneBase/transport/serial_port.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "_CorvaneBase/transport/usb_master.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace usb_master {
namespace {

using usb::equal;

constexpr int kInfoAttempts = 10;
constexpr double kInfoRetryWait = 0.1;
constexpr double kSettleBeforeRead = 1.0;

py::object coreMaster() { return moduleAttr("IoddMasterDriver"); }
std::string addressText(py::handle self) { return kx::toStr(self.attr("address")); }

void init(py::object self, py::object /*baseDrv*/, py::object /*address*/, py::object options,
          py::object /*connect*/, py::object defTimeout, py::object defRecvRetries) {
    self.attr("handle") = py::none();
    self.attr("_commThreadLock") = net::newLock();
    self.attr("_wireLock") = net::newLock();  // one exchange at a time (serial_line::Exchange)
    self.attr("_owedReply") = py::none();     // the replies the line owes (serial_line::settleOwed)
    self.attr("minEventcheckTime") = 1.0;
    self.attr("_eventCheckDisabled") = 0;
    self.attr("_lastEventCheckTime") = net::now();
    self.attr("_pdStreamBuffer") = py::list();
    self.attr("_hasConnErr") = false;
    self.attr("_timeout") = defTimeout;
    self.attr("_recvRetries") = defRecvRetries;
    self.attr("refreshOptions")(options);
}

bool connected(py::object self) {
    if (!truthy(py::getattr(self, "_connected", py::bool_(false)))) return false;
    py::object handle = py::getattr(self, "handle", py::none());
    return !handle.is_none() && truthy(handle.attr("is_open"));
}

// Forgets the port and closes it (forgotten first: an exchange of another thread that the
// close fails sees its line ended, serial_line::lineEnded); a failing close does not hide
// the error being reported.
void dropHandle(py::object self) {
    py::object handle = self.attr("handle");
    self.attr("handle") = py::none();
    self.attr("_owedReply") = py::none();
    try {
        handle.attr("close")();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure();
    }
}

// Reads the master information (with a few tries), counts, reads and activates the
// ports. Any error closes the port again.
void identifyAndPrepare(py::object self, py::object options, bool check, bool activatePorts) {
    try {
        self.attr("nextdata") = py::bytes("");
        for (int attempt = 0; attempt < kInfoAttempts; ++attempt) {
            self.attr("_masterInfo") = self.attr("getUsbMasterInfo")(options);
            if (truthy(self.attr("_masterInfo"))) break;
            net::sleep(kInfoRetryWait);
        }
        if (!truthy(self.attr("_masterInfo")))
            kx::raiseTarvosk("DriverException", "Failed to connect to " + addressText(self));
        if (!check) {
            if (equal(self.attr("numPorts"), py::int_(0))) {
                self.attr("_getNumPorts")(options);
                self.attr("_readPortModes")();
            }
            if (activatePorts) self.attr("_activatePorts")(py::none(), options);
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        dropHandle(self);
        throw;
    }
}

void connect(py::object self, py::object options, bool check, bool activatePorts) {
    if (truthy(self.attr("connected")()))
        kx::raiseTarvosk("DriverException", "Master " + addressText(self) + " already connected.");
    kx::refuseConnectAtExit(self, check);
    if (options.is_none()) options = py::dict();
    double start = net::now();

    py::object port;
    try {
        port = usb::openMasterPort(self.attr("address"), self.attr("_timeout"));
    } catch (py::error_already_set &e) {
        if (!usb::isSerialError(e, "SerialException")) throw;
        std::string text = kx::toStr(e.value());
        kx::raiseTarvosk("CouldNotOpenMasterException", text);
    }
    self.attr("handle") = port;
    self.attr("_owedReply") = py::none();  // a new line owes nothing
    identifyAndPrepare(self, options, check, activatePorts);

    bool registered = false;
    try {
        // Registered already when the master was left connected in its own state (its line
        // lost under it).
        if (!truthy(self.attr("_connected"))) usb::registry().attr("addActiveMasterDriver")(self.attr("address"), self);
        registered = true;
        if (!check) self.attr("_connectStat")(net::now() - start);
        self.attr("_connected") = true;
        if (!check) {
            net::HeldLock held(self.attr("_threadLock"));
            self.attr("_setupEventTimer")();
        }
        kx::refuseIfClosedDuringConnect(self);
    } catch (py::error_already_set &) {
        kx::undoConnect(self, registered, [&] { dropHandle(self); });
        throw;
    }
}

// The most causes of a failure that lineLost follows (a chain that loops ends there).
constexpr int kCauseDepth = 8;

// True when the master's line is gone: its port closed under it, a write (or the
// clearing before one) failed, or `failure` is a failure of the port itself (the
// system's input/output error, pySerial's port error) or has one as its cause, as the
// family's exception that reports a failed step of the line does. A time-out is no
// lost line: the master is there but silent (pySerial's time-out derives from its port
// error, which derives from OSError, so it is told apart first).
bool lineLost(py::object self, const py::error_already_set &failure) {
    if (!truthy(self.attr("connected")()) || truthy(py::getattr(self, "_hasConnErr", py::bool_(false)))) return true;
    py::object serial = py::getattr(module(), "serial", py::none());
    py::object serialTimeout = serial.is_none() ? py::object(py::none()) : serial.attr("SerialTimeoutException");
    py::object error = failure.value();
    for (int depth = 0; depth < kCauseDepth && !error.is_none(); ++depth) {
        if ((!serialTimeout.is_none() && py::isinstance(error, serialTimeout)) ||
            py::isinstance(error, py::handle(PyExc_TimeoutError)))
            return false;
        if (py::isinstance(error, py::handle(PyExc_OSError))) return true;
        error = py::getattr(error, "__cause__", py::none());
    }
    return false;
}

// Forgets the port and closes it (forgotten first, as dropHandle does).
void closeHandle(py::object self) {
    py::object handle = self.attr("handle");
    if (handle.is_none()) return;
    self.attr("handle") = py::none();
    self.attr("_owedReply") = py::none();
    try {
        handle.attr("close")();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        net::log("debug", "%s: failed to disconnect: %s", self.attr("driverName")(), e.value());
    }
}

// The stream timer of a stream whose stop failed on a lost line: stopped all the same
// (the stop leaves it running when the master's stop command fails).
void stopStreamTimer(py::object self) {
    if (!truthy(py::getattr(self, "_pdTimer", py::none()))) return;
    net::HeldLock held(self.attr("_threadLock"));
    try {
        self.attr("_stopPdStreamTimer")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("enableEventChecking")();
}

// A master whose line was lost (its port closed under it, or left closed by a failed
// reconnect) is still connected in its own state and registered as active: it is
// disconnected all the same, without writing to the line. A default action that fails
// because the line is gone is logged, and the disconnect goes on.
void disconnect(py::object self, py::object options, py::object force, py::object removeDriverOrigin,
                py::object check) {
    if (!kx::disconnectBegins(self, true)) return;  // another thread's close disconnects it
    const bool portGone = !truthy(self.attr("connected")());
    if (portGone && !truthy(py::getattr(self, "_connected", py::bool_(false))))
        kx::raiseTarvosk("DriverException", "Master " + addressText(self) + " already disconnected.");
    py::object disconnectMaster = coreMaster().attr("_disconnectMaster");
    disconnectMaster(self, options, force, "checkOnly"_a = true);
    if (kx::releasedInChild(self, removeDriverOrigin)) return;  // the parent's line, in a forked child
    if (corvanebase::master_core::exchangeInterrupted(self)) {
        // A signal handler on the thread of an exchange with this master: the line is ended
        // (the exchange fails at once) and left to that exchange, which still holds it and
        // waits on its descriptor, and closes it as it ends; nothing is written to it. The
        // rest is done as usual.
        py::object handle = self.attr("handle");
        if (!handle.is_none()) {
            kx::endNow(handle, kx::ExitKind::Line);
            self.attr("handle") = py::none();
            if (!kx::closeAfterExchange(handle)) handle.attr("close")();
        }
        self.attr("_hasConnErr") = true;
        self.attr("_disconnectDefault")(py::none(), options, true, py::none());
        self.attr("_connected") = false;
        disconnectMaster(self, options, force, removeDriverOrigin);
        return;
    }
    try {
        self.attr("_disconnectDefault")(py::none(), options, portGone ? py::bool_(true) : check, py::none());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || !lineLost(self, e)) throw;
        net::log("debug", "%s: failed to disconnect: %s", self.attr("driverName")(), e.value());
        stopStreamTimer(self);
    }
    self.attr("_connected") = false;
    disconnectMaster(self, options, force, removeDriverOrigin);
    closeHandle(self);
}

void reconfigurePorts(py::object self, py::object modes, py::object dioModes) {
    int numPorts = kx::toInt<int>(self.attr("numPorts"));
    for (int port = 0; port < numPorts; ++port) {
        py::object config = self.attr("getPortConfig")(port, "noLock"_a = true);
        py::object mode = modes[py::int_(port)];
        py::object dioMode = dioModes[py::int_(port)];
        if (!equal(config["modeCQ"], mode) || !equal(config["modeDIO"], dioMode))
            self.attr("setPortConfig")(port, mode, dioMode, "lastPort"_a = false, "noLock"_a = true);
    }
    // Make the last port answer once; without ports or a saved mode there is nothing to ask.
    if (numPorts == 0) return;
    int last = numPorts - 1;
    py::object lastMode = modes[py::int_(last)];
    if (lastMode.is_none()) return;
    if (truthy(lastMode.attr("activated")())) {
        net::sleep(kSettleBeforeRead);
        self.attr("read")(last, 0, "noLock"_a = true);
    } else {
        self.attr("readProcessData")(last, py::none(), "noLock"_a = true);
    }
}

// Same device name: the port object is closed and opened again and the ports get
// their modes back. True when that worked.
bool reopenSameName(py::object self, py::object modes, py::object dioModes) {
    py::object handle = self.attr("handle");
    py::object name = handle.attr("name");
    for (py::handle entry : usb::listSerialPorts()) {
        if (!equal(entry.attr("device"), name)) continue;
        try {
            handle.attr("close")();
            handle.attr("open")();
            self.attr("_owedReply") = py::none();  // the line opened anew owes nothing
            kx::endAtExit(handle, kx::ExitKind::Line);  // its new descriptor
            self.attr("_reconfigurePorts")(modes, dioModes);
            return true;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();
        }
    }
    return false;
}

struct Identity {
    py::object vendorId, deviceId, productName, serialNumber, usbPid;
    std::string describe() const { return kx::toStr(productName) + ", serial " + kx::toStr(serialNumber); }
};

// The master's port among the discovered masters: the same vendor and device ID and
// serial number. The last match wins; its port is opened like on connect.
std::pair<py::object, py::object> findByIdentity(py::object self, const Identity &id) {
    py::dict match;
    match["usbpid"] = id.usbPid;
    match["serial"] = id.serialNumber;
    py::object records;
    // Discovery describes this master from its stored information instead of
    // opening and closing it (that would wait for the lock this thread holds).
    self.attr("_reconnecting") = true;
    try {
        records = self.attr("baseDrv").attr("discover")("noLock"_a = true, "match"_a = match);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        self.attr("_reconnecting") = false;
        throw;
    }
    self.attr("_reconnecting") = false;

    py::object newPort = py::none();
    py::object newAddress = py::none();
    try {
        for (py::handle record : records) {
            if (!equal(record.attr("vendorId"), id.vendorId) || !equal(record.attr("deviceId"), id.deviceId) ||
                !equal(record.attr("serial"), id.serialNumber))
                continue;
            if (equal(record.attr("address"), self.attr("address")))
                kx::raiseTarvosk("DriverException", "Failed to reconnect: " + id.describe());
            py::object port = usb::openMasterPort(record.attr("address"), self.attr("_timeout"));
            if (!newPort.is_none()) newPort.attr("close")();
            newPort = port;
            newAddress = record.attr("address");
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (!newPort.is_none()) newPort.attr("close")();
        throw;
    }
    return {newPort, newAddress};
}

void reconnect(py::object self, py::object /*options*/) {
    net::HeldLock held(self.attr("_threadLock"));
    if (self.attr("handle").is_none()) return;

    py::object info = self.attr("_masterInfo");
    bool coreIds = info.contains("Vendor ID") || info.contains("Device ID");
    Identity id{info[coreIds ? "Vendor ID" : "USB VID"], info[coreIds ? "Device ID" : "USB PID"],
                info["Product Name"], info["Serial Number"], info["USB PID"]};
    py::object modes = kx::listCopy(self.attr("_portModes"));
    py::object dioModes = kx::listCopy(self.attr("_dioModes"));

    if (reopenSameName(self, modes, dioModes)) return;

    auto [newPort, newAddress] = findByIdentity(self, id);
    if (newPort.is_none()) kx::raiseTarvosk("DriverException", "Master not found: " + id.describe());

    py::object handle = self.attr("handle");
    if (!handle.is_none()) {
        py::object timeout = handle.attr("timeout");
        if (truthy(timeout)) newPort.attr("timeout") = timeout;
        if (truthy(handle.attr("is_open")) && !handle.is(newPort)) handle.attr("close")();
    }
    self.attr("handle") = newPort;
    self.attr("_owedReply") = py::none();

    py::object oldAddress = self.attr("address");
    if (!equal(newAddress, oldAddress)) {
        self.attr("address") = newAddress;
        usb::registry().attr("renameAddress")(oldAddress, newAddress);
    }
    self.attr("_reconfigurePorts")(modes, dioModes);
}

// The information of the open master with its USB serial number and USB data. The
// discovery that reads a port hands both on in the options; without them the port
// is looked up once more.
py::object getUsbMasterInfo(py::object self, py::object options, py::object noLock) {
    if (!truthy(self.attr("handle"))) return py::none();
    py::object info = self.attr("getMasterInfo")(noLock);
    if (!truthy(info)) return info;  // no answer
    if (!truthy(options)) options = py::dict();
    py::object serialNumber = options.attr("get")("serial");
    py::object special = options.attr("get")("special");
    // A port without a USB serial number comes with an empty "serial": only a missing
    // entry or missing USB data make a lookup worth while.
    if (!options.contains("serial") || !truthy(special)) {
        py::object record = self.attr("baseDrv").attr("discover")(self.attr("address"), options, py::none(), info);
        if (py::isinstance(record, moduleAttr("IoddMasterBridge"))) {
            serialNumber = record.attr("serial");
            special = record.attr("special");
        }
    }
    info["Serial Number"] = serialNumber;
    if (truthy(special)) info.attr("update")(special);
    return info;
}

}  // namespace
}  // namespace usb_master

void addUsbSerialMasterOps(kx::ClassStatement &cls) {
    using namespace usb_master;
    cls.init(&init, "baseDrv"_a, "address"_a, "options"_a = py::none(), "connect"_a = false, "defTimeout"_a = 2.3,
             "defRecvRetries"_a = 3);
    cls.method("connect", &connect, "options"_a = py::none(), "check"_a = false, "activatePorts"_a = true);
    cls.method("connected", &connected);
    cls.method("disconnect", &disconnect, "options"_a = py::none(), "force"_a = false,
               "removeDriverOrigin"_a = false, "check"_a = false);
    cls.method("reconnect", &reconnect, "options"_a = py::none());
    cls.method("refreshOptions", &refreshOptions, "options"_a);
    cls.method("getUsbMasterInfo", &getUsbMasterInfo, "Retrieve USB master information.", "options"_a = py::none(),
               "noLock"_a = false);
    cls.method("disableEventChecking", &disableEventChecking);
    cls.method("enableEventChecking", &enableEventChecking);
    cls.method("hasConnectionError", &hasConnectionError);
    cls.method("_reconfigurePorts", &reconfigurePorts, "modes"_a, "dioModes"_a);
    cls.method("_getWrongDeviceInfo", &getWrongDeviceInfo, "port"_a);
    cls.method("_readEventBuffer", &readEventBuffer, "port"_a = py::none());
}

}  // namespace corvanebase

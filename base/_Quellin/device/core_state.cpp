// SimCore: construction, validity, plug-in and connection state, events and the
// checks that guard the device's operations.
#include "_Quellin/device/sim_device.hpp"

namespace quellin::device {

// Sets up the state in an order that later steps rely on: validity and plug-in state stand before
// the Corvane constructor runs, and the reset comes when all attributes exist.
void coreInit(py::object self, py::object master, py::object port, py::object iodd, py::object baseDrv,
              py::object content) {
    self.attr("core") = py::none();
    self.attr("_valid") = true;
    self.attr("_pluggedin") = false;
    self.attr("_masterBak") = py::none();
    modAttr("Corvane").attr("__init__")(self, master, port, iodd, baseDrv);
    self.attr("_connectediodd") = py::none();
    self.attr("readDefaultIfEmpty") = true;
    self.attr("readZeroIfEmpty") = true;
    self.attr("_dsState") = py::none();
    self.attr("_blockparamState") = py::none();
    self.attr("_blockWriteData") = py::dict();
    self.attr("_blockParamWriteCheckDataCallback") = py::none();
    self.attr("_writeCallback") = py::dict();
    self.attr("vendorId") = py::none();
    self.attr("deviceId") = py::none();
    self.attr("data") = py::dict();
    py::list invalid;
    invalid.append(true);
    // Until something else is set, the one flag marks each sample as invalid.
    self.attr("pdInInvalid") = invalid;
    self.attr("pdIn") = py::list();
    self.attr("_digitalInput") = py::list();
    self.attr("pdIndex") = -1;
    self.attr("diIndex") = -1;
    // Must stay last: the reset clears data and _blockWriteData and overwrites several attributes
    // set above.
    self.attr("_reset")();
}

// The device's own flag decides first; only a device valid by itself passes the question on to the
// base driver.
py::object coreIsValid(py::object self) {
    if (!truthy(self.attr("_valid"))) return py::bool_(false);
    return self.attr("baseDrv").attr("isValid")();
}

py::object corePluggedin(py::object self) { return self.attr("_pluggedin"); }

py::object coreConnected(py::object self) { return self.attr("_connected"); }

int coreHasIolink(py::object, py::object) { return 2; }

// An event needs a valid device that is plugged into a plugged-in master; both checks raise before
// the master is called.
void coreTriggerEvent(py::object self, py::object event, py::object evtype, py::object mode, py::object source) {
    self.attr("checkValid")();
    self.attr("_checkPluggedIn")();
    self.attr("master").attr("triggerEvent")(self.attr("port"), event, evtype, mode, source);
}

py::object coreIsSimDevice(py::object self) { return self.attr("iodd").attr("_isSimDevice"); }

// The raising counterpart of coreIsValid, called at the start of the operations that need a
// working device.
void coreCheckValid(py::object self) {
    if (!truthy(self.attr("_valid"))) fail("DriverException", "Simulation device is invalid");
    self.attr("baseDrv").attr("checkValid")();
}

// Returns quietly if force is given or there is no connection, and raises otherwise.
void coreCheckActiveConnection(py::object self, py::object force) {
    if (truthy(force) || !truthy(self.attr("_connected"))) return;
    py::object master = self.attr("master");
    // The backup serves only to name an address in the message when the device currently has no
    // master.
    if (master.is_none()) master = self.attr("_masterBak");
    py::object address = master.is_none() ? py::object(py::none()) : master.attr("address");
    fail("VelmiraException", "Simulation device has active connection: " + text(address) + " port " +
                                 text(self.attr("port")) + ". Use force to unplug from master anyway.");
}

void coreCheckPluggedIn(py::object self) {
    py::object master = self.attr("master");
    // The order of the tests matters: the master must be present before it can be asked whether it
    // is plugged in itself.
    if (!truthy(self.attr("pluggedin")()) || !truthy(master) || !truthy(master.attr("pluggedin")())) {
        kx::raiseTarvosk("SimNotPluggedinException");
    }
}

}  // namespace quellin::device

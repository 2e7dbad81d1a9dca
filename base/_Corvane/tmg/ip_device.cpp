// TmgIp: the device driver of one port of a TMG master on the network.
#include "_Corvane/tmg/ip.hpp"
#include "_CorvaneBase/device/device_record.hpp"

using namespace pybind11::literals;

namespace corvane::tmgip {
namespace {

// Acts for one port by forwarding calls to the master driver, with reads and writes adding the
// port number, statistics and IODD of this object. `_connected` gates reads and writes: connecting
// sets it as the last step, after the first page was read and the port registered, and
// disconnecting clears it. The master has to be connected both when the object is built and when
// the port connects.
void requireConnected(Obj self) {
    if (!kx::truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
}

}  // namespace

void deviceInit(Obj self, Obj master, Obj port, Obj iodd) {
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    self.attr("_devIdent") = py::none();
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

Obj deviceConnected(Obj self) { return self.attr("_connected"); }

void deviceDisconnect(Obj self, Obj options, Obj iodd) {
    Obj master = self.attr("master");
    master.attr("_disconnectDefault")(self.attr("port"), options, false, iodd);
    registry().attr("removePort")(master.attr("address"), self.attr("port"), "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
}

Obj deviceConnect(Obj self, Obj /*options*/, Obj iodd) { return ipDeviceConnect(self, iodd, nullptr); }

// `afterRegister` is an optional hook for other drivers that share this sequence; the plain device
// passes a null pointer. It runs once the port is registered but before `_connected` is set, so an
// exception from it keeps the port from being marked connected.
Obj ipDeviceConnect(Obj self, Obj iodd, void (*afterRegister)(Obj self)) {
    Obj master = self.attr("master");
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    double t0 = now();
    // Comes before registration, so a port whose first page cannot be read is not entered in the
    // registry.
    self.attr("_connectReadPage1")();
    registry().attr("addPort")(master.attr("address"), self.attr("port"), self);
    self.attr("_connectediodd") = iodd;
    if (afterRegister) afterRegister(self);
    // Covers the page read, the registration and the hook, but not the wait for the lock below.
    double dt = now() - t0;
    {
        kx::HeldLock held(master.attr("_threadLock"));
        self.attr("stat").attr("drvConnectDuration").attr("add")(dt);
    }
    self.attr("_connected") = true;
    return self.attr("_connected");
}

Obj deviceRead(Obj self, Obj index, Obj subIdx, Obj /*simAccessRightsCheck*/, Obj /*data*/) {
    requireConnected(self);
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"), self.attr("iodd"));
}

Obj deviceWrite(Obj self, Obj index, Obj subIdx, Obj data, Obj /*simAccessRightsCheck*/, Obj /*simWriteValueCheck*/) {
    requireConnected(self);
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data, self.attr("stat"),
                                             self.attr("iodd"));
}

Obj deviceSetWriteProcessDataValid(Obj self, Obj pdValid) {
    return self.attr("master").attr("setWriteProcessDataValid")(self.attr("port"), pdValid);
}

// Raises the time-out and does not lower it: with 2 set, a request for 5 sets 5 and a request for
// 1 changes nothing. The value belongs to the base driver, so the change affects everything that
// uses its socket.
void deviceUpdateTimeout(Obj self, Obj minTimeout) {
    Obj base = self.attr("baseDrv");
    if (!(minTimeout > base.attr("_udpTimeout"))) return;
    // Only the time-out changes: the other options the base driver reads stay as they are.
    kx::HeldLock held(base.attr("_threadLock"));
    base.attr("_udpTimeout") = minTimeout;
    Obj sock = base.attr("_udp");
    // Without a socket the new value is still kept in `_udpTimeout`.
    if (!sock.is_none()) sock.attr("settimeout")(minTimeout);
}

py::str deviceRepr(Obj self) {
    // A port the master has no mode for shows "undefined".
    return corvanebase::deviceRecord(
        self, {corvanebase::DeviceRecord::Mode::Tolerant, corvanebase::DeviceRecord::Info::Cached});
}

}  // namespace corvane::tmgip

// ifm over IP: the device driver of one port: connect with the IO-Link event
// subscription of its port, ISDU read and write through the master, disconnect that
// releases the subscription, and the printed description.
#include "_Corvane/assembly/vendor.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "_CorvaneBase/device/device_record.hpp"
#include "common/held_lock.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {
O registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }
constexpr int kTimerWaitPolls = 7;
constexpr double kTimerWaitPause = 0.5;

bool listenerPortSet(O self) { return !O(self.attr("baseDrv").attr("_eventListenPort")).equal(py::int_(0)); }
bool eventCollectionEnabled(O master, O port) { return kx::truthy(master.attr("_getEventCollectionSize")(port)); }
}  // namespace

void deviceInit(O self, O master, O port, O iodd) {
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    moduleAttr("Corvane").attr("__init__")(self, master, port, iodd);
}

O deviceConnected(O self) { return self.attr("_connected"); }

O deviceConnect(O self, O, O iodd) {
    O master = self.attr("master");
    if (!kx::truthy(master.attr("connected")())) kx::raiseTarvosk("MasterNotConnectedException");
    O start = time();
    O port = self.attr("port");
    if (kx::stopBegun() && listenerPortSet(self) && eventCollectionEnabled(master, port))
        kx::refuseLasting("a connect with an event listener");
    self.attr("_connectReadPage1")();
    registry().attr("addPort")(master.attr("address"), port, self);
    bool listening = false;
    try {
        self.attr("_connectediodd") = iodd;
        if (listenerPortSet(self) && eventCollectionEnabled(master, port)) {
            kx::HeldLock held(master.attr("_threadLock"));
            master.attr("_addEventListener")(port);
            listening = true;
        }
        // A close of the base driver that began meanwhile (on another thread, whose removal of
        // the master's ports may have passed this one already) cut the connect off.
        if (kx::closedMeanwhile(master))
            kx::raiseTarvosk("DriverException", "Master " + kx::toStr(master.attr("address")) +
                                                    ": the base driver was closed during the connect.");
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // A failed connect leaves the port free, so that connect can be tried again. A close
        // of the base driver meanwhile (another thread's, or a signal handler's inside this
        // connect) may have unregistered the port and its master already. The connect's own
        // exception goes on, whatever its clean-up meets; a request to stop raised in the
        // clean-up goes on in its place.
        kx::CleanupSteps cleanup;
        O address = master.attr("address");
        cleanup.run([&] {
            if (O(registry().attr("getPorts")(address).attr("get")(port)).is(self))
                registry().attr("removePort")(address, port, py::none());
        });
        // The port's registration at the callback listener (its subscription is the master's
        // now: a call that a close cut off sends nothing more).
        if (listening) {
            cleanup.run([&] {
                O base = master.attr("baseDrv");
                if (kx::truthy(base.attr("_hasEventSubscribedPort")(address, port)))
                    base.attr("_stopEventListener")(address, port, master.attr("_getEventCallbackAddr")());
            });
        }
        cleanup.run([&] { self.attr("_connectediodd") = py::none(); });
        cleanup.finish();
        throw;
    }
    self.attr("stat").attr("drvConnectDuration").attr("add")(time() - start);
    self.attr("_connected") = true;
    return self.attr("_connected");
}

O deviceDisconnect(O self, O options, O iodd) {
    O master = self.attr("master");
    O port = self.attr("port");
    // Inside a request of this thread to the master (a signal handler's clean-up): the
    // request's connection is ended, nothing is said to the master and none of the request's
    // locks is waited for; the port's registration at the callback listener goes all the same.
    bool interrupted = kx::masterInterruptedHere(master);
    master.attr("_disconnectDefault")(port, options, false, iodd);
    registry().attr("removePort")(master.attr("address"), port, "force"_a = py::none());
    self.attr("_connected") = false;
    self.attr("_connectediodd") = py::none();
    if (interrupted) {
        if (kx::truthy(master.attr("_hasEventListener")(port)))
            master.attr("baseDrv").attr("_stopEventListener")(master.attr("address"), port,
                                                              master.attr("_getEventCallbackAddr")());
        return py::none();
    }
    if (listenerPortSet(self) && kx::truthy(master.attr("_hasEventListener")(port))) {
        // Wait for a running event-timer callback without holding the lock it needs; a
        // callback's or a signal handler's disconnect (kx::interruptedDepth) waits for none:
        // the running callback may be the one it is called from.
        for (int poll = 0; poll < kTimerWaitPolls && kx::interruptedDepth() == 0; ++poll) {
            if (!kx::truthy(master.attr("_eventTimerCbActive"))) break;
            kx::pause(kTimerWaitPause);
        }
        kx::HeldLock held(master.attr("_threadLock"));
        master.attr("_removeEventListener")(port);
    }
    return py::none();
}

O deviceRead(O self, O index, O subIdx, O, O) {
    if (!kx::truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
    return self.attr("master").attr("read")(self.attr("port"), index, subIdx, self.attr("stat"), self.attr("iodd"));
}

O deviceWrite(O self, O index, O subIdx, O data, O, O) {
    if (!kx::truthy(self.attr("_connected"))) kx::raiseTarvosk("NotConnectedException");
    return self.attr("master").attr("write")(self.attr("port"), index, subIdx, data, self.attr("stat"),
                                             self.attr("iodd"));
}

O updateTimeout(O self, O minTimeout) {
    O base = self.attr("baseDrv");
    if (minTimeout > base.attr("_httpTimeout")) {
        // Only the time-out and its pool: the other option refreshes are left alone.
        base.attr("_httpTimeout") = minTimeout;
        swapPool(base);
    }
    return py::none();
}

O deviceRepr(O self) {
    return corvanebase::deviceRecord(
        self, {corvanebase::DeviceRecord::Mode::Text, corvanebase::DeviceRecord::Info::Cached});
}

}  // namespace corvane::ifm::ip

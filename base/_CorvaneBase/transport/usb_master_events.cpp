// USB serial master driver: options, the pause counter of the periodic master poll,
// the buffered events and the connection-error state.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/serial_port.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "_CorvaneBase/transport/usb_master.hpp"

namespace corvanebase::usb_master {

void refreshOptions(py::object self, py::object options) {
    if (!truthy(options)) return;
    py::object next = py::module_::import("builtins").attr("super")(moduleAttr("UsbSerialMasterDriver"), self);
    next.attr("refreshOptions")(options);

    py::object retries = options.attr("get")("receiveRetries");
    if (!retries.is_none()) {
        py::object count = py::module_::import("builtins").attr("int")(retries);
        self.attr("_recvRetries") = count < py::int_(1) ? py::int_(1) : count;
    }
    py::object timeout = options.attr("get")("timeout");
    if (!timeout.is_none()) {
        self.attr("_timeout") = timeout;
        // The constructor of the vendor master may pass options on before the port field exists.
        if (!py::getattr(self, "handle", py::none()).is_none()) {
            net::HeldLock held(self.attr("_threadLock"));
            self.attr("handle").attr("timeout") = self.attr("_timeout");
        }
    }
}

// The counter changes in one step under the interpreter lock: no other thread
// runs between reading and writing it.
namespace {
void addToPauseCounter(py::object self, int step) {
    py::object count = self.attr("_eventCheckDisabled");
    self.attr("_eventCheckDisabled") = count + py::int_(step);
}

}  // namespace

void disableEventChecking(py::object self) { addToPauseCounter(self, 1); }

void enableEventChecking(py::object self) { addToPauseCounter(self, -1); }

py::object hasConnectionError(py::object self) { return self.attr("_hasConnErr"); }

py::object getWrongDeviceInfo(py::object self, py::object port) { return self.attr("_wrongDevice").attr("get")(port); }

py::tuple readEventBuffer(py::object self, py::object port) {
    self.attr("_checkUpdateEvents")();
    net::HeldLock held(self.attr("_threadLock"));
    py::object eventPort;
    try {
        eventPort = self.attr("_removeEventOrder")(port);
    } catch (py::error_already_set &e) {
        // No order entry: nothing buffered (for that port).
        if (e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError)) return py::make_tuple(py::none(), py::none());
        throw;
    }
    py::object queue = self.attr("events").attr("get")(eventPort);
    if (queue.is_none() || py::len(queue) == 0) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(eventPort, queue.attr("popleft")());
}

}  // namespace corvanebase::usb_master

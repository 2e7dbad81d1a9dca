// pySerial access of the USB serial drivers.
#include "_CorvaneBase/transport/serial_port.hpp"
#include "common/exit_stop.hpp"

#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase::usb {

py::object pyserial() {
    py::module_ m = module();
    if (!py::hasattr(m, "serial"))
        kx::raiseTarvosk("DriverException",
                         "USB serial masters need pySerial (package pyserial), which cannot be imported.");
    return m.attr("serial");
}

bool isSerialError(const py::error_already_set &e, const char *name) {
    py::object serial = py::getattr(module(), "serial", py::none());
    return !serial.is_none() && e.matches(serial.attr(name));
}

py::object listSerialPorts() { return pyserial().attr("tools").attr("list_ports").attr("comports")(); }

py::object openMasterPort(py::handle address, py::handle timeout) {
    py::object port = pyserial().attr("Serial")("baudrate"_a = kBaudRate, "timeout"_a = timeout);
    port.attr("rts") = false;
    port.attr("dtr") = false;
    port.attr("port") = address;
    port.attr("open")();
    // Registered once open, so that a line opened by another thread after the exit stop
    // began is ended with its descriptor, not before it has one.
    kx::endAtExit(port, kx::ExitKind::Line);
    return port;
}

py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

bool equal(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a).equal(py::reinterpret_borrow<py::object>(b));
}

}  // namespace corvanebase::usb

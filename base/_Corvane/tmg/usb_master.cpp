// TMG over USB serial: construction of the master driver (opened once whatever
// `connect` says), its printed form, the stream control of a hardware stream and the
// printed texts of the port status bits.
#include "_Corvane/tmg/usb.hpp"
#include "_Corvane/tmg/tmg.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_Corvane/tmg/usb_framing.hh"

using namespace pybind11::literals;

namespace corvane::tmgusb {

void masterInit(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect) {
    // The reception and the clearing of waiting bytes both read this buffer, so it has to exist
    // before the first exchange.
    self.attr("nextdata") = py::bytes("");
    moduleAttr("UsbCommDriver").attr("__init__")(self);
    moduleAttr("TmgMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
    moduleAttr("UsbSerialMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    self.attr("commands") = self.attr("TmgUsbMasterCommands")(self);

    bool stay = kx::truthy(connect);
    // The master is opened (in check mode unless a connection was asked for) and, in
    // check mode, closed again also when opening failed half way.
    try {
        // The second argument is the check mode: a false `connect` opens with true here and is
        // closed again below.
        self.attr("connect")(options, !stay);
    } catch (py::error_already_set &) {
        // A failure before `_connected` was set leaves nothing to disconnect; the original
        // exception still goes to the caller.
        if (!stay && kx::truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
        throw;
    }
    if (!stay && kx::truthy(self.attr("_connected"))) self.attr("disconnect")(options, "check"_a = true);
    // Reached only when opening succeeded, so a master that failed to open is never registered
    // here, while one opened just for the check is registered after its disconnect.
    moduleAttr("IoddBaseDriver").attr("commonDrivers").attr("addMasterDriver")(self.attr("address"), self);
}

py::str masterRepr(py::object self) {
    // Sampled before anything is asked of the master: getMasterInfo takes this lock, so printing
    // during an exchange would otherwise wait for it. When busy, the information stays None.
    bool busy = kx::truthy(self.attr("_threadLock").attr("locked")());
    py::dict result;
    if (!kx::truthy(self.attr("isValid")())) {
        result["IoddMasterDriver"] = "invalid";
    } else {
        py::object info = py::none();
        if (!busy) {
            try {
                info = self.attr("getMasterInfo")();
            } catch (abi::__forced_unwind &) {
                // A thread being cancelled unwinds through here; the C++ runtime requires that
                // unwinding to continue, so it must not end in the catch-all below.
                throw;
            } catch (...) {
                py::error_already_set e = kx::anyFailure();
                // A failed request becomes the printed text of masterInfo, so the rest of the
                // description still appears.
                info = py::str(e.value());
            }
        }
        py::object ports = self.attr("_portModes");
        if (kx::truthy(ports)) {
            py::list texts;
            // The modes are turned into strings because json.dumps rejects arbitrary objects; an
            // empty or None value is passed on as it is.
            for (py::handle mode : ports) texts.append(py::str(mode));
            ports = texts;
        }
        py::object undef = kx::tarvosk().attr("undefIfNone");
        py::dict body;
        body["address"] = undef(self.attr("address"));
        body["driverInfo"] = undef(self.attr("getDriverInfo")());
        body["masterInfo"] = undef(info);
        body["portInfo"] = undef(ports);
        body["connected"] = self.attr("connected")();
        result["IoddMasterDriver"] = body;
    }
    return py::module_::import("json").attr("dumps")(result, "indent"_a = 4, "ensure_ascii"_a = false);
}

void streamProcessDataStopCmd(py::object self) {
    py::str request(kx::pure::tmgusb::streamStopRequest(kx::toInt<int>(self.attr("_pdPort"))));
    // The send does not count code 0x1F as answered, so it notes no owed reply that a later
    // exchange would wait for.
    tmg::sendStreamStop(self, [&] { self.attr("_sendTMGdata")(request); });
}

// Installs a new queue instead of draining the old one, so code still holding the old object sees
// no later telegrams; hasData fetches it afresh each time.
void clearStreamBuffer(py::object self) { self.attr("_pdStreamBuffer") = py::module_::import("queue").attr("Queue")(); }

py::object getStreamBuffer(py::object self) { return self.attr("_pdStreamBuffer"); }

py::str sensorStatusRepr(py::object self) {
    // The whole value is compared, not single bits: 3 gives "unknown", not a mix of 1 and 2.
    switch (kx::toInt<int>(self.attr("value"))) {
    case 0: return "connection lost";
    case 1: return "connected";
    case 2: return "preoperate";
    case 16: return "wrong sensor";
    default: return "unknown";
    }
}

}  // namespace corvane::tmgusb

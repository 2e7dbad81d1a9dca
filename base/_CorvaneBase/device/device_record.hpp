#pragma once
// The "IoddDriver" record that a device driver's __repr__ prints, written once for the
// framework's USB serial device driver and the device drivers of every vendor family;
// each names what differs for it in a DeviceRecord. Header only: a module exports nothing
// but its init function, so _CorvaneBase and _Corvane each compile their own copy.
//
//   {"IoddDriver": "invalid"}                 while isValid() is false
//   {"IoddDriver": {"address", "port", "driverInfo", "masterInfo", "mode", "connected",
//                   "deviceInfo"}}            otherwise, in this order
//
// printed as JSON with an indent of 4 and characters outside ASCII as they are.
#include "common/failure.hpp"
#include "common/interop.hpp"

#include <pybind11/pybind11.h>

namespace corvanebase {

struct DeviceRecord {
    // How "mode" is read from the master's `_portModes`.
    enum class Mode {
        Text,       // str() of the port's entry
        KeepText,   // an entry that is a text already as it is, str() of any other
        Tolerant,   // str() of the entry; "undefined" when the master has no modes, an empty
                    // list of them or no entry for the port
    };
    // Where "driverInfo", "masterInfo" and "deviceInfo" come from.
    enum class Info {
        // master.baseDrv.getDriverInfo(), the master's `_masterInfo` and the driver's
        // `_devIdent`; while the master's `_threadLock` is free, each of the two caches that
        // is empty is filled first (master.getMasterInfo(), master.getDeviceInfo(port)).
        Cached,
        // The same, the caches filled whether or not the lock is held.
        CachedAnyLock,
        // Asked of the master on every call: getDriverInfo(), and while its `_threadLock` is
        // free getMasterInfo() (a failure shows as its text) and getDeviceInfo(port), none
        // while it is held; nothing is kept. The address, too, shows none as "undefined",
        // and "connected" is the truth of connected().
        Asked,
    };
    Mode mode = Mode::Text;
    Info info = Info::Cached;
};

namespace record_detail {

namespace py = pybind11;

inline py::object undefIfNone(py::object value) { return value.is_none() ? py::str("undefined") : value; }

// str(value) as Python gives it (also for a subclass of str with a text of its own).
inline py::object strOf(py::handle value) {
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

inline py::object modeText(py::handle master, py::handle port, DeviceRecord::Mode rule) {
    if (rule == DeviceRecord::Mode::Tolerant) {
        py::object modes = py::getattr(master, "_portModes", py::none());
        if (!kx::truthy(modes)) return py::str("undefined");
        try {
            py::object mode = modes[port];
            return strOf(mode);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
            return py::str("undefined");
        }
    }
    py::object mode = master.attr("_portModes")[port];
    if (rule == DeviceRecord::Mode::KeepText && py::isinstance<py::str>(mode)) return mode;
    return strOf(mode);
}

}  // namespace record_detail

// The record of the device driver `self` as JSON text.
inline pybind11::str deviceRecord(pybind11::handle self, DeviceRecord rule) {
    namespace py = pybind11;
    using record_detail::undefIfNone;
    py::object master = self.attr("master");
    bool locked = rule.info != DeviceRecord::Info::CachedAnyLock &&
                  kx::truthy(master.attr("_threadLock").attr("locked")());
    py::dict out;
    if (!kx::truthy(self.attr("isValid")())) {
        out["IoddDriver"] = py::str("invalid");
    } else {
        py::object port = self.attr("port");
        bool asked = rule.info == DeviceRecord::Info::Asked;
        py::object masterInfo = py::none();
        if (asked) {
            if (!locked) {
                try {
                    masterInfo = master.attr("getMasterInfo")();
                } catch (abi::__forced_unwind &) {
                    throw;
                } catch (...) {
                    py::error_already_set e = kx::anyFailure();
                    masterInfo = py::str(e.value());
                }
            }
        } else if (!locked) {
            if (!kx::truthy(master.attr("_masterInfo"))) master.attr("getMasterInfo")();
            if (!kx::truthy(self.attr("_devIdent"))) self.attr("_devIdent") = master.attr("getDeviceInfo")(port);
        }
        py::dict data;
        data["address"] = asked ? undefIfNone(master.attr("address")) : py::object(master.attr("address"));
        data["port"] = port;
        data["driverInfo"] = undefIfNone(asked ? master.attr("getDriverInfo")()
                                               : master.attr("baseDrv").attr("getDriverInfo")());
        data["masterInfo"] = undefIfNone(asked ? masterInfo : py::object(master.attr("_masterInfo")));
        data["mode"] = record_detail::modeText(master, port, rule.mode);
        py::object connected = self.attr("connected")();
        data["connected"] = asked ? py::object(py::bool_(kx::truthy(connected))) : connected;
        if (asked) {
            data["deviceInfo"] = undefIfNone(locked ? py::none() : master.attr("getDeviceInfo")(port));
        } else {
            data["deviceInfo"] = undefIfNone(self.attr("_devIdent"));
        }
        out["IoddDriver"] = data;
    }
    return kx::hostModule("json").attr("dumps")(out, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

}  // namespace corvanebase

// The exception hierarchy rooted at VelmiraException.
#include "Tarvosk/errors/errors.hpp"

#include "common/class_builder.hpp"
#include "common/hex.hh"
#include "common/interop.hpp"

#include <vector>

namespace tarvosk {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

// Borrowed because the interpreter owns PyExc_Exception; stealing would later drop a reference
// that was never taken.
py::object exceptionBase() { return py::reinterpret_borrow<py::object>(PyExc_Exception); }

// VelmiraException.__init__: keep message and code, hand the message to Exception.
void velmiraInit(py::object self, py::object message, py::object code) {
    self.attr("message") = message;
    self.attr("code") = code;
    // Leaves the message as the single entry of args, so str() of the exception gives the message;
    // the code can be read only from its attribute.
    exceptionBase().attr("__init__")(self, message);
}

// Names the root class explicitly. Going through self's own __init__ would lead back into the
// subclass initialiser that called this, and recurse without end.
void callVelmiraInit(py::handle self, py::object message, py::object code) {
    kx::tarvosk().attr("VelmiraException").attr("__init__")(self, message, code);
}

// Also serves CouldNotOpenMasterException and CommException, which register no initialiser and
// inherit this one.
void driverInit(py::object self, py::object message) {
    callVelmiraInit(self, message, py::int_(-1));
}

void requestInit(py::object self, py::object message, py::object code) {
    callVelmiraInit(self, message, code);
}

const char *kNotSupported = "Not supported by this master";

// Builds the text in two forms: a message alone is passed on as it is, while a name that is not
// empty is quoted in front of the reworded message. The name attribute is set in both cases, even
// to None.
void notSupportedInit(py::object self, py::object message, py::object name) {
    std::string text = message.is_none() ? std::string(kNotSupported) : kx::toStr(message);
    py::object msg = message.is_none() ? py::str(kNotSupported) : message;
    if (!name.is_none() && py::bool_(name)) {
        // '"name" is not supported by this master' for the default message.
        std::string rest = text.empty() ? std::string() : text.substr(1);
        // The first letter is cut off and the literal's "n" replaces it, which relies on a message
        // starting with N: with the name "scan", the default becomes "scan" (in quotes) is not
        // supported by this master. An empty message gets an empty rest, since substr(1) throws on
        // an empty string.
        msg = py::str("\"" + kx::toStr(name) + "\" is n" + rest);
    }
    callVelmiraInit(self, msg, py::int_(-1));
    self.attr("name") = name;
}

void fixedTextInit(py::object self, const char *text) { callVelmiraInit(self, py::str(text), py::int_(-1)); }

void notConnectedInit(py::object self) { fixedTextInit(self, "not connected"); }
void masterNotConnectedInit(py::object self) { fixedTextInit(self, "Master not connected"); }
void commFailedInit(py::object self) { fixedTextInit(self, "Communication failed"); }
void notSupportedBySimInit(py::object self) { fixedTextInit(self, "Function not supported by simulation device"); }

// None and the registered default "" both select the standard text, so the message is never empty.
void simNotPluggedInit(py::object self, py::object message) {
    if (message.is_none() || !py::bool_(message)) message = py::str("Simulation device or master not plugged in");
    callVelmiraInit(self, message, py::int_(-1));
}

// The product name and the address are optional and fall back to None, so a driver whose master
// information was never read can still be reported. driverName() has no fallback: if it is missing
// or fails, that error is raised instead.
void malfunctionInit(py::object self, py::object masterDrv) {
    py::object info = py::getattr(masterDrv, "_masterInfo", py::none());
    py::object product = py::none();
    if (!info.is_none()) product = info.attr("get")("Product Name");
    std::string text = kx::toStr(masterDrv.attr("driverName")()) + ": master malfunction detected: \"" +
                       kx::toStr(product) + "\" (" + kx::toStr(py::getattr(masterDrv, "address", py::none())) +
                       "). Please restart the master.";
    callVelmiraInit(self, py::str(text), py::int_(-1));
    // The exception holds a reference to the driver, which therefore lives at least as long as the
    // exception does.
    self.attr("masterDrv") = masterDrv;
}

// The byte data of a master reply: a bytes-like object or integers 0 to 255. Text and
// other values are refused with TypeError, integers outside a byte with ValueError.
std::vector<std::uint8_t> masterBytes(py::handle bytesdata) {
    std::vector<std::uint8_t> raw;
    PyObject *obj = bytesdata.ptr();
    // Objects with a buffer, such as bytes and bytearray, are read in one go; the loop further
    // down handles iterables of integers.
    if (PyObject_CheckBuffer(obj)) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const auto *begin = static_cast<const std::uint8_t *>(view.buf);
        // The copy must come before the release, because view.buf is valid only while the buffer
        // is held.
        raw.assign(begin, begin + view.len);
        PyBuffer_Release(&view);
        return raw;
    }
    // Always throws, so the code after a call to it can rely on the check having passed.
    auto refuse = [&](py::handle what) {
        throw py::type_error(std::string("MasterException byte data must be bytes-like or integers, not ") +
                             Py_TYPE(what.ptr())->tp_name);
    };
    // A str can be iterated too, so it is refused up front; otherwise an empty one would pass as a
    // reply of no bytes. A single integer has no __iter__ and is refused here as well.
    if (PyUnicode_Check(obj) || !PyObject_HasAttrString(obj, "__iter__")) refuse(bytesdata);
    for (py::handle item : bytesdata) {
        if (!PyLong_Check(item.ptr())) refuse(item);
        int overflow = 0;
        // An integer too large for long long sets the overflow flag without raising a Python
        // error, so 2**70 ends in the same ValueError as 256 or -1.
        long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow || v < 0 || v > 255)
            throw py::value_error("MasterException byte data out of range 0-255: " + kx::toStr(item));
        raw.push_back(static_cast<std::uint8_t>(v));
    }
    return raw;
}

// bytesdata takes precedence and hexdata is used only when bytesdata is None; with neither, the
// message ends after the colon. Bad byte data raises TypeError or ValueError from masterBytes
// before the base initialiser has run.
void masterExceptionInit(py::object self, py::object address, py::object bytesdata, py::object hexdata) {
    std::string data;
    if (!bytesdata.is_none()) {
        std::vector<std::uint8_t> raw = masterBytes(bytesdata);
        data = kx::pure::toHexLowerDelim(raw, ".");
    } else if (!hexdata.is_none()) {
        data = kx::toStr(hexdata);
    }
    callVelmiraInit(self, py::str("Master Error (" + kx::toStr(address) + "): " + data), py::int_(-1));
    self.attr("address") = address;
    // Keeps the argument as the caller gave it, not the hex text, so it is None when only hexdata
    // was passed.
    self.attr("data") = bytesdata;
}

// Python's bool is a subclass of int, so it is excluded by hand; otherwise True would count as
// error code 1.
bool isPlainInt(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// An error code given as an int or as the pair (error code, additional code), kept as a
// Python int (a master may send any number).
bool errorNumber(py::handle v, py::int_ &out) {
    // out is written only on success, so the caller may use it only after a true result.
    if (isPlainInt(v)) {
        out = kx::pyInt(v);
        return true;
    }
    if ((PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) && py::len(v) == 2) {
        py::sequence s = py::reinterpret_borrow<py::sequence>(v);
        if (isPlainInt(s[0]) && isPlainInt(s[1])) {
            // The first number forms the high part: (128, 17) gives 128 * 256 + 17 = 32785, which
            // is 0x8011. The sum is done on Python ints, so large values do not overflow.
            out = kx::pyInt(kx::pyInt(s[0]) * py::int_(256) + kx::pyInt(s[1]));
            return true;
        }
    }
    return false;
}

// IOLinkException(message, code, iodd=None):
//  - message an error number (int or pair): code is the number; the device object is
//    `iodd`, else `code`; its _getErrorText gives the text, else the standard text.
//  - message a text and code an int: both kept.
//  - message a text and code a device object: code = device._getError(message), -1 when
//    that raises a VelmiraException (or no device is given).
void ioLinkInit(py::object self, py::object message, py::object code, py::object iodd) {
    py::int_ number;
    if (errorNumber(message, number)) {
        // When the message is a number, the code argument is not a code but may carry the device,
        // which lets callers pass the device in second place.
        py::object dev = iodd.is_none() ? code : iodd;
        py::object text;
        // A falsy value counts as no device, so a message of 17 with code 0 gets the standard text
        // "IO-Link error code 0x0011".
        if (!dev.is_none() && py::bool_(dev)) {
            text = dev.attr("_getErrorText")(number);
        } else {
            text = kx::tarvosk().attr("ErrorHandler").attr("getErrorMsg")(number);
        }
        callVelmiraInit(self, text, number);
        return;
    }
    // Must come before the device lookup below, which would otherwise take the integer for a
    // device and call _getError on it.
    if (isPlainInt(code)) {
        callVelmiraInit(self, message, code);
        return;
    }
    py::object dev = iodd.is_none() ? code : iodd;
    py::object result = py::int_(-1);
    if (!dev.is_none()) {
        try {
            result = dev.attr("_getError")(message);
        } catch (py::error_already_set &e) {
            // Only a VelmiraException means that the device has no code for this text, and result
            // then stays -1. Other Python errors go on to the caller instead of being hidden
            // behind that -1.
            if (!e.matches(kx::tarvosk().attr("VelmiraException"))) throw;
        }
    }
    callVelmiraInit(self, message, result);
}

py::object notImplementedBase() { return py::reinterpret_borrow<py::object>(PyExc_NotImplementedError); }

// This class and NotImplementedYet derive from NotImplementedError, so a handler for
// VelmiraException does not catch them. They carry no code attribute, and ErrorHandler records
// them with -1.
void abstractInit(py::object self) { notImplementedBase().attr("__init__")(self, "Abstract not implemented"); }

void notYetInit(py::object self, py::object message) {
    if (message.is_none() || !py::bool_(message)) message = py::str("Not implemented yet");
    self.attr("message") = message;
    notImplementedBase().attr("__init__")(self, message);
}

// Reads the base class from the module, so the base must have been created there before a subclass
// asks for it.
py::tuple basesOf(py::module_ &m, const char *name) { return py::make_tuple(m.attr(name)); }

}  // namespace

// The blocks run from base to subclass because basesOf looks each parent up on the module:
// VelmiraException comes first, DriverException before its subclasses, and NotConnectedException
// before MasterNotConnectedException. Moving a block above its parent's makes that lookup fail.
void defineExceptions(py::module_ &m) {
    {
        ClassStatement c(m, "VelmiraException", py::make_tuple(exceptionBase()),
                         "Root of the system's exceptions: a message and a code (-1 when none).");
        c.init(&velmiraInit, "message"_a, "code"_a = -1);
        c.create();
    }
    {
        ClassStatement c(m, "DriverException", basesOf(m, "VelmiraException"), "Driver error.");
        c.init(&driverInit, "message"_a);
        c.create();
    }
    {
        ClassStatement c(m, "CouldNotOpenMasterException", basesOf(m, "DriverException"),
                         "A master cannot be opened.");
        c.create();
    }
    {
        ClassStatement c(m, "CommException", basesOf(m, "DriverException"), "Communication error.");
        c.create();
    }
    {
        ClassStatement c(m, "RequestException", basesOf(m, "DriverException"),
                         "A failed request; the code is the status or reply code.");
        // The code defaults to 0 here, unlike the -1 that the other driver errors carry when they
        // have none.
        c.init(&requestInit, "message"_a, "code"_a = 0);
        c.create();
    }
    {
        ClassStatement c(m, "NotSupportedError", basesOf(m, "DriverException"),
                         "A function or setting that the master or driver does not offer.");
        c.init(&notSupportedInit, "message"_a = kNotSupported, "name"_a = py::none());
        c.create();
    }
    {
        ClassStatement c(m, "MasterMalfunctionException", basesOf(m, "DriverException"),
                         "A master that misbehaves and needs a restart.");
        c.init(&malfunctionInit, "masterDrv"_a);
        c.create();
    }
    {
        ClassStatement c(m, "MasterException", basesOf(m, "DriverException"), "A master reply that cannot be used.");
        // bytesdata has no default, so a caller that has only hex text must pass None for it
        // explicitly.
        c.init(&masterExceptionInit, "address"_a, "bytesdata"_a, "hexdata"_a = py::none());
        c.create();
    }
    {
        ClassStatement c(m, "CommunicationFailedError", basesOf(m, "DriverException"),
                         "A failed exchange with a master or device.");
        c.init(&commFailedInit);
        c.create();
    }
    {
        ClassStatement c(m, "NotConnectedException", basesOf(m, "VelmiraException"), "Not connected.");
        c.init(&notConnectedInit);
        c.create();
    }
    {
        // As a subclass of NotConnectedException, it is also caught by handlers for that class.
        ClassStatement c(m, "MasterNotConnectedException", basesOf(m, "NotConnectedException"),
                         "The master is not connected.");
        c.init(&masterNotConnectedInit);
        c.create();
    }
    {
        ClassStatement c(m, "IOLinkException", basesOf(m, "VelmiraException"),
                         "IO-Link (ISDU) error with its error code.");
        c.init(&ioLinkInit, "message"_a, "code"_a, "iodd"_a = py::none());
        c.create();
    }
    {
        ClassStatement c(m, "SimNotPluggedinException", basesOf(m, "VelmiraException"),
                         "Simulated device or master not plugged in.");
        c.init(&simNotPluggedInit, "message"_a = "");
        c.create();
    }
    {
        ClassStatement c(m, "NotSupportedBySimDeviceException", basesOf(m, "VelmiraException"),
                         "Function not supported by the simulated device.");
        c.init(&notSupportedBySimInit);
        c.create();
    }
    {
        ClassStatement c(m, "NotImplementedAbstract", py::make_tuple(notImplementedBase()),
                         "Raised by an operation that a subclass must supply.");
        c.init(&abstractInit);
        c.create();
    }
    {
        ClassStatement c(m, "NotImplementedYet", py::make_tuple(notImplementedBase()),
                         "A function that is not implemented yet.");
        c.init(&notYetInit, "message"_a = "");
        c.create();
    }
}

}  // namespace tarvosk

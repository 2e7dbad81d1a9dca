#include "common/bytes_like.hpp"

namespace kx {

py::bytes bytesLike(py::handle data, const char *what) {
    PyObject *obj = data.ptr();
    if (PyBytes_Check(obj)) return py::reinterpret_borrow<py::bytes>(data);
    const bool sequence = PyList_Check(obj) || PyTuple_Check(obj);
    if (!PyObject_CheckBuffer(obj) && !sequence) {
        std::string text = std::string("a byte string is expected, not ") + Py_TYPE(obj)->tp_name;
        if (what) text = std::string(what) + ": " + text;
        throw py::type_error(text);
    }
    PyObject *b = PyBytes_FromObject(obj);
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

std::string bytesLikeString(py::handle data, const char *what) {
    py::bytes b = bytesLike(data, what);
    char *buf = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &buf, &n) != 0) throw py::error_already_set();
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kx

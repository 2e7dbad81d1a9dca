#include "common/bytes_like.hpp"

namespace kx {

py::bytes bytesLike(py::handle data, const char *what) {
    PyObject *obj = data.ptr();
    if (PyBytes_Check(obj)) return py::reinterpret_borrow<py::bytes>(data);
    // What bytes() takes as data is data: a buffer, __bytes__, or an iterable (of byte
    // values). An integer (bytes(3) would be three zero bytes, an object with __index__
    // the same), a text, None and anything else are not.
    const bool isData = PyObject_CheckBuffer(obj) ||
                        (!PyIndex_Check(obj) && !PyUnicode_Check(obj) &&
                         (Py_TYPE(obj)->tp_iter != nullptr || PySequence_Check(obj) ||
                          PyObject_HasAttrString(obj, "__bytes__")));
    if (!isData) {
        std::string text = std::string("a byte string is expected, not ") + Py_TYPE(obj)->tp_name;
        if (what) text = std::string(what) + ": " + text;
        throw py::type_error(text);
    }
    PyObject *b = PyObject_Bytes(obj);  // __bytes__, a buffer, or an iterable of byte values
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

PortValues::PortValues(py::handle values, bool perPort, bool lastServesRest)
    : values_(py::reinterpret_borrow<py::object>(values)), perPort_(perPort), lastServesRest_(perPort && lastServesRest) {
    if (lastServesRest_) count_ = py::len(values_);
}

py::object PortValues::shared() {
    if (!taken_) {
        py::object value = perPort_ ? py::object(values_[py::int_(count_ - 1)]) : values_;
        // An iterator is its own iterator: one pass uses it up, so its bytes are taken once.
        shared_ = PyIter_Check(value.ptr()) ? py::object(bytesLike(value)) : value;
        taken_ = true;
    }
    return shared_;
}

py::object PortValues::at(std::size_t i) {
    if (!perPort_) return shared();
    if (lastServesRest_) {
        if (count_ == 0) throw py::index_error("list index out of range");
        if (i + 1 >= count_) return shared();
    }
    return values_[py::int_(i)];
}

}  // namespace kx

// The Data Storage content codec as the vendor drivers call it: IoddMasterDriver._encodeDS
// and _decodeDS convert between Python values and the byte codec of ds_codec.hh.
#include "_CorvaneBase/master/ds_codec.hh"
#include "_CorvaneBase/master/master_data.hpp"

#include <climits>
#include <string>

using namespace pybind11::literals;

namespace corvanebase::master_data {
namespace {
using pure::ByteOrder;

[[noreturn]] void raiseStructError(const char *msg) {
    kx::raiseClass(py::module_::import("struct").attr("error"), msg);
}

// The byte order of a packing format for one unsigned 16-bit value (">H" or "<H").
ByteOrder packingOrder(py::handle endian) {
    std::string fmt = py::str(endian);
    if (fmt == ">H" || fmt == "!H") return ByteOrder::Big;
    if (fmt == "<H") return ByteOrder::Little;
    throw py::value_error("Unsupported byte order format for the index: '" + fmt + "' (use '>H' or '<H')");
}

ByteOrder orderName(py::handle endian) {
    if (py::isinstance<py::str>(endian)) {
        std::string name = py::str(endian);
        if (name == "big") return ByteOrder::Big;
        if (name == "little") return ByteOrder::Little;
    }
    throw py::value_error("byteorder must be either 'little' or 'big'");
}

// A field value as packing takes it: an integer (through __index__); too large values
// count as out of range.
std::int64_t packingInt(py::handle value) {
    PyObject *idx = PyNumber_Index(value.ptr());
    if (!idx) {
        PyErr_Clear();
        raiseStructError("required argument is not an integer");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

std::vector<std::uint8_t> byteData(py::handle data) {
    if (!PyObject_CheckBuffer(data.ptr()) || py::isinstance<py::str>(data)) {
        throw py::type_error(std::string("can't concat ") + Py_TYPE(data.ptr())->tp_name + " to bytes");
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto *begin = static_cast<const std::uint8_t *>(view.buf);
    std::vector<std::uint8_t> bytes(begin, begin + view.len);
    PyBuffer_Release(&view);
    return bytes;
}

// Data Storage content of the listed (index, subindex) pairs, each with its data dsdata[index][subindex].
py::bytes encodeDS(py::object indexList, py::object dsdata, py::object endian) {
    ByteOrder order = packingOrder(endian);
    std::vector<std::uint8_t> out;
    for (py::handle item : indexList) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        if (py::len(pair) != 2) {
            throw py::value_error(py::len(pair) < 2 ? "not enough values to unpack (expected 2, got " +
                                                          std::to_string(py::len(pair)) + ")"
                                                    : "too many values to unpack (expected 2)");
        }
        py::object data = dsdata[pair[0]][pair[1]];
        pure::DsEntry entry;
        // Packing order: the index, the subindex, the length, then the data itself; the
        // first field that fails gives the error.
        entry.index = packingInt(pair[0]);
        if (entry.index < 0 || entry.index > 0xFFFF) raiseStructError("'H' format requires 0 <= number <= 65535");
        entry.subindex = packingInt(pair[1]);
        if (entry.subindex < 0 || entry.subindex > 0xFF) raiseStructError("ubyte format requires 0 <= number <= 255");
        entry.data = byteData(data);
        try {
            pure::appendDsEntry(out, entry, order);
        } catch (const pure::DsFieldRange &e) {
            raiseStructError(e.what());
        }
    }
    return py::bytes(reinterpret_cast<const char *>(out.data()), out.size());
}

// The (index, subindex) pairs of the content in order, and their data by index and subindex.
py::tuple decodeDS(py::object dsbytes, py::object endian) {
    ByteOrder order = orderName(endian);
    PyObject *raw = PyBytes_FromObject(dsbytes.ptr());
    if (!raw) throw py::error_already_set();
    py::bytes content = py::reinterpret_steal<py::bytes>(raw);
    std::string_view view = content;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(view.data()), view.size());
    std::vector<pure::DsEntry> entries;
    try {
        entries = pure::decodeDsContent(bytes, order);
    } catch (const pure::DsTooShort &e) {
        kx::raiseTarvosk("DriverException", "Data storage too short: " + std::to_string(e.contentLength - 3) + "/" +
                                                std::to_string(e.entryEnd) + " Bytes");
    } catch (const pure::DsHeadCut &) {
        throw py::index_error("index out of range");
    }
    py::list indexList;
    py::dict dsdata;
    for (const pure::DsEntry &e : entries) {
        py::int_ index(e.index), subindex(e.subindex);
        if (!dsdata.contains(index)) dsdata[index] = py::dict();
        dsdata[index][subindex] = py::bytes(reinterpret_cast<const char *>(e.data.data()), e.data.size());
        indexList.append(py::make_tuple(index, subindex));
    }
    return py::make_tuple(indexList, dsdata);
}

}  // namespace

void addDsCodec(kx::ClassStatement &cls) {
    cls.staticmethod("_decodeDS", &decodeDS, "dsbytes"_a, "endian"_a);
    cls.staticmethod("_encodeDS", &encodeDS, "indexList"_a, "dsdata"_a, "endian"_a);
}

}  // namespace corvanebase::master_data

// The static page-1 codecs of Corvane: Python values in, the byte codecs of page1.hh,
// Python values out.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/device/device_driver.hpp"
#include "_CorvaneBase/device/page1.hh"
#include "common/interop.hpp"

#include <algorithm>
#include <vector>

using namespace pybind11::literals;

namespace corvanebase::device {
namespace {

// An entry of the page as an integer (the bit fields need one).
std::int64_t byteValue(py::handle v) {
    PyObject *idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    long long value = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The keys of the page-1 mappings, made once and kept for the life of the process (a
// decode builds three mappings; making their keys anew each time was most of its cost).
struct Page1Keys {
    PyObject *type, *byteLength, *sio;
    PyObject *deviceId, *vendorId, *revision, *masterCycle, *minCycle, *pdIn, *pdOut, *frame;
};

const Page1Keys &keys() {
    static const Page1Keys *k = new Page1Keys{
        PyUnicode_InternFromString("Type"),
        PyUnicode_InternFromString("Byte Length"),
        PyUnicode_InternFromString("SIO Supported"),
        PyUnicode_InternFromString("Device ID"),
        PyUnicode_InternFromString("Vendor ID"),
        PyUnicode_InternFromString("IO-Link Version ID"),
        PyUnicode_InternFromString("Master Cycle Time"),
        PyUnicode_InternFromString("Min Cycle Time"),
        PyUnicode_InternFromString("Process Data Input Length"),
        PyUnicode_InternFromString("Process Data Output Length"),
        PyUnicode_InternFromString("Frame Capability"),
    };
    return *k;
}

void setItem(py::dict &d, PyObject *key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

py::tuple cycleTimePair(const pure::CycleTime &ct) {
    using K = pure::CycleTime::Kind;
    py::object ms = ct.kind == K::Undefined  ? py::object(py::none())
                    : ct.kind == K::Reserved ? py::object(py::int_(-1))
                                             : py::object(py::float_(ct.ms));
    return py::make_tuple(ms, ct.text);
}

py::dict pdLengthMapping(const pure::PdLength &pd, bool isPdIn) {
    const Page1Keys &k = keys();
    py::dict d;
    setItem(d, k.type, py::str(pd.type));
    setItem(d, k.byteLength, py::int_(pd.byteLength));
    if (isPdIn) setItem(d, k.sio, py::bool_(pd.sioSupported));
    return d;
}

// Tarvosk.parseMseqCapability, reached through this module's handle of Tarvosk.
py::object mseqCapability(std::int64_t value, std::int64_t pdIn, std::int64_t pdOut) {
    return moduleAttr("Tarvosk").attr("parseMseqCapability")(value, pdIn, pdOut);
}

py::tuple parseCycleTimeMs(py::object cycleTime) { return cycleTimePair(pure::decodeCycleTime(byteValue(cycleTime))); }

std::string parseCycleTime(py::object cycleTime) { return pure::decodeCycleTime(byteValue(cycleTime)).text; }

std::string parseIolRev(py::object val) { return pure::decodeRevision(byteValue(val)); }

py::tuple parsePdLength(py::object pdLen, py::object isPdIn) {
    pure::PdLength pd = pure::decodePdLength(byteValue(pdLen));
    return py::make_tuple(pdLengthMapping(pd, truthy(isPdIn)), pd.bitLength);
}

int encodePdLength(py::object pdLen, py::object sio) {
    if (!truthy(pdLen)) return 0;
    const std::int64_t bits = byteValue(pdLen);
    try {
        return pure::encodePdLength(bits, truthy(sio));
    } catch (const std::out_of_range &) {
        throw py::value_error("Process data length of " + std::to_string(bits) +
                              " bits does not fit the length byte (0 to 256 bits)");
    }
}

py::object toStr(py::object obj) {
    if (py::isinstance<py::str>(obj)) return obj;
    return obj.attr("decode")();
}

// A page given as text: the code point of each character is one byte.
py::object pageValues(py::object page) {
    if (!py::isinstance<py::str>(page)) return page;
    py::list codes;
    for (py::handle ch : page) codes.append(PyUnicode_ReadChar(ch.ptr(), 0));
    return codes;
}

// Positions 1 to 11 of a whole page as integers (position 0, the master command, is not
// decoded). A list or tuple of plain integers is read in place (nothing of Python runs
// that could change it meanwhile); any other sequence by index.
std::vector<std::int64_t> pageBytes(py::handle page) {
    std::vector<std::int64_t> values;
    if (PyList_Check(page.ptr()) || PyTuple_Check(page.ptr())) {
        const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(page.ptr()), 12);
        PyObject **items = PySequence_Fast_ITEMS(page.ptr());
        bool plain = true;
        for (Py_ssize_t i = 1; i < n && plain; ++i) plain = PyLong_CheckExact(items[i]);
        if (plain) {
            for (Py_ssize_t i = 0; i < n; ++i) values.push_back(i == 0 ? 0 : byteValue(items[i]));
            return values;
        }
    }
    const std::size_t n = std::min<std::size_t>(py::len(page), 12);
    for (std::size_t i = 0; i < n; ++i) values.push_back(i == 0 ? 0 : byteValue(page[py::int_(i)]));
    return values;
}

bool isSubIndex(py::handle subIdx, long n) {
    if (PyLong_CheckExact(subIdx.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(subIdx.ptr(), &overflow);
        return overflow == 0 && v == n;
    }
    return py::reinterpret_borrow<py::object>(subIdx).equal(py::int_(n));
}

py::object parseDirectParameterPage(py::object page, py::object subIdx) {
    page = pageValues(page);
    if (isSubIndex(subIdx, 0)) {
        // The master command (position 0) and positions 12 to 15 are not decoded: only what
        // is read must be integers.
        std::vector<std::int64_t> values = pageBytes(page);
        const std::size_t n = values.size();
        pure::Page1 p;
        try {
            p = pure::decodePage1(values);
        } catch (const std::domain_error &e) {
            throw py::value_error(e.what());
        } catch (const std::out_of_range &) {
            throw py::index_error("direct parameter page 1 needs at least 7 bytes, got " + std::to_string(n));
        }
        const Page1Keys &k = keys();
        py::tuple master = cycleTimePair(p.masterCycleTime);
        py::dict info;
        setItem(info, k.deviceId, py::int_(p.deviceId));
        setItem(info, k.vendorId, py::int_(p.vendorId));
        setItem(info, k.revision, py::str(p.revision));
        setItem(info, k.masterCycle, master[1]);
        setItem(info, k.minCycle, py::str(p.minCycleTime.text));
        setItem(info, k.pdIn, pdLengthMapping(p.pdIn, true));
        setItem(info, k.pdOut, pdLengthMapping(p.pdOut, false));
        setItem(info, k.frame, mseqCapability(p.mseqCapability, p.pdIn.byteLength, p.pdOut.byteLength));
        return py::make_tuple(info, p.pdIn.byteLength, p.pdOut.byteLength, master[0]);
    }
    // One entry: ISDU subindex n of index 0 is page position n - 1.
    py::object value = page[py::int_(0)];
    auto is = [&](int n) { return subIdx.equal(py::int_(n)); };
    if (is(2) || is(3)) return py::str(pure::decodeCycleTime(byteValue(value)).text);
    if (is(4)) return mseqCapability(byteValue(value), 0, 0);
    if (is(5)) return py::str(pure::decodeRevision(byteValue(value)));
    if (is(6)) return pdLengthMapping(pure::decodePdLength(byteValue(value)), true);
    if (is(7)) return pdLengthMapping(pure::decodePdLength(byteValue(value)), false);
    return value;
}

}  // namespace

void addPage1Codecs(kx::ClassStatement &cls) {
    cls.staticmethod("encodePdLength", &encodePdLength, "pdLen"_a, "sio"_a = false);
    cls.staticmethod("parsePdLength", &parsePdLength, "Returns dict of process data type and byte length.",
                     "pdLen"_a, "isPdIn"_a = false);
    cls.staticmethod("parseCycleTime", &parseCycleTime, "Parse IODD cycle time [str].", "cycleTime"_a);
    cls.staticmethod("parseCycleTimeMs", &parseCycleTimeMs, "Parse IODD cycle time [ms, str].", "cycleTime"_a);
    cls.staticmethod("parseIolRev", &parseIolRev, "Raw IOL rev to IOL version string.", "val"_a);
    cls.staticmethod("toStr", &toStr, "Object to string.", "obj"_a);
    cls.staticmethod("parseDirectParameterPage", &parseDirectParameterPage, "Parse direct parameter page (Index 0).",
                     "page"_a, "subIdx"_a = 0);
}

}  // namespace corvanebase::device

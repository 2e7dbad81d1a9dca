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

py::tuple cycleTimePair(const pure::CycleTime &ct) {
    using K = pure::CycleTime::Kind;
    py::object ms = ct.kind == K::Undefined  ? py::object(py::none())
                    : ct.kind == K::Reserved ? py::object(py::int_(-1))
                                             : py::object(py::float_(ct.ms));
    return py::make_tuple(ms, ct.text);
}

py::dict pdLengthMapping(const pure::PdLength &pd, bool isPdIn) {
    py::dict d;
    d["Type"] = pd.type;
    d["Byte Length"] = pd.byteLength;
    if (isPdIn) d["SIO Supported"] = pd.sioSupported;
    return d;
}

py::object mseqCapability(std::int64_t value, std::int64_t pdIn, std::int64_t pdOut) {
    return kx::tarvosk().attr("parseMseqCapability")(value, pdIn, pdOut);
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

py::object parseDirectParameterPage(py::object page, py::object subIdx) {
    page = pageValues(page);
    if (subIdx.equal(py::int_(0))) {
        // The master command (position 0) and positions 12 to 15 are not decoded: only what
        // is read must be integers.
        const std::size_t n = std::min<std::size_t>(py::len(page), 12);
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < n; ++i) values.push_back(i == 0 ? 0 : byteValue(page[py::int_(i)]));
        pure::Page1 p;
        try {
            p = pure::decodePage1(values);
        } catch (const std::domain_error &e) {
            throw py::value_error(e.what());
        } catch (const std::out_of_range &) {
            throw py::index_error("direct parameter page 1 needs at least 7 bytes, got " + std::to_string(n));
        }
        py::tuple master = cycleTimePair(p.masterCycleTime);
        py::dict info;
        info["Device ID"] = p.deviceId;
        info["Vendor ID"] = p.vendorId;
        info["IO-Link Version ID"] = p.revision;
        info["Master Cycle Time"] = master[1];
        info["Min Cycle Time"] = p.minCycleTime.text;
        info["Process Data Input Length"] = pdLengthMapping(p.pdIn, true);
        info["Process Data Output Length"] = pdLengthMapping(p.pdOut, false);
        info["Frame Capability"] = mseqCapability(p.mseqCapability, p.pdIn.byteLength, p.pdOut.byteLength);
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

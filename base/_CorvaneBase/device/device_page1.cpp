// The static page-1 codecs of Corvane: Python values in, the byte codecs of page1.hh,
// Python values out.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/device/device_driver.hpp"
#include "_CorvaneBase/device/page1.hh"
#include "common/interned.hpp"
#include "common/interop.hpp"
#include "common/mseq_capability.hh"

#include <algorithm>
#include <array>
#include <climits>
#include <span>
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
// decode builds four mappings; making their keys anew each time was most of its cost).
struct Page1Keys {
    PyObject *type, *byteLength, *sio;
    PyObject *deviceId, *vendorId, *revision, *masterCycle, *minCycle, *pdIn, *pdOut, *frame;
    PyObject *isdu, *operate, *preoperate;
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
        PyUnicode_InternFromString("IsduSupport"),
        PyUnicode_InternFromString("Operate"),
        PyUnicode_InternFromString("Preoperate"),
    };
    return *k;
}

// A new mapping with room for `n` entries (no resize while it is filled).
py::dict sizedDict(Py_ssize_t n) {
    PyObject *d = _PyDict_NewPresized(n);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

void setItem(py::dict &d, PyObject *key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

// The texts of a byte-coded entry as str objects, made on first use for each of the 256
// byte values and kept (a text is immutable, so every decode may hand out the same one);
// a value outside a byte is made anew.
class ByteTexts {
  public:
    template <typename Make>
    py::object get(std::int64_t byte, Make make) {
        if (byte < 0 || byte > 255) return py::str(make(byte));
        PyObject *&slot = texts_[static_cast<std::size_t>(byte)];
        if (slot == nullptr) slot = py::str(make(byte)).release().ptr();
        return py::reinterpret_borrow<py::object>(slot);
    }

  private:
    std::array<PyObject *, 256> texts_{};  // kept for the process
};

ByteTexts &cycleTexts() {
    static ByteTexts *t = new ByteTexts;
    return *t;
}

ByteTexts &revisionTexts() {
    static ByteTexts *t = new ByteTexts;
    return *t;
}

ByteTexts &pdTypeTexts() {
    static ByteTexts *t = new ByteTexts;
    return *t;
}

py::object cycleText(std::int64_t byte) {
    return cycleTexts().get(byte, [](std::int64_t b) { return pure::decodeCycleTime(b).text; });
}

py::object revisionText(std::int64_t byte) { return revisionTexts().get(byte, pure::decodeRevision); }

py::tuple cycleTimePair(const pure::CycleTime &ct) {
    using K = pure::CycleTime::Kind;
    py::object ms = ct.kind == K::Undefined  ? py::object(py::none())
                    : ct.kind == K::Reserved ? py::object(py::int_(-1))
                                             : py::object(py::float_(ct.ms));
    return py::make_tuple(ms, ct.text);
}

// The pair (milliseconds, text) of a cycle-time byte; the pairs of the 256 byte values are
// made on first use and kept (a tuple of a number and a text cannot change).
py::tuple cycleTimeObjects(std::int64_t byte) {
    if (byte < 0 || byte > 255) return cycleTimePair(pure::decodeCycleTime(byte));
    static std::array<PyObject *, 256> pairs{};  // kept for the process
    PyObject *&slot = pairs[static_cast<std::size_t>(byte)];
    if (slot == nullptr) slot = cycleTimePair(pure::decodeCycleTime(byte)).release().ptr();
    return py::reinterpret_borrow<py::tuple>(slot);
}

py::dict pdLengthMapping(std::int64_t byte, const pure::PdLength &pd, bool isPdIn) {
    const Page1Keys &k = keys();
    py::dict d = sizedDict(3);
    setItem(d, k.type, pdTypeTexts().get(byte, [&](std::int64_t) { return pd.type; }));
    setItem(d, k.byteLength, py::int_(pd.byteLength));
    if (isPdIn) setItem(d, k.sio, py::bool_(pd.sioSupported));
    return d;
}

py::dict pdLengthMapping(std::int64_t byte, bool isPdIn) {
    return pdLengthMapping(byte, pure::decodePdLength(byte), isPdIn);
}

// Whether `fn` is Tarvosk's own parseMseqCapability (not a replacement put in its place):
// a built-in function of that module with that name. The answer for the last object
// asked about is kept (with a reference, so its address stays its own).
bool isOwnMseqCapability(PyObject *fn) {
    static PyObject *known = nullptr;
    static bool knownOwn = false;
    if (fn == known) return knownOwn;
    bool own = false;
    if (PyCFunction_Check(fn)) {
        py::handle f(fn);
        py::object mod = py::getattr(f, KX_NAME("__module__"), py::none());
        py::object name = py::getattr(f, KX_NAME("__name__"), py::none());
        own = py::isinstance<py::str>(mod) && mod.cast<std::string>() == "kestrix.base.Tarvosk" &&
              py::isinstance<py::str>(name) && name.cast<std::string>() == "parseMseqCapability";
    }
    Py_INCREF(fn);
    Py_XDECREF(known);
    known = fn;
    knownOwn = own;
    return own;
}

// Tarvosk.parseMseqCapability as this module's handle of Tarvosk has it now. While it is
// Tarvosk's own function, its mapping is built here, the same keys and texts in the same
// order, without a call through the interpreter.
py::object mseqCapability(std::int64_t value, std::int64_t pdIn, std::int64_t pdOut) {
    py::object fn = module().attr(KX_NAME("Tarvosk")).attr(KX_NAME("parseMseqCapability"));
    if (!isOwnMseqCapability(fn.ptr()) || value < INT_MIN || value > INT_MAX || pdIn < INT_MIN || pdIn > INT_MAX ||
        pdOut < INT_MIN || pdOut > INT_MAX)
        return fn(value, pdIn, pdOut);
    static std::array<PyObject *, 16> texts{};  // the interned texts (11 today), kept for the process
    auto text = [](const char *s) -> py::object {
        for (PyObject *&t : texts) {
            if (t == nullptr) t = PyUnicode_InternFromString(s);
            if (PyUnicode_CompareWithASCIIString(t, s) == 0) return py::reinterpret_borrow<py::object>(t);
        }
        return py::str(s);
    };
    const kx::MseqCapability cap = kx::decodeMseqCapability(value, pdIn, pdOut);
    const Page1Keys &k = keys();
    py::dict d = sizedDict(3);
    setItem(d, k.isdu, py::bool_(cap.isduSupport));
    setItem(d, k.operate, text(cap.operate));
    setItem(d, k.preoperate, text(cap.preoperate));
    return d;
}

py::tuple parseCycleTimeMs(py::object cycleTime) { return cycleTimeObjects(byteValue(cycleTime)); }

std::string parseCycleTime(py::object cycleTime) { return pure::decodeCycleTime(byteValue(cycleTime)).text; }

std::string parseIolRev(py::object val) { return pure::decodeRevision(byteValue(val)); }

py::tuple parsePdLength(py::object pdLen, py::object isPdIn) {
    const std::int64_t byte = byteValue(pdLen);
    pure::PdLength pd = pure::decodePdLength(byte);
    return py::make_tuple(pdLengthMapping(byte, pd, truthy(isPdIn)), pd.bitLength);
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
// decoded). Bytes, and a list or tuple of plain integers, are read in place (nothing of
// Python runs that could change them meanwhile); any other sequence by index.
struct PageBytes {
    std::array<std::int64_t, 12> values{};
    std::size_t size = 0;
};

PageBytes pageBytes(py::handle page) {
    PageBytes out;
    PyObject *p = page.ptr();
    if (PyBytes_Check(p) || PyByteArray_Check(p)) {
        const bool isBytes = PyBytes_Check(p);
        const auto *data = reinterpret_cast<const unsigned char *>(isBytes ? PyBytes_AS_STRING(p) : PyByteArray_AS_STRING(p));
        out.size = static_cast<std::size_t>(std::min<Py_ssize_t>(isBytes ? PyBytes_GET_SIZE(p) : PyByteArray_GET_SIZE(p), 12));
        for (std::size_t i = 1; i < out.size; ++i) out.values[i] = data[i];
        return out;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(p), 12);
        PyObject **items = PySequence_Fast_ITEMS(p);
        bool plain = true;
        for (Py_ssize_t i = 1; i < n && plain; ++i) plain = PyLong_CheckExact(items[i]);
        if (plain) {
            for (Py_ssize_t i = 1; i < n; ++i) out.values[static_cast<std::size_t>(i)] = byteValue(items[i]);
            out.size = static_cast<std::size_t>(n);
            return out;
        }
    }
    const std::size_t n = std::min<std::size_t>(py::len(page), 12);
    for (std::size_t i = 1; i < n; ++i) out.values[i] = byteValue(page[py::int_(i)]);
    out.size = n;
    return out;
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
        const PageBytes read = pageBytes(page);
        const std::size_t n = read.size;
        if (n < 7) throw py::index_error("direct parameter page 1 needs at least 7 bytes, got " + std::to_string(n));
        const auto &values = read.values;
        const std::span<const std::int64_t> all(values.data(), n);
        auto part = [&](std::size_t from, std::size_t to) {
            from = std::min(from, n);
            return all.subspan(from, std::min(to, n) - from);
        };
        std::uint32_t deviceId, vendorId;
        try {
            deviceId = pure::bigEndianNumber(part(9, 12));
            vendorId = pure::bigEndianNumber(part(7, 9));
        } catch (const std::domain_error &e) {
            throw py::value_error(e.what());
        }
        const pure::PdLength pdIn = pure::decodePdLength(values[5]), pdOut = pure::decodePdLength(values[6]);
        const Page1Keys &k = keys();
        py::tuple master = cycleTimeObjects(values[1]);
        py::dict info = sizedDict(8);
        setItem(info, k.deviceId, py::int_(deviceId));
        setItem(info, k.vendorId, py::int_(vendorId));
        setItem(info, k.revision, revisionText(values[4]));
        setItem(info, k.masterCycle, master[1]);
        setItem(info, k.minCycle, cycleText(values[2]));
        setItem(info, k.pdIn, pdLengthMapping(values[5], pdIn, true));
        setItem(info, k.pdOut, pdLengthMapping(values[6], pdOut, false));
        setItem(info, k.frame, mseqCapability(values[3], pdIn.byteLength, pdOut.byteLength));
        return py::make_tuple(info, pdIn.byteLength, pdOut.byteLength, master[0]);
    }
    // One entry: ISDU subindex n of index 0 is page position n - 1.
    py::object value = page[py::int_(0)];
    auto is = [&](int n) { return subIdx.equal(py::int_(n)); };
    if (is(2) || is(3)) return cycleText(byteValue(value));
    if (is(4)) return mseqCapability(byteValue(value), 0, 0);
    if (is(5)) return revisionText(byteValue(value));
    if (is(6)) return pdLengthMapping(byteValue(value), true);
    if (is(7)) return pdLengthMapping(byteValue(value), false);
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

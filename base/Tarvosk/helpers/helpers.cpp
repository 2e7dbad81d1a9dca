// Module-level helper functions of Tarvosk.
#include "Tarvosk/helpers/helpers.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

#include "Tarvosk/module_parts.hpp"
#include "common/hex.hh"
#include "common/interop.hpp"
#include "common/mseq_capability.hh"

#include <vector>

namespace tarvosk {
using namespace pybind11::literals;

namespace {

// PyObject_IsInstance answers 1, 0, or -1 with a Python error pending. The -1 has to become a C++
// exception here, or the pending error would surface at a later, unrelated Python call.
bool isInstanceOf(py::handle obj, PyTypeObject *type) {
    int r = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject *>(type));
    if (r < 0) throw py::error_already_set();  // e.g. an object whose __class__ raises
    return r == 1;
}

}  // namespace

// Besides real lists this accepts tuples, ranges, sets, memoryviews, array.array and numpy arrays.
// Text, bytes, dicts and frozensets are not lists here. The test can throw; is_list is the variant
// that turns a failure into false.
bool isList(py::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyRange_Check(obj.ptr()) ||
        PySet_Check(obj.ptr()) || PyMemoryView_Check(obj.ptr())) {
        return true;
    }
    py::dict modules = py::module_::import("sys").attr("modules");
    // An array of a module can only exist once that module is loaded.
    if (modules.contains("array") && isInstanceOf(obj, reinterpret_cast<PyTypeObject *>(
                                                          modules["array"].attr("array").ptr()))) {
        return true;
    }
    // Looked up in sys.modules rather than imported, so testing a plain object does not load
    // numpy.
    if (modules.contains("numpy")) {
        py::object np = modules["numpy"];
        // A module already stands in sys.modules while its own import is still running, so ndarray
        // may not exist yet. The None default makes that case "not an array" instead of an
        // AttributeError.
        py::object nd = py::getattr(np, "ndarray", py::none());
        if (!nd.is_none() && py::isinstance(obj, nd)) return true;
    }
    return false;
}

namespace {

bool is_list(py::object obj) {
    try {
        return isList(obj);
    } catch (abi::__forced_unwind &) {
        // A forced unwind is the C library ending this thread. Swallowing it in the catch-all
        // below would abort the process, so it must go on.
        throw;
    } catch (...) {
        kx::anyFailure();
        // An object that cannot be tested counts as no list, so callers get a plain yes or no.
        return false;
    }
}

bool is_list_none(py::object obj) { return obj.is_none() || is_list(obj); }

// Floats pass as well as ints, and so do bools, which are a subclass of int. An empty list passes.
// The elements of an integer numpy array are numpy scalars, not Python ints, so such an array
// gives false.
bool is_int_list(py::object obj) {
    if (!is_list(obj)) return false;
    for (auto item : obj) {
        if (!PyLong_Check(item.ptr()) && !PyFloat_Check(item.ptr())) return false;
    }
    return true;
}

// A single text fails at is_list, so "abc" gives false although its characters are texts. An empty
// list gives true.
bool is_str_list(py::object obj) {
    if (!is_list(obj)) return false;
    for (auto item : obj) {
        if (!PyUnicode_Check(item.ptr())) return false;
    }
    return true;
}

// Only None is replaced; 0, "" and empty lists come back as they are.
py::object undefIfNone(py::object obj) { return obj.is_none() ? py::str("undefined") : obj; }

// Turns bytes, a bytearray or an iterable of integers into byte values. The first two are copied
// in one go, anything else is checked item by item, and one bad item fails the whole call.
std::vector<std::uint8_t> byteValues(py::handle arr) {
    std::vector<std::uint8_t> out;
    if (PyBytes_Check(arr.ptr()) || PyByteArray_Check(arr.ptr())) {
        PyObject *raw = PyBytes_FromObject(arr.ptr());
        if (!raw) throw py::error_already_set();
        std::string s = py::reinterpret_steal<py::bytes>(raw);
        out.assign(s.begin(), s.end());
        return out;
    }
    for (auto item : arr) {
        // Integers only (as the %X format takes them): a text or a float is a TypeError.
        PyObject *idx = PyNumber_Index(item.ptr());
        if (!idx) throw py::error_already_set();
        // PyNumber_Index returns a new reference. Stealing it hands ownership to value, so it is
        // released even when the range check throws.
        py::int_ value = py::reinterpret_steal<py::int_>(idx);
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        // A number too large for long, such as 2**70, comes back as -1 with overflow set and no
        // Python error pending, hence the separate test. The message prints the Python integer,
        // because v no longer holds the number then.
        if (overflow != 0 || v < 0 || v > 255) throw py::value_error("byte value out of range: " + kx::toStr(value));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::string toHexDelim(py::object arr, std::string delim) { return kx::pure::toHexDelim(byteValues(arr), delim); }

// old and newNames are paired by position: {"a": 1, "b": 2} with old ["a"] and new ["x"] gives
// {"x": 1, "b": 2}. A single text is split into its characters by the list conversion. If newNames
// is too short for a key that is found, the call raises IndexError. When two keys end up equal,
// the later value wins.
py::dict dictRename(py::object adict, py::object old, py::object newNames) {
    py::dict out;
    py::list oldList(old);
    py::list newList(newNames);
    for (auto item : adict.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        if (oldList.contains(key)) key = newList[oldList.attr("index")(key)];
        out[key] = kv[1];
    }
    return out;
}

py::dict dictRenameCapitals(py::object adict) {
    py::object re = py::module_::import("re");
    py::dict out;
    for (auto item : adict.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        py::object first = key.attr("__getitem__")(0);  // IndexError for an empty key
        py::object rest = key.attr("__getitem__")(py::slice(1, py::len(key), 1));
        // "fooBarBaz" splits into "f" and "ooBarBaz" and becomes "Foo Bar Baz". The pattern needs
        // a character before the capital within rest, so "aBc" becomes "ABc" without a space.
        // Matches do not overlap, so runs of capitals split in pairs: "myURLs" becomes "My UR Ls".
        py::object renamed = first.attr("upper")() + re.attr("sub")("(.)([A-Z])", "\\1 \\2", rest);
        out[renamed] = kv[1];
    }
    return out;
}

py::dict dictReplace(py::object adict, py::object old, py::object newText, py::object strip) {
    py::dict out;
    bool doStrip = !strip.is_none() && py::bool_(strip);
    for (auto item : adict.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object key = kv[0];
        // strip is a set of characters taken off both ends, not a prefix or suffix. Stripping
        // comes before the replacement, so characters that the replacement puts at an end stay:
        // with strip " ", old "_" and new " ", the key "_a" becomes " a".
        if (doStrip) key = key.attr("strip")(strip);
        key = key.attr("replace")(old, newText);
        out[key] = kv[1];
    }
    return out;
}

std::string getModuleVersions(py::object modules) {
    py::object metadata = py::module_::import("importlib.metadata");
    std::string text;
    for (auto mod : modules) {
        // Entries such as None are passed over, so a caller can list an optional module that did
        // not load.
        if (!PyObject_IsTrue(mod.ptr())) continue;
        py::object name = mod.attr("__name__");
        py::object version;
        try {
            version = metadata.attr("version")(name);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();
            // The lookup uses the import name, but an installed distribution may be registered
            // under another one. The module's own __version__ is the second source, and "unknown"
            // the last.
            version = py::getattr(mod, "__version__", py::str("unknown"));
        }
        text += kx::toStr(name) + " = " + kx::toStr(version) + "\n";
    }
    return text;
}

std::string getRootNamespace(py::object element) {
    // match tests at the start of the tag, so "{ns}root" gives "{ns}" with its braces, and a tag
    // without a namespace gives an empty text.
    py::object match = py::module_::import("re").attr("match")("\\{.*\\}", element.attr("tag"));
    return match.is_none() ? std::string() : kx::toStr(match.attr("group")(0));
}

std::string format_exception(py::object e) {
    py::object tb = py::module_::import("traceback");
    // The parts carry their own line ends, so they are joined with an empty text. Chained causes
    // are included.
    py::object parts = tb.attr("format_exception")(py::type::of(e), e, e.attr("__traceback__"));
    return kx::toStr(py::str("").attr("join")(parts));
}

// A valid Matlab field name: letters, digits and underscores, starting with a letter,
// at most 63 characters. With `dot`, dots stay as path separators.
std::string convertMatlabFieldName(py::object aName, py::object subIdx, py::object index, bool dot) {
    auto fix = [](const std::string &raw) {
        std::string part;
        for (char ch : raw) {
            if ((static_cast<unsigned char>(ch) & 0xC0) == 0x80) continue;  // rest of a UTF-8 character
            bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
            part.push_back(ok ? ch : '_');
        }
        // The prefix goes on before the cut, so the result stays within 63 characters with the "x"
        // counted. A two-byte letter followed by 1 first becomes "_1", then "x_1"; an empty part
        // becomes "x".
        if (part.empty() || !((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            part = "x" + part;
        if (part.size() > 63) part.resize(63);
        return part;
    };
    std::string name = kx::toStr(aName);
    if (!index.is_none()) name = "i" + kx::toStr(index) + "_" + name;
    // Name "temp" with index 2 and subIdx 1 gives "i2_temp_1". The length cut works from the end,
    // so an over-long name loses this suffix first.
    if (!subIdx.is_none()) name += "_" + kx::toStr(subIdx);
    if (!dot) return fix(name);
    std::string out, part;
    // The added dot flushes the last part. Each part is fixed and cut on its own, and an empty one
    // becomes "x", so "a..b" gives "a.x.b".
    for (char ch : name + ".") {
        if (ch == '.') {
            if (!out.empty()) out += '.';
            out += fix(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    return out;
}

// The IO-Link M-sequence capability byte (common/mseq_capability.hh).
py::dict parseMseqCapability(int mSeqCap, int pdIn, int pdOut) {
    const kx::MseqCapability cap = kx::decodeMseqCapability(mSeqCap, pdIn, pdOut);
    py::dict out;
    out["IsduSupport"] = py::bool_(cap.isduSupport);
    out["Operate"] = py::str(cap.operate);
    out["Preoperate"] = py::str(cap.preoperate);
    return out;
}

// For each line containing name, this looks at up to maxLines lines, beginning addLines further
// down, for prefix, and returns the stripped text between prefix and suffix. If no such text turns
// up, the search goes on with the next line containing name.
py::object find_line_data(py::list lines, py::object name, int addLines, py::object prefix, py::object suffix,
                          int maxLines) {
    auto lineAt = [&](Py_ssize_t k) -> py::object {
        if (k < 0 || k >= static_cast<Py_ssize_t>(py::len(lines))) throw py::index_error("list index out of range");
        return lines[k];
    };
    // Leaving out the last addLines lines keeps i + addLines inside the list: 10 lines with
    // addLines 2 let i run from 0 to 7. The further steps by j and the continuation lines can
    // still pass the end, and lineAt then raises IndexError.
    Py_ssize_t count = static_cast<Py_ssize_t>(py::len(lines)) - addLines;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!lines[i].attr("__contains__")(name).cast<bool>()) continue;
        for (int j = 0; j < maxLines; ++j) {
            Py_ssize_t k = i + addLines + j;
            py::object line = lineAt(k);
            if (!line.attr("__contains__")(prefix).cast<bool>()) continue;
            Py_ssize_t start = kx::toInt<Py_ssize_t>(line.attr("index")(prefix)) + py::len(prefix);
            py::object text = line.attr("__getitem__")(py::slice(start, py::len(line), 1));
            Py_ssize_t last = k;
            // The suffix may stand on a later line than the prefix. With maxLines 3 the prefix's
            // line and the two after it are searched, joined without a separator, so a value that
            // spans lines comes back as one run.
            for (int s = 0; s < maxLines; ++s) {
                Py_ssize_t pos = kx::toInt<Py_ssize_t>(text.attr("find")(suffix));
                if (pos >= 0) return text.attr("__getitem__")(py::slice(0, pos, 1)).attr("strip")();
                ++last;
                text = text + lineAt(last);
            }
        }
    }
    return py::none();
}

std::string fileDigest(py::object path) {
    py::object hashlib = py::module_::import("hashlib");
    py::object h = hashlib.attr("sha256")();
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    try {
        while (true) {
            // Reading in 64 KiB pieces keeps memory use flat for large files; an empty piece marks
            // the end.
            py::bytes chunk = f.attr("read")(1 << 16);
            if (py::len(chunk) == 0) break;
            h.attr("update")(chunk);
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return kx::toStr(h.attr("hexdigest")());
}

}  // namespace

void defineFunctions(py::module_ &m) {
    m.def("undefIfNone", &undefIfNone, "Returns obj, or \"undefined\" when obj is None.", "obj"_a);
    m.def("is_list", &is_list, "Is list?", "obj"_a);
    m.def("is_list_none", &is_list_none, "Is None or list?", "obj"_a);
    m.def("is_int_list", &is_int_list, "Is list of numbers?", "obj"_a);
    m.def("is_str_list", &is_str_list, "Is list of texts?", "obj"_a);
    m.def("toHexDelim", &toHexDelim, "Bytes as upper-case hex pairs joined by delim.", "arr"_a, "delim"_a = "");
    m.def("dictRename", &dictRename, "Renames the keys found in old to the entries of new.", "adict"_a, "old"_a,
          "new"_a);
    m.def("dictRenameCapitals", &dictRenameCapitals, "Capitalised keys split at their capitals.", "adict"_a);
    m.def("dictReplace", &dictReplace, "Keys stripped and with old replaced by new.", "adict"_a, "old"_a, "new"_a,
          "strip"_a = py::none());
    m.def("getModuleVersions", &getModuleVersions, "One line 'name = version' per module.", "modules"_a);
    m.def("getRootNamespace", &getRootNamespace, "The {namespace} prefix of an XML element's tag.", "element"_a);
    // RepeatTimer looks this function up by its Python name to log a failed call's traceback, so
    // the name must stay.
    m.def("format_exception", &format_exception, "The full traceback text of an exception.", "e"_a);
    m.def("_convertMatlabFieldName", &convertMatlabFieldName, "A valid Matlab field name.", "aName"_a,
          "subIdx"_a = py::none(), "index"_a = py::none(), "dot"_a = false);
    m.def("parseMseqCapability", &parseMseqCapability, "Decodes the M-sequence capability byte.", "mSeqCap"_a,
          "pdIn"_a = 0, "pdOut"_a = 0);
    m.def("find_line_data", &find_line_data, "Find data in string line.", "lines"_a, "name"_a, "addLines"_a,
          "prefix"_a, "suffix"_a, "maxLines"_a = 3);
    m.def("fileDigest", &fileDigest, "SHA-256 hex digest of a file.", "path"_a);
}

// The exit stop is not called here: defineRepeatTimer sets it up, because it needs the finished
// timer class.
void defineHelpers(py::module_ &m) {
    defineFunctions(m);
    defineHttp(m);
    defineRepeatTimer(m);
}

}  // namespace tarvosk

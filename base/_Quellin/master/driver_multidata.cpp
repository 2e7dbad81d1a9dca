// SimMasterDriver: the multi-data protocol. Nothing is prepared or batched: each
// entry of a collection goes to the single read or write that fits it, on the
// master for an entry that names a port, on the device object for one that names
// a device.
#include "_Quellin/master/sim_master.hpp"
#include "common/number.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// The flag values are read from MultiDataFunc by name, so no number is repeated here.
long long flag(const char *name) { return kx::toInt<long long>(modAttr("MultiDataFunc").attr(name)); }

// One collection entry: its function flags, and its arguments after the prepared object.
struct Entry {
    // The unmasked value; the comparisons use kind, and the device and raw bits are split off
    // below.
    long long func = 0;
    long long kind = 0;  // func & RW_MASK
    bool device = false;
    // Consulted only for process data of a device entry.
    bool raw = false;
    // The first element is the port number or, for a device entry, the device object.
    py::list args;
};

Entry splitEntry(py::handle item) {
    py::list items(py::reinterpret_borrow<py::object>(item));
    // An entry needs at least its flags and the prepared object; the message is worded like
    // Python's own unpacking error.
    if (items.size() < 2) {
        throw py::value_error("not enough values to unpack (expected at least 2, got " +
                              std::to_string(items.size()) + ")");
    }
    Entry e;
    e.func = kx::toInt<long long>(items[0]);
    // Masking removes the modifier bits, so a read with DEVICE or RAW set still compares equal to
    // the plain function.
    e.kind = e.func & flag("RW_MASK");
    e.device = (e.func & flag("DEVICE")) != 0;
    e.raw = (e.func & flag("RAW")) != 0;
    // The element at position 1 is skipped, as nothing here uses a prepared object. An entry
    // (func, prep, 3, 40, 2) leaves 3, 40, 2, and one with just two elements leaves an empty list.
    e.args = py::reinterpret_borrow<py::list>(items[py::slice(2, static_cast<py::ssize_t>(items.size()), 1)]);
    return e;
}

// (index, subIdx), or the index alone for subindex 0.
py::object paramKey(const Entry &e) {
    // Parameter entries have the port or device at position 0, the index at 1 and the subindex at
    // 2. Index 40 gives the key 40 with subindex 0, and (40, 2) with subindex 2.
    py::object index = e.args[1];
    py::object subIdx = e.args[2];
    if (subIdx.equal(py::int_(0))) return index;
    return py::make_tuple(index, subIdx);
}

// For device entries: the first argument is the object being called and must not be passed to it
// again.
py::object argsAfterFirst(const Entry &e) { return e.args[py::slice(1, static_cast<py::ssize_t>(e.args.size()), 1)]; }

// Calls `call` and turns an IOLinkException it raises into the result.
template <typename Call>
py::object ioLinkResult(Call &&call) {
    try {
        return call();
    } catch (py::error_already_set &err) {
        // Only this exception type becomes a value. Anything else is a failure of the whole call
        // and is passed on.
        if (!caught(err, "IOLinkException")) throw;
        return err.value();
    }
}

// The returned dictionary is the one stored in the parent, so what the caller puts into it becomes
// part of the result.
py::object entryDict(py::dict parent, py::handle key) {
    if (!parent.contains(key)) parent[key] = py::dict();
    return parent[key];
}

void appendResult(py::dict ret, const char *kind, py::handle value) {
    if (!ret.contains(kind)) ret[kind] = py::list();
    ret[kind].attr("append")(value);
}

// Lists of one element become that element; the variable dictionary stays.
py::dict unlistSingles(py::dict ret) {
    // Works on a copy of the items, since values are replaced during the loop. A list [5] becomes
    // 5, while [5, 6] stays; only one level is removed, so [[1, 2]] becomes [1, 2].
    for (auto item : py::list(ret.attr("items")())) {
        py::object value = item[py::int_(1)];
        if (py::isinstance<py::list>(value) && py::len(value) == 1) ret[item[py::int_(0)]] = value[py::int_(0)];
    }
    return ret;
}

// Leaves Python with a NotImplementedError without a message, for entries whose function is none
// of the supported ones.
[[noreturn]] void notImplemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Returns an empty prepared list and the global collection unchanged; extra arguments are accepted
// and ignored.
py::tuple prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args) {
    return py::make_tuple(py::list(), globalColl);
}

py::dict readMultiData(py::object self, py::object coll, py::object globalColl) {
    // One statistics object is fetched up front and shared by all port entries of the call.
    py::object stat = self.attr("_getStat")(-1);
    bool multiPortVar = truthy(masterBase().attr("_isMultiPortVar")(coll));
    py::dict ret;
    for (auto item : coll) {
        Entry e = splitEntry(item);
        if (e.kind == flag("READ_PROCESS_DATA")) {
            py::object first = e.args[0];
            py::object value;
            // RAW makes a difference for devices only; a port entry uses the same read in both
            // cases.
            if (!e.device) value = self.attr("readProcessData")(first, stat);
            else value = first.attr(e.raw ? "readProcessDataRaw" : "readProcessData")();
            appendResult(ret, "processData", value);
        } else if (e.kind == flag("READ_DIGITAL_INPUT")) {
            py::object first = e.args[0];
            appendResult(ret, "digitalInput", e.device ? first.attr("readDigitalInput")()
                                                       : self.attr("readDigitalInput")(first, stat));
        } else if (e.kind == flag("READ")) {
            py::object ident = paramKey(e);
            py::object vret = entryDict(ret, py::str("variable"));
            // A parameter the device refuses leaves its exception as the value, and the remaining
            // entries are still read. Process data and digital inputs are not wrapped this way, so
            // an exception there ends the whole call.
            py::object value = ioLinkResult([&] {
                if (e.device) return e.args[0].attr("read")(*argsAfterFirst(e));
                return self.attr("read")(*e.args, "stat"_a = stat);
            });
            // With several ports involved, the results get one more level, so that equal indexes
            // do not collide: index 40 on port 3 is found under "variable", "port 3", 40 instead
            // of "variable", 40.
            if (multiPortVar) {
                py::str vport = e.device ? py::str("device") : py::str("port " + text(e.args[0]));
                vret = entryDict(vret, vport);
            }
            // If the same parameter occurs twice under one key, the later value replaces the
            // earlier one.
            vret[ident] = value;
        } else {
            notImplemented();
        }
    }
    return unlistSingles(ret);
}

// The value of a process-data or digital-output entry: one value for all entries, or
// the next element of a list.
py::object nextValue(py::handle values, const char *kind, Py_ssize_t &index) {
    // A kind missing from the values gives None, which is then written like any other single
    // value.
    py::object value = values.attr("get")(kind);
    if (!truthy(modAttr("Tarvosk").attr("is_list")(value))) return value;
    // The index advances only for lists. Two entries with the list [7, 9] receive 7 and then 9; a
    // third entry would raise an IndexError.
    return value[py::int_(index++)];
}

py::dict writeMultiData(py::object self, py::object coll, py::object globalColl, py::object values, py::object mode) {
    py::object stat = self.attr("_getStat")(-1);
    bool multiPortVar = truthy(masterBase().attr("_isMultiPortVar")(coll));
    bool failFast = mode.equal(masterBase().attr("MultiDataWriteMode").attr("MDW_ERR_FAIL"));
    // Process data and digital outputs count separately, so entries of the two kinds may be mixed
    // in the collection without shifting each other's values.
    Py_ssize_t idxPD = 0, idxDI = 0;
    py::dict rets;
    for (auto item : coll) {
        Entry e = splitEntry(item);
        py::str vport = e.device ? py::str("device") : py::str("port " + text(e.args[0]));
        // The second accepted spelling of the port key, "port_3" beside "port 3". A device has
        // none, and None also marks the device case in the lookup below.
        py::object vport2 = e.device ? py::object(py::none()) : py::object(py::str("port_" + text(e.args[0])));
        py::object ident = py::str("");
        py::object data;
        py::object result;
        const char *kind = "";
        if (e.kind == flag("WRITE_PROCESS_DATA")) {
            kind = "processData";
            data = nextValue(values, kind, idxPD);
            py::object first = e.args[0];
            if (!e.device) result = self.attr("writeProcessData")(first, data, stat);
            else result = first.attr(e.raw ? "writeProcessDataRaw" : "writeProcessData")(data);
            appendResult(rets, kind, result);
        } else if (e.kind == flag("WRITE_DIGITAL_OUTPUT")) {
            kind = "digitalOutput";
            data = nextValue(values, kind, idxDI);
            py::object first = e.args[0];
            result = e.device ? first.attr("writeDigitalOutput")(data) : self.attr("writeDigitalOutput")(first, data, stat);
            appendResult(rets, kind, result);
        } else if (e.kind == flag("WRITE")) {
            kind = "variable";
            ident = paramKey(e);
            py::object val = values.attr("get")(kind);
            if (multiPortVar) {
                // A device must be listed under "device". For a port the spelling with the space
                // wins, and the one with the underscore is tried only if the first is absent.
                if (vport2.is_none() || val.contains(vport)) val = val[vport];
                else val = val[vport2];
            }
            data = val.attr("get")(ident);
            // No value under the numeric key, so a textual name is tried: index 40 with subindex 0
            // becomes "index_40", and a pair of 40 and 2 that counts as a list becomes
            // "index_40_2".
            if (data.is_none()) {
                if (truthy(modAttr("Tarvosk").attr("is_list")(ident))) {
                    ident = py::str("index_" + text(e.args[1]) + "_" + text(e.args[2]));
                } else {
                    ident = py::str("index_" + text(ident));
                }
                // Plain indexing instead of get, so for a dictionary a parameter without a value
                // under either key raises a KeyError rather than writing None.
                data = val[ident];
            }
            py::object vret = entryDict(rets, py::str("variable"));
            // As in readMultiData, an IOLinkException becomes the result of this one entry. The
            // data goes right after the port, index and subindex, where write expects it.
            result = ioLinkResult([&] {
                if (e.device) return e.args[0].attr("write")(*argsAfterFirst(e), data);
                return self.attr("write")(*e.args, data, "stat"_a = stat);
            });
            if (multiPortVar) vret = entryDict(vret, vport);
            // Stored under the key that matched, so a caller who supplied "index_40" finds the
            // result under the same name.
            vret[ident] = result;
        } else {
            notImplemented();
        }
        // Success is the result 0; an exception object kept as the result does not equal 0 and
        // fails here too. Entries written before the failing one stay written, and their results
        // are not returned. In the other modes the loop goes on, and the caller has to look at
        // each result.
        if (failFast && result.not_equal(py::int_(0))) {
            fail("DriverException", "Failed writing " + std::string(kind) + " at " + text(vport) + " " + text(ident) +
                                        ": " + text(data));
        }
    }
    return unlistSingles(rets);
}

}  // namespace

// Bound directly and not through Forward, because these functions live in the driver. The single
// reads and writes they call on it make their own communication check.
void addDriverMultiDataOps(ClassStatement &c) {
    c.method("prepareMultiData", &prepareMultiData, "func"_a, "globalColl"_a);
    c.method("readMultiData", &readMultiData, "coll"_a, "globalColl"_a);
    c.method("writeMultiData", &writeMultiData, "coll"_a, "globalColl"_a, "values"_a, "mode"_a);
}

}  // namespace quellin

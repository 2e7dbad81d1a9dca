// RestMasterDriver: multi data by block parametrization (one POST per collection), and the
// identification of the devices on ports.
#include "_Corvane/rest/master_ops.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "common/bytes_like.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// 252 is binary 11111100: it clears the two low flag bits and leaves the direction. For example, 5
// & 252 is 4, a read with the device flag set, and 10 & 252 is 8, a write with the raw flag set.
constexpr int kRwMask = 252, kRead = 4, kWrite = 8, kDevice = 1, kRaw = 2;

[[noreturn]] void fail(const char *text) { kx::raiseTarvosk("DriverException", text); }

// Works out the port of a recorded call again from its function and arguments. The port list must
// not be empty, which holds for entries recorded by prepareMultiData because it returns early when
// there is no port.
py::object firstPort(py::object self, py::object func, py::object args) {
    py::tuple sel = kx::unpack(moduleAttr("IoddMasterDriver").attr("_getMultiDataPort")(func, args), 2);
    py::list ports = kx::listCopy(self.attr("_parsePorts")(sel[0]));
    return ports[0];
}

// Gives the key under which a value is exchanged with the caller: (dev, 40, 0) gives 40 and (dev,
// 40, 2) gives (40, 2). It uses the arguments as they were passed in, so a variable given by name
// is keyed by that name.
py::object entryKey(py::object args) {
    if (py::object(args[py::int_(2)]).equal(py::int_(0))) return args[py::int_(1)];
    return py::make_tuple(args[py::int_(1)], args[py::int_(2)]);
}

// A missing subIndex counts as 0, the counterpart of prepareMultiData leaving a falsy one out.
py::object subOf(py::object ident) {
    py::object s = ident.attr("get")("subIndex");
    return s.is_none() ? py::object(py::int_(0)) : s;
}

// Adds one read or write to a collection without sending anything. A collection is the pair of
// recorded calls and request body; entry i of the calls belongs to entry i of the body's
// parameters, and readMultiData and writeMultiData rely on that pairing.
py::tuple prepareMultiData(py::object self, py::object func, py::object globalColl, py::args args) {
    py::tuple sel = kx::unpack(moduleAttr("IoddMasterDriver").attr("_getMultiDataPort")(func, args), 2);
    py::object dev = sel[1];
    py::list checkports = kx::listCopy(self.attr("_parsePorts")(sel[0]));
    if (checkports.size() > 1) fail("Multi port access not supported");
    // With no port to address, the collection is returned just as it came in.
    if (checkports.size() == 0) return py::make_tuple(py::list(), globalColl);
    py::object port = checkports[0];
    int funcRw = kx::toInt<int>(kx::pyInt(func)) & kRwMask;
    if (funcRw != kRead && funcRw != kWrite) fail("Function not supported for multi data by this master");
    if (args.size() < 3) kx::unpack(args, 3);  // the interpreter's unpacking error
    py::object index = args[1], subIdx = args[2];
    const char *fdir = funcRw == kRead ? "read" : "write";
    py::list funcs, params;
    py::object data, coll;
    // The first call creates the collection. The body holds a reference to params, so the append
    // further down also shows up in the body.
    if (!kx::truthy(globalColl)) {
        data = py::dict("direction"_a = fdir, "parameters"_a = params);
        coll = py::list();
        coll.attr("append")(funcs);
        coll.attr("append")(data);
    } else {
        py::tuple parts = kx::unpack(globalColl, 2);
        // This refers to the same list object as the collection, not to a copy, so appending to it
        // extends the collection in place. The same goes for params.
        funcs = parts[0];
        data = parts[1];
        coll = globalColl;
        if (!py::object(data[py::str("direction")]).equal(py::str(fdir))) fail("Mixing methods not allowed");
        params = data[py::str("parameters")];
        // One request goes to one port, so the ports of the calls recorded earlier are compared
        // with the new one.
        for (auto fa : kx::listCopy(funcs)) {
            py::tuple pair = kx::unpack(fa, 2);
            if (!firstPort(self, pair[0], pair[1]).equal(port)) fail("Multi port access not supported");
        }
    }
    if (kx::truthy(dev) && isText(index)) {
        // A variable name is resolved by the device object; only the first two items of its answer
        // are used, the variable and the subindex.
        py::tuple var = kx::unpack(kx::listCopy(dev.attr("_getVarEx")(index, subIdx))[py::slice(0, 2, 1)], 2);
        subIdx = var[1];
        index = var[0][py::str("index")];
    }
    py::dict ident("index"_a = index);
    if (kx::truthy(subIdx)) ident["subIndex"] = subIdx;
    py::dict param("identifier"_a = ident);
    // A placeholder that writeMultiData replaces with the real value before sending.
    if (funcRw == kWrite) param["content"] = py::dict("value"_a = py::none());
    params.append(param);
    // Both lists grow only after the checks have passed, so a rejected call leaves them equally
    // long. The original arguments are kept, with names unresolved, because entryKey needs them.
    funcs.append(py::make_tuple(func, py::tuple(args)));
    return py::make_tuple(py::list(), coll);
}

// The first recorded call decides the path, as prepareMultiData admits just one port per
// collection. It needs at least one entry.
py::str blockPath(py::object self, py::list funcs) {
    py::tuple first = kx::unpack(funcs[0], 2);
    py::object port = firstPort(self, first[0], first[1]);
    return py::str(str(moduleAttr("RestMasterDriver").attr("_getBlockAdr")(port)) +
                   str(moduleAttr("RestCommDriver").attr("FORMAT")));
}

// Sends the prepared body once and sorts the answers back to the recorded calls. A collection
// prepared for writing is refused.
py::dict readMultiData(py::object self, py::object /*coll*/, py::object globalColl) {
    py::object stat = self.attr("_getStat")(-1);
    py::tuple parts = kx::unpack(globalColl, 2);
    py::list funcs = parts[0];
    py::object data = parts[1];
    if (!py::object(data[py::str("direction")]).equal(py::str("read"))) fail("Is not a read multi data collection");
    py::list params = data[py::str("parameters")];
    py::object reply = valueReply(self.attr("_commAddr"), self.attr("_getTlg")(blockPath(self, funcs), stat, data));
    py::dict ret;
    for (auto entry : reply) {
        py::object ident = entry[py::str("identifier")];
        py::object index = ident[py::str("index")], subIdx = subOf(ident);
        py::object result = entry[py::str("result")];
        py::object val;
        bool failed = false;
        if (py::object(result[py::str("parameterExchangeResult")]).equal(py::str("READ_SUCCESS"))) {
            val = result[py::str("content")][py::str("value")];
        } else {
            py::object err = result[py::str("iolinkError")];
            py::object code = err[py::str("code")], msg = err[py::str("text")];
            if (!kx::truthy(msg)) msg = py::str(code);
            // The exception is stored as the result and not raised, so one failed parameter does
            // not cost the caller the values of the others. Without an error text, the code serves
            // as the message.
            val = kx::tarvosk().attr("IOLinkException")(msg, code);
            failed = true;
        }
        // The answer is matched by index and subindex and not by position, so the order of the
        // reply does not matter.
        for (size_t i = 0; i < params.size() && i < funcs.size(); ++i) {
            py::tuple fa = kx::unpack(funcs[i], 2);
            int func = kx::toInt<int>(kx::pyInt(fa[0]));
            py::object args = fa[1];
            if ((func & kRwMask) != kRead) {
                PyErr_SetNone(PyExc_NotImplementedError);
                throw py::error_already_set();
            }
            py::object pid = params[i][py::str("identifier")];
            if (!py::object(pid[py::str("index")]).equal(index) || !subOf(pid).equal(subIdx)) continue;
            py::object out = val;
            if (!failed) {
                // Function 5 (read, device) is decoded by the device object from the data already
                // received. Functions 4 and 7 skip this and give bytes, since 4 lacks the device
                // flag and 7 has the raw flag set.
                if ((func & kDevice) && !(func & kRaw))
                    out = py::object(args[py::int_(0)]).attr("_readEx")(index, subIdx, "data"_a = val);
                else
                    out = replyBytes(val, true);
            }
            // Created at the first match, so a reply without entries gives an empty dictionary
            // that has no "variable" key.
            if (!ret.contains("variable")) ret["variable"] = py::dict();
            ret[py::str("variable")][entryKey(args)] = out;
            break;
        }
    }
    return ret;
}

// Fills the values into the prepared body, sends it once and returns a code per parameter. The
// values are expected under "variable" with the keys entryKey produces; a missing one raises
// before anything is sent.
py::dict writeMultiData(py::object self, py::object /*coll*/, py::object globalColl, py::object values,
                        py::object /*mode*/) {
    py::object stat = self.attr("_getStat")(-1);
    py::tuple parts = kx::unpack(globalColl, 2);
    py::list funcs = parts[0];
    py::object data = parts[1];
    if (!py::object(data[py::str("direction")]).equal(py::str("write"))) fail("Is not a write multi data collection");
    py::list params = data[py::str("parameters")];
    py::str adr = blockPath(self, funcs);
    py::object vals = values[py::str("variable")];
    for (size_t i = 0; i < params.size() && i < funcs.size(); ++i) {
        py::tuple fa = kx::unpack(funcs[i], 2);
        int func = kx::toInt<int>(kx::pyInt(fa[0]));
        py::object args = fa[1];
        if ((func & kRwMask) != kWrite) continue;
        py::object param = params[i];
        py::object pid = param[py::str("identifier")];
        py::object mindex = pid[py::str("index")], msub = subOf(pid);
        py::object aindex = args[py::int_(1)], asub = args[py::int_(2)];
        py::object dev = args[py::int_(0)];
        // A name given at preparation is checked by the index its device object gives for it.
        if (isText(aindex) && (func & kDevice)) {
            py::tuple var = kx::unpack(kx::listCopy(dev.attr("_getVarEx")(aindex, asub))[py::slice(0, 2, 1)], 2);
            aindex = var[0][py::str("index")];
            asub = var[1];
        }
        // Makes sure that call i and parameter i still describe the same index and subindex, so
        // that no value is written to another parameter.
        if (!aindex.equal(mindex) || !asub.equal(msub)) fail("Write index mismatch. Please contact support!");
        py::object val = vals[entryKey(args)];
        // For a device call without the raw flag the device object encodes the value first;
        // otherwise the caller's value has to be bytes-like already.
        if ((func & kDevice) && !(func & kRaw))
            val = dev.attr("_getWriteData")(mindex, msub, val, "doLog"_a = false)[py::int_(0)];
        std::string what = "multi data value of " + str(py::repr(entryKey(args)));
        // JSON has no byte type, so the bytes go out as a list of numbers: 01 FF becomes [1, 255].
        // The assignment changes the body of the collection in place, replacing any value from an
        // earlier write.
        param[py::str("content")][py::str("value")] = kx::listCopy(kx::bytesLike(val, what.c_str()));
    }
    py::object reply = self.attr("_getTlg")(adr, stat, data);
    py::dict variable;
    for (auto entry : reply) {
        py::object ident = entry[py::str("identifier")];
        py::object index = ident[py::str("index")], subIdx = subOf(ident);
        // The keys come from the reply, so they hold the index sent to the master even where the
        // caller gave a name. That differs from readMultiData, which uses entryKey.
        py::object key = subIdx.equal(py::int_(0)) ? index : py::object(py::make_tuple(index, subIdx));
        py::object result = entry[py::str("result")];
        bool ok = py::object(result[py::str("parameterExchangeResult")]).equal(py::str("WRITE_SUCCESS"));
        // 0 stands for success, as in the single write; otherwise it is the code reported for that
        // parameter.
        variable[key] = ok ? py::object(py::int_(0)) : py::object(result[py::str("iolinkError")][py::str("code")]);
    }
    py::dict ret;
    ret["variable"] = variable;
    return ret;
}

py::tuple multiDataCapabilities() {
    py::object caps = moduleAttr("IoddMasterDriver").attr("MultiDataCapabilities");
    return py::make_tuple(caps.attr("READ"), caps.attr("WRITE"));
}

// Asks each port for its identification and keeps one entry per port in port order. A port whose
// request fails is logged and keeps the empty dictionary, so positions still match the ports.
py::object getDeviceInfo(py::object self, py::object ports, py::object /*identIndexes*/, py::object /*logger*/) {
    py::list result;
    py::object master = moduleAttr("RestMasterDriver");
    for (auto pH : self.attr("_parsePorts")(ports)) {
        py::object p = py::reinterpret_borrow<py::object>(pH);
        py::object entry = py::dict();
        py::str adr(str(master.attr("_getDevAdr")(p)) + "identification");
        try {
            entry = self.attr("_getTlg")(adr, self.attr("_getStat")(p));
        } catch (abi::__forced_unwind &) {
            // This exception unwinds a thread that is being ended. It has to go on, because the C
            // library aborts the process if a catch-all handler swallows it.
            throw;
        } catch (...) {
            py::error_already_set e = kx::anyFailure();
            logLine("debug", str(self.attr("address")) + ", port " + str(p) + ": read device info: " + str(e.value()));
        }
        result.append(entry);
    }
    // A single port passed as 3 gives its entry directly, while [3] gives a list with one entry.
    if (result.size() == 1 && !py::isinstance<py::list>(ports)) return result[0];
    return result;
}

}  // namespace

void addDeviceInfoOp(kx::ClassStatement &cls) {
    py::object none = py::none();
    // The default covers the indexes 16 to 24, as the end of a range is excluded. The argument is
    // accepted but has no effect on the request.
    cls.method("getDeviceInfo", &getDeviceInfo, "ports"_a = none,
               "identIndexes"_a = py::module_::import("builtins").attr("range")(16, 25), "logger"_a = none);
}

void addMultiDataOps(kx::ClassStatement &cls) {
    // The arguments after globalColl are collected as a tuple: device, index and subindex at the
    // first three positions.
    cls.method("prepareMultiData", &prepareMultiData, "func"_a, "globalColl"_a);
    cls.method("readMultiData", &readMultiData, "coll"_a, "globalColl"_a);
    cls.method("writeMultiData", &writeMultiData, "coll"_a, "globalColl"_a, "values"_a, "mode"_a);
}

void addMultiDataStaticOp(kx::ClassStatement &cls) { cls.staticmethod("multiDataCapabilities", &multiDataCapabilities); }

}  // namespace corvane::rest

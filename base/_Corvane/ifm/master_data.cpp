// IfmMasterDriver: ISDU read and write, device identification, process data, pin 2 and
// SIO values, and the multi-data read of many ports in one request.
#include "_Corvane/assembly/vendor.hpp"
#include "common/bytes_like.hpp"
#include "common/failure.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

// The prefix comes from the Python class attribute, not from a direct C++ call, so a replacement
// set on the class is honoured. Callers append names such as "iolreadacyclic" without a separator,
// so the prefix must already end in one.
std::string devBase(O port) { return kx::toStr(masterClass().attr(KX_NAME("_getDevAdr"))(port)); }
std::string portBase(O port) { return kx::toStr(masterClass().attr(KX_NAME("_getPortAdr"))(port)); }
// rfind with start position 0 can match only at the beginning, which makes this a prefix test and
// not a search: "pin2in" matches "pin2", "pdin" does not.
bool startsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
// Bytes, bytearray and str do not count as lists here, so a single bytes value is taken as the
// data of one port and not as one value per port.
bool isListOrTuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
O multiFunc(const char *m) { return module().attr(KX_NAME("MultiDataFunc")).attr(m); }

// Gives JSON members without the enclosing braces, for example "index":16,"subindex":0, so that
// write can append its value member. Nothing is quoted, so both arguments must print as JSON
// numbers.
std::string isduData(O index, O subIdx) {
    return "\"index\":" + kx::toStr(index) + ",\"subindex\":" + kx::toStr(subIdx);
}

}  // namespace

// ---- ISDU ---------------------------------------------------------------------------------

O read(O self, O port, O index, O subIdx, O stat, O iodd, O noLock) {
    // Tests truth, not just None, so any false value is replaced by a stat fetched for this port.
    if (!kx::truthy(stat)) stat = self.attr(KX_NAME("_getStat"))(port);
    O value = self.attr(KX_NAME("_getTlgValue"))(py::str(devBase(port) + "iolreadacyclic"), stat, py::str(isduData(index, subIdx)),
                                        "iodd"_a = iodd, "noLock"_a = noLock);
    return fromHex(value, false);
}

// Reports a failed request by its return value: 0 on success, otherwise the code of the
// RequestException. Other exceptions, such as those from converting the data, reach the caller
// unchanged.
O write(O self, O port, O index, O subIdx, O data, O stat, O iodd) {
    if (!kx::truthy(stat)) stat = self.attr(KX_NAME("_getStat"))(port);
    std::string base = devBase(port);
    try {
        std::string text = isduData(index, subIdx) + ",\"value\":\"" + hexText(data) + "\"";
        self.attr(KX_NAME("_getTlg"))(py::str(base + "iolwriteacyclic"), stat, py::str(text), "iodd"_a = iodd);
    } catch (py::error_already_set &e) {
        // matches() also accepts subclasses of RequestException, so their codes are returned in
        // the same way.
        if (e.matches(kx::tarvosk().attr(KX_NAME("RequestException")))) return e.value().attr(KX_NAME("code"));
        throw;
    }
    return py::int_(0);
}

// Reads the identification indexes of each selected port into a dict of name to text. An index
// whose read or decoding fails is logged and stored as None, so one bad index or port does not end
// the whole call.
O getDeviceInfo(O self, O ports, O identIndexes, O log) {
    py::list checkports = self.attr(KX_NAME("_parsePorts"))(ports);
    O api = kx::tarvosk().attr(KX_NAME("CommonDriverManager")).attr(KX_NAME("iodd"));
    if (!kx::truthy(log)) log = api.attr(KX_NAME("_logger"));
    // Lets a caller pass a single index such as 16, which is wrapped into a list for the loop
    // below.
    if (!py::hasattr(identIndexes, "__iter__")) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    O core = module().attr(KX_NAME("IoddMasterDriver"));
    py::list devs;
    for (py::handle p : checkports) {
        O port = py::reinterpret_borrow<O>(p);
        py::dict devInfo;
        O mode = self.attr(KX_NAME("getPortMode"))(port);
        // Ports that are not activated are not read at all; they keep the empty dict, so the
        // result still has one entry per port in port order.
        if (modeActivated(mode)) {
            bool valid = false;
            for (py::handle i : identIndexes) {
                O index = py::reinterpret_borrow<O>(i);
                O var = api.attr(KX_NAME("_getIndexVar"))(index);
                // An index without a variable definition is left out of the dict altogether,
                // unlike a failed read, which leaves None under its name.
                if (!kx::truthy(var)) continue;
                O name = core.attr(KX_NAME("getIdentName"))(index, var);
                O ret = py::none();
                try {
                    log.attr(KX_NAME("rw"))("reading index " + kx::toStr(index));
                    O raw = self.attr(KX_NAME("read"))(port, index, 0, self.attr(KX_NAME("_getStat"))(port), api);
                    // The length 1 is needed because a lone NUL would otherwise end the C string
                    // and give empty bytes. All NUL bytes are removed, not only trailing ones:
                    // b"ab\0\0" becomes "ab".
                    ret = raw.attr(KX_NAME("replace"))(py::bytes("\x00", 1), py::bytes("")).attr(KX_NAME("decode"))("utf-8");
                    // Placed after the decoding, so bytes that are not valid UTF-8 do not mark the
                    // port as valid. The test is on the raw bytes, so a value made only of NULs
                    // counts although its text is empty.
                    if (kx::truthy(raw)) valid = true;
                } catch (abi::__forced_unwind &) {
                    // Forced unwinding is how glibc ends a thread, for instance through
                    // pthread_exit. It must be passed on, since the catch-all below would
                    // otherwise swallow it and the runtime would abort the process.
                    throw;
                } catch (...) {
                    py::error_already_set e = kx::anyFailure();
                    logDebug(kx::toStr(self.attr(KX_NAME("address"))) + ", port " + kx::toStr(port) +
                             ": read device info index " + kx::toStr(index) + ": " + kx::toStr(e.value()));
                    ret = py::none();
                    // A failure on 16 or 18 ends the reading for this port, and the break also
                    // skips storing the name. With the default range, a failure on 16 leaves an
                    // empty dict, while a failure on 18 keeps what 16 and 17 gave if one of them
                    // was valid.
                    if (index.equal(py::int_(16)) || index.equal(py::int_(18))) break;
                }
                devInfo[name] = ret;
            }
            // A port counts only when something non-empty was read and decoded.
            if (!valid) devInfo = py::dict();
        }
        devs.append(devInfo);
    }
    // A lone result is unwrapped unless the caller passed a list: a list with one port gives a
    // list with one dict, a plain port number gives the dict itself.
    if (py::len(devs) == 1 && !PyList_Check(ports.ptr())) return devs[0];
    return devs;
}

// ---- process data and pins -------------------------------------------------------------

O readProcessDataPorts(O self, O ports, O, O adr, O noLock, O) {
    py::list list = self.attr(KX_NAME("_parsePorts"))(ports);
    py::list modes = self.attr(KX_NAME("_portModes"));
    py::list entries;
    for (py::handle p : list) {
        O port = py::reinterpret_borrow<O>(p);
        // The mode list is indexed by port number, not by position in the selection. An inactive
        // port gets an empty bytearray without a request, which keeps the entries aligned with the
        // ports.
        if (modeInactive(modes[kx::pyInt(port)])) {
            entries.append(py::bytearray());
            continue;
        }
        O stat = self.attr(KX_NAME("_getStat"))(port);
        O value = self.attr(KX_NAME("_getTlgValue"))(py::str(devBase(port) + kx::toStr(adr) + "/getdata"), stat,
                                            "noLock"_a = noLock);
        entries.append(fromHex(value, true));
    }
    return singleOrList(self, entries, ports);
}

// Works in two passes, converting first and sending second. With ports 0, 1 and 2 and port 1
// inactive, values 0 and 2 become texts[0] and texts[1], and the entries are 0, 503, 0. An
// exception while sending is not caught here, so ports handled before it stay written.
O writeProcessDataPorts(O self, O ports, O pdOut, O) {
    bool islist = isListOrTuple(pdOut);
    py::list list = self.attr(KX_NAME("_parsePorts"))(ports, pdOut);
    py::list modes = self.attr(KX_NAME("_portModes"));
    kx::PortValues values(pdOut, islist);
    // Every value is converted before the first port is written: data that is no byte data
    // leaves with nothing sent.
    std::vector<std::string> texts;
    std::size_t i = 0;
    for (py::handle p : list) {
        if (!modeInactive(modes[kx::pyInt(p)])) texts.push_back(hexText(values.at(i)));
        // Advances for inactive ports too, because the caller's values are lined up with all
        // selected ports.
        ++i;
    }
    py::list entries;
    // Counts only active ports, as texts has no slot for the others. Both loops must therefore
    // skip exactly the same ports.
    std::size_t k = 0;
    for (py::handle p : list) {
        O port = py::reinterpret_borrow<O>(p);
        if (modeInactive(modes[kx::pyInt(port)])) {
            entries.append(503);
        } else {
            self.attr(KX_NAME("_setTlgValueStr"))(py::str(devBase(port) + "pdout"), self.attr(KX_NAME("_getStat"))(port),
                                         py::str(texts[k++]));
            entries.append(0);
        }
    }
    return singleOrList(self, entries, ports);
}

O readDigitalInputPorts(O self, O ports, O, O adr) {
    std::string name = kx::toStr(adr);
    // The address name decides the format: pin2 names use the port address and plain values, other
    // names use the device address and hex text.
    bool pin2 = startsWith(name, "pin2");
    py::list list = self.attr(KX_NAME("_parsePorts"))(ports);
    py::list entries;
    for (py::handle p : list) {
        O port = py::reinterpret_borrow<O>(p);
        O stat = self.attr(KX_NAME("_getStat"))(port);
        std::string base = pin2 ? portBase(port) : devBase(port);
        O value = self.attr(KX_NAME("_getTlgValue"))(py::str(base + name + "/getdata"), stat);
        // Pin 2 values are passed on as received; otherwise the hex text is decoded and its first
        // byte taken, so "01" gives 1.
        if (pin2) entries.append(value);
        else entries.append(fromHex(value, false)[py::int_(0)]);
    }
    return singleOrList(self, entries, ports);
}

O writeDigitalOutputPorts(O self, O ports, O value, O, O adr) {
    bool islist = isListOrTuple(value);
    std::string name = kx::toStr(adr);
    bool pin2 = startsWith(name, "pin2");
    py::list list = self.attr(KX_NAME("_parsePorts"))(ports, value);
    std::size_t i = 0;
    for (py::handle p : list) {
        O port = py::reinterpret_borrow<O>(p);
        O stat = self.attr(KX_NAME("_getStat"))(port);
        // With a list or tuple, the value is picked by position in the selection, not by port
        // number; a single value goes to every selected port.
        O number = kx::pyInt(islist ? O(value[py::int_(i)]) : value);
        if (pin2) {
            self.attr(KX_NAME("_setTlgValue"))(py::str(portBase(port) + name), stat, number);
        } else {
            // One byte gives exactly two hex digits, so 1 is sent as "01" and 255 as "ff".
            O byte = number.attr(KX_NAME("to_bytes"))(1, "big");  // OverflowError outside 0 to 255
            self.attr(KX_NAME("_setTlgValueStr"))(py::str(devBase(port) + name), stat, byte.attr(KX_NAME("hex"))());
        }
        ++i;
    }
    return py::none();
}

// Goes through self, not straight to the C++ function, so a Python subclass that overrides
// _readProcessData is respected. The other thin wrappers here do the same.
O readProcessData(O self, O ports, O stat, O noLock) {
    return self.attr(KX_NAME("_readProcessData"))(ports, stat, "noLock"_a = noLock);
}
O getWriteProcessData(O self, O ports, O stat) { return self.attr(KX_NAME("_readProcessData"))(ports, stat, "pdout"); }
O writeProcessData(O self, O ports, O pdOut, O stat) { return self.attr(KX_NAME("_writeProcessData"))(ports, pdOut, stat); }
// Reads before it writes, so the returned inputs were taken before the new outputs were sent, and
// a failing read leaves the outputs untouched.
O transferProcessData(O self, O ports, O pdOut, O stat) {
    O got = self.attr(KX_NAME("readProcessData"))(ports, stat);
    self.attr(KX_NAME("writeProcessData"))(ports, pdOut, stat);
    return got;
}
O readDigitalInput(O self, O ports, O stat) { return self.attr(KX_NAME("_readDigitalInput"))(ports, stat); }
O getWriteDigitalOutput(O self, O ports, O stat) { return self.attr(KX_NAME("_readDigitalInput"))(ports, stat, "pin2out"); }
// "pdin" lacks the pin2 prefix, so the SIO state is taken from the first byte of the process data.
O readSioInput(O self, O ports, O stat) { return self.attr(KX_NAME("_readDigitalInput"))(ports, stat, "pdin"); }
O getWriteSioOutput(O self, O ports, O stat) { return self.attr(KX_NAME("_readDigitalInput"))(ports, stat, "pdout"); }
O writeDigitalOutput(O self, O ports, O value, O stat) {
    return self.attr(KX_NAME("_writeDigitalOutput"))(ports, value, stat);
}
O writeSioOutput(O self, O ports, O value, O stat) {
    return self.attr(KX_NAME("_writeDigitalOutput"))(ports, value, stat, "pdout");
}

// ---- multi data ------------------------------------------------------------------------

O prepareMultiData(O self, O func, O globalColl, py::args args) {
    // Only the first element of the returned value, the port selection, is needed; func decides
    // how the additional arguments are interpreted.
    O selection = module().attr(KX_NAME("IoddMasterDriver")).attr(KX_NAME("_getMultiDataPort"))(func, args)[py::int_(0)];
    py::list adrs;
    // Masks off flags such as DEVICE and RAW, which do not affect the address; readMultiData looks
    // at them again when it converts the values.
    O funcRw = func & multiFunc("RW_MASK");
    for (py::handle p : py::list(self.attr(KX_NAME("_parsePorts"))(selection))) {
        O port = py::reinterpret_borrow<O>(p);
        // Sends nothing, it only collects addresses. Unlike the single reads, they carry no
        // "/getdata" ending.
        if (funcRw.equal(multiFunc("READ_PROCESS_DATA"))) adrs.append(py::str(devBase(port) + "pdin"));
        else if (funcRw.equal(multiFunc("READ_DIGITAL_INPUT"))) adrs.append(py::str(portBase(port) + "pin2in"));
        else kx::raiseTarvosk("DriverException", "Function not supported for multi data by this master");
    }
    return py::make_tuple(adrs, globalColl);
}

// Merges the addresses of all entries into one request and then hands the values back in entry
// order. An entry holds the function at 0, its addresses at 1 and, for device conversion, an
// object with _readProcessData at 2.
O readMultiData(O self, O coll, O) {
    O stat = self.attr(KX_NAME("_getStat"))(-1);
    py::list all;
    // coll is walked here and again below, so it must be a container that can be iterated twice,
    // not a generator.
    for (py::handle entry : coll)
        for (py::handle a : entry[py::int_(1)]) all.append(a);
    py::dict values = self.attr(KX_NAME("_getTlgMulti"))(all, stat);
    py::dict result;
    for (py::handle entry : coll) {
        O func = entry[py::int_(0)];
        O funcRw = func & multiFunc("RW_MASK");
        // Device conversion applies only when DEVICE is set and RAW is not; RAW wins when both are
        // set, and the decoded bytes are returned.
        bool device = kx::truthy(func & multiFunc("DEVICE")) && !kx::truthy(func & multiFunc("RAW"));
        for (py::handle a : entry[py::int_(1)]) {
            O value = values[a];
            const char *key;
            if (funcRw.equal(multiFunc("READ_PROCESS_DATA"))) {
                key = "processData";
                value = fromHex(value, true);
                if (device) value = entry[py::int_(2)].attr(KX_NAME("_readProcessData"))("data"_a = value);
            } else if (funcRw.equal(multiFunc("READ_DIGITAL_INPUT"))) {
                key = "digitalInput";
            } else {
                kx::raiseTarvosk("NotImplementedYet");
            }
            // A key is created with its first value, so a kind of data that was not requested is
            // absent from the result, not present as an empty list.
            if (!result.contains(key)) result[key] = py::list();
            // py::list around an existing list refers to the same object, so the append changes
            // the list held in the dict.
            py::list(result[key]).append(value);
        }
    }
    // Unwraps lists of one, so one port gives 1 and two ports give [1, 0]. Replacing the value of
    // an existing key does not resize the dict, which keeps the running iteration valid.
    for (auto [key, list] : result)
        if (py::len(list) == 1) result[key] = list[py::int_(0)];
    return result;
}

}  // namespace corvane::ifm::master

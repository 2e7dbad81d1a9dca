// IfmMasterDriver: the master's data tree and its values by address (enumerations as
// texts), the master timers and the SMOB stream settings, the streaming limits and the
// timed stream start, and the printed description.
#include "_Corvane/assembly/vendor.hpp"
#include "_Corvane/ifm/ifm.hpp"

#include <iostream>

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {
// The largest signed 32-bit number. Used as the minimum interval, it puts ordinary sample times
// below what a hardware stream would accept.
constexpr long long kNoHardwareStream = 2147483647;

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than `end`.
bool endsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Subscriptions need a callback address, which only the network master has.
void requireCallbacks(O self) {
    if (!py::hasattr(self, "_getSubscriptionCallback")) kx::raiseTarvosk("NotSupportedError");
}

void print(const std::string &line) { py::print(py::str(line)); }
}  // namespace

// ---- tree and tree values ----------------------------------------------------------------

O getTree(O self, O auth, O) {
    // The tree comes from the shared base driver, which keeps one per address, so repeated calls
    // do not repeat the request.
    O tree = self.attr("baseDrv").attr("_getTree")(self.attr("address"), self.attr("_sendRcv"),
                                                   self.attr("_getStat")(-1), auth);
    // The py::list refers to the same Python list as the attribute, so append changes the master's
    // own record. The timers are looked up only while that list is empty; a tree without any of
    // the three is searched again at the next call.
    py::list timers = self.attr("_timerWithIntervals");
    if (!py::len(timers)) {
        for (int idx = 0; idx < 3; ++idx)
            if (kx::truthy(commDriver().attr("_hasService")(tree, masterClass().attr("_getTimerIntervalAdr")(idx))))
                timers.append(idx);
    }
    return tree;
}

// Reads many addresses with one multi request and then replaces the numbers of enumerations by
// their texts. The value lists are collected before the request, so an address that the tree does
// not know can fail without any values having been read. With `raw` set the tree's value lists are
// not consulted and the numbers stay.
O getTlgMultiTreeValues(O self, O name, O adrs, O stat, O auth, O, O base, O strip, O raw) {
    O tree = self.attr("_getTree")();
    bool convert = !kx::truthy(raw);
    py::list lists;  // (element, value list) pairs
    if (convert) {
        for (py::handle a : adrs) {
            // With raiseException off, an address that is no enumeration gives None here and is
            // simply left out of the conversion.
            O list = commDriver().attr("_getTreeValueList")(tree, a, name, "raiseException"_a = false);
            if (!list.is_none() && kx::truthy(list)) lists.append(py::make_tuple(a, list));
        }
    }
    py::dict values = self.attr("_getTlgMulti")(adrs, stat, auth, "base"_a = base, "strip"_a = strip);
    std::string stripText = (!strip.is_none() && kx::truthy(strip)) ? kx::toStr(strip) : std::string();
    for (py::handle pair : lists) {
        std::string key = kx::toStr(pair[py::int_(0)]);
        // Rebuilds the name under which the result is filed: first the 8 characters of "/getdata"
        // go, then the strip prefix. With strip "/a/", the address "/a/b/getdata" becomes "b".
        if (endsWith(key, "/getdata")) key.resize(key.size() - 8);
        if (!stripText.empty() && key.rfind(stripText, 0) == 0) key.erase(0, stripText.size());
        py::str k(key);
        // An item that the master named otherwise stays as it was read.
        if (!values.contains(k)) continue;
        py::dict list = pair[py::int_(1)];
        O value = values[k];
        // A number without an entry in the value list becomes None, so the caller cannot tell it
        // from a missing value unless it reads with `raw`.
        values[k] = list.contains(value) ? O(list[value]) : py::none();
    }
    return values;
}

// Reads one address in one of two ways: a structure is spread into all the values below it and
// returns a dict, while anything else is a single getdata request whose enumeration number is
// turned into text.
O getTlgTreeValue(O self, O name, O adr, O stat, O auth, O cid, O raw, O check) {
    bool isRaw = kx::truthy(raw);
    // A raw read without `check` skips the tree altogether. Then the type stays None, so even the
    // address of a structure is read as a single value. Without `raw`, `check` makes no difference
    // because the tree is needed for the texts.
    bool doCheck = !isRaw || kx::truthy(check);
    O tree = py::none(), values = py::none(), type = py::none();
    if (doCheck) {
        tree = self.attr("_getTree")();
        py::tuple info = commDriver().attr("_getTreeValueInfo")(tree, adr, name, "raiseException"_a = false);
        values = info[0];
        type = info[1];
    }
    std::string a = kx::toStr(adr);
    if (type.equal(py::str("structure"))) {
        O adrs = commDriver().attr("_getServices")(tree, adr, "getdata", "", name);
        // The prefix needs a slash at both ends to match the listed addresses and leave names
        // relative to the structure: for "a/b" it is "/a/b/", and "/a/b/c/getdata" is returned
        // under "c".
        std::string prefix = a;
        if (prefix.empty() || prefix[0] != '/') prefix = "/" + prefix;
        if (prefix.back() != '/') prefix += "/";
        return self.attr("_getTlgMultiTreeValues")(name, adrs, stat, "strip"_a = prefix, "raw"_a = raw);
    }
    // Callers may give the address with or without the service name.
    if (!endsWith(a, "/getdata")) a += "/getdata";
    O value = self.attr("_getTlgValue")(py::str(a), stat, py::none(), auth, cid);
    if (!isRaw && !values.is_none() && kx::truthy(values)) {
        py::dict list = values;
        value = list.contains(value) ? O(list[value]) : py::none();
    }
    return value;
}

// Writes one value, accepting the text of an enumeration in place of its number. The tree is
// always consulted, so an address that is not in it fails before the write is sent.
O setTlgTreeValue(O self, O name, O adr, O stat, O value, O auth, O cid) {
    py::tuple info = commDriver().attr("_getTreeValueInfo")(self.attr("_getTree")(), adr, name, "raiseException"_a = false);
    O values = info[0], type = info[1], valuation = info[2];
    bool hasList = !values.is_none() && kx::truthy(values);
    // The text "?" is a question and not a value: the permitted values or the type are printed,
    // nothing is written and None is returned. A real value "?" therefore cannot be set through
    // this method.
    if (PyUnicode_Check(value.ptr()) && kx::toStr(value) == "?") {
        if (hasList) {
            print(kx::toStr(name));
            for (auto [number, text] : py::reinterpret_borrow<py::dict>(values))
                print("  value " + kx::toStr(number) + " : " + kx::toStr(text));
        } else {
            std::string part;
            // The limits are printed in brackets behind the type, for example " (min: 0, max: 10)"
            // for a valuation with these two entries.
            if (!valuation.is_none() && kx::truthy(valuation)) {
                std::string items;
                for (auto [k, v] : py::reinterpret_borrow<py::dict>(valuation)) {
                    if (!items.empty()) items += ", ";
                    items += kx::toStr(k) + ": " + kx::toStr(v);
                }
                part = " (" + items + ")";
            }
            print(kx::toStr(name) + ": " + kx::toStr(type) + part);
        }
        return py::none();
    }
    // Values of other types go to the write as they were given.
    if (hasList) value = moduleAttr("IoddBaseDriver").attr("_getSetValue")(values, value);
    return self.attr("_setTlgValue")(adr, stat, value, auth, cid);
}

// ---- timers and SMOB ---------------------------------------------------------------------

O getTimerInterval(O self, O idx, O stat, O auth, O cid) {
    return self.attr("_getTlgData")(masterClass().attr("_getTimerIntervalAdr")(idx), stat, py::none(), auth, cid);
}

O setTimerInterval(O self, O idx, O intervalMs, O stat, O auth, O cid) {
    self.attr("_setTlgValue")(masterClass().attr("_getTimerIntervalAdr")(idx), stat, intervalMs, auth, cid);
    return py::none();
}

O getTimerSubscriptionInfo(O self, O idx, O callbackAddr, O stat, O auth, O cid) {
    requireCallbacks(self);
    O base = masterClass().attr("_getTimerCounterAdr")(idx);
    // The subscription is identified by the counter address together with the callback, so the
    // three timer methods build both in the same way; a change in one of them must be made in the
    // others too.
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    return commDriver().attr("_getSubscriptionInfo")(self.attr("_commAddr"), self.attr("_sendRcv"), base, stat, callback,
                                                     auth, cid);
}

O subscribeTimer(O self, O idx, O callbackAddr, O adrs, O stat, O auth, O cid) {
    requireCallbacks(self);
    O base = masterClass().attr("_getTimerCounterAdr")(idx);
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    logDebug("ifm (" + kx::toStr(self.attr("address")) + "): subscribe to timer[" + kx::toStr(idx) + "] at " +
             kx::toStr(callback));
    commDriver().attr("_subscribe")(self.attr("_commAddr"), self.attr("_sendRcv"), base, stat, callback, adrs, auth, cid);
    return py::none();
}

O unsubscribeTimer(O self, O idx, O callbackAddr, O stat, O auth, O cid, O check) {
    requireCallbacks(self);
    // With `check` the master is asked first, and the request is dropped only if the answer says
    // outright that there is no subscription. An empty answer, one that is not a dict or one
    // without the "subscription" key still leads to the unsubscribe request.
    if (kx::truthy(check)) {
        O info = self.attr("_getTimerSubscriptionInfo")(idx, callbackAddr, stat, auth, cid);
        if (!info.is_none() && kx::truthy(info) && PyDict_Check(info.ptr())) {
            py::dict d = info;
            if (d.contains("subscription") && O(d["subscription"]).equal(py::bool_(false))) return py::none();
        }
    }
    O base = masterClass().attr("_getTimerCounterAdr")(idx);
    O callback = self.attr("_getSubscriptionCallback")(callbackAddr);
    logDebug("ifm (" + kx::toStr(self.attr("address")) + "): unsubscribe from timer[" + kx::toStr(idx) + "] at " +
             kx::toStr(callback));
    commDriver().attr("_unsubscribe")(self.attr("_commAddr"), self.attr("_sendRcv"), base, stat, callback, auth, cid);
    return py::none();
}

O setSmobAddr(O self, O callbackAddr, O stat, O auth, O cid) {
    std::string base = kx::toStr(masterClass().attr("_getSmobAdr")());
    // The address comes from the caller but the port is always this driver's `_netport`. These are
    // two separate requests, so if the second fails the new ip is already set.
    self.attr("_setTlgValue")(py::str(base + "ip"), stat, callbackAddr, auth, cid);
    self.attr("_setTlgValue")(py::str(base + "port"), stat, self.attr("_netport"), auth, cid);
    return py::none();
}

O setSmobInterval(O self, O intervalMs, O stat, O auth, O cid) {
    std::string base = kx::toStr(masterClass().attr("_getSmobAdr")());
    self.attr("_setTlgValue")(py::str(base + "interval"), stat, intervalMs, auth, cid);
    return py::none();
}

O setSmobSendData(O self, O port, O value, O stat, O auth, O cid) {
    // Unlike the address and the interval, which are set once for the master, this switch lies
    // below the port's own address.
    std::string base = kx::toStr(masterClass().attr("_getPortAdr")(port));
    self.attr("_setTlgValue")(py::str(base + "senddatatosmob"), stat, value, auth, cid);
    return py::none();
}

// Switching on and off goes through `_setSmobSendData` on the object with 1 or 0, so both share
// one address and one way of writing.
O enableSmobPort(O self, O port, O stat, O auth, O cid) { return self.attr("_setSmobSendData")(port, 1, stat, auth, cid); }
O disableSmobPort(O self, O port, O stat, O auth, O cid) {
    return self.attr("_setSmobSendData")(port, 0, stat, auth, cid);
}

// ---- streaming -----------------------------------------------------------------------------

O getStreamingSpec(O self) {
    bool isWin = kx::toStr(kx::hostModule("platform").attr("system")()) == "Windows";
    long long minDtTimedMs, minDtMs;
    O ipMaster = moduleAttr("IfmIpMasterDriver");
    // Only the network master can have a hardware stream; other masters are left with timed
    // reading.
    if (PyObject_IsInstance(self.ptr(), ipMaster.ptr()) == 1) {
        minDtTimedMs = isWin ? 50 : 10;
        O base = self.attr("baseDrv");
        // The timers are asked about first, so with both sources enabled the limit is 50 ms and
        // not the 500 ms of SMOB.
        if (kx::truthy(base.attr("_timersEnabled"))) minDtMs = 50;
        else if (kx::truthy(base.attr("_smobEnabled"))) minDtMs = 500;
        else minDtMs = kNoHardwareStream;
    } else {
        minDtTimedMs = isWin ? 50 : 1;
        minDtMs = kNoHardwareStream;
    }
    // The order matters to streamProcessDataStartCmd, which picks the values by position: the
    // hardware minimum first, the timed minimum last.
    return py::make_tuple(minDtMs, 1, kNoHardwareStream, minDtTimedMs);
}

O streamProcessDataStartCmd(O self, O, O sampleTimeMs, O timedSampling) {
    py::tuple spec = kx::unpack(self.attr("getStreamingSpec")(), 4);
    // The first two limits are passed in swapped order, spec[1] before spec[0], as
    // `_checkStreamSetup` takes them; keep this in step with the tuple from getStreamingSpec.
    py::tuple setup = kx::unpack(
        self.attr("_checkStreamSetup")(sampleTimeMs, spec[1], spec[0], spec[2], spec[3], timedSampling), 3);
    // A true third element selects timed sampling. The -1 stands where a hardware stream would
    // have its own value, and the second item is the product of the first two setup values.
    // Without timed sampling the call ends in NotImplementedYet.
    if (kx::truthy(setup[2])) return py::make_tuple(-1, setup[0] * setup[1]);
    kx::raiseTarvosk("NotImplementedYet", "ifm USB: HW streaming not implemented");
}

O parseStreamProcessDataCmd(O, O, O) { kx::raiseTarvosk("NotImplementedYet"); }
O streamProcessDataStopCmd(O) { kx::raiseTarvosk("NotImplementedYet"); }

// ---- description ---------------------------------------------------------------------------

O repr(O self) {
    // Sampled once at the start. While another call holds the thread lock the master is not asked
    // for its info, so printing then shows only what is already kept.
    bool locked = kx::truthy(self.attr("_threadLock").attr("locked")());
    py::dict out;
    if (!kx::truthy(self.attr("isValid")())) {
        out["IoddMasterDriver"] = "invalid";
    } else {
        O info = py::getattr(self, "_masterInfo", py::none());
        if (!locked && (info.is_none() || !kx::truthy(info))) {
            O got = self.attr("getMasterInfo")();
            // Keep what was read, so that printing the master does not ask it every time.
            O now = py::getattr(self, "_masterInfo", py::none());
            // getMasterInfo may have filled the attribute itself, so it is read again and set only
            // if it is still empty.
            if ((now.is_none() || !kx::truthy(now)) && !got.is_none()) self.attr("_masterInfo") = got;
        }
        O modes = py::getattr(self, "_portModes", py::none());
        if (!modes.is_none() && kx::truthy(modes)) {
            py::list texts;
            // The modes are turned into texts because the JSON writer below accepts only plain
            // types.
            for (py::handle m : modes) texts.append(py::str(m));
            modes = texts;
        }
        O undef = kx::tarvosk().attr("undefIfNone");
        py::dict data;
        data["address"] = self.attr("address");
        data["driverInfo"] = undef(self.attr("getDriverInfo")());
        data["masterInfo"] = undef(py::getattr(self, "_masterInfo", py::none()));
        data["portInfo"] = undef(modes);
        data["connected"] = self.attr("connected")();
        out["IoddMasterDriver"] = data;
    }
    return kx::hostModule("json").attr("dumps")(out, "indent"_a = 4, "ensure_ascii"_a = false);
}

}  // namespace corvane::ifm::master

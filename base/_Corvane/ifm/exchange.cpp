// ifm JSON requests: one request and its reply (IfmCommDriver._getTlg), the value reads
// and writes, the multi-address read and the data-change subscriptions built on it,
// and the reply-code texts of IfmIpBaseDriver.
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "_Corvane/ifm/request_text.hh"

#include <chrono>
#include <optional>
#include <vector>

using namespace pybind11::literals;

namespace corvane::ifm {

// Turns Python-level ifm calls into JSON request texts, sends them through a send function that
// the caller supplies, and unpacks the replies. Higher operations do not call the C++ functions
// below directly: they look up _getTlg, _getTlgData or _setTlgValue on the IfmCommDriver class, so
// what is placed on that class decides which code runs. Reads narrow the reply step by step, from
// whole reply to its data to its value, while failures leave as Python exceptions raised at the
// lowest step. A thread-local deadline, set by TakeBack, shortens the time-out of requests made on
// the same thread.
py::object commDriver() { return module().attr(KX_NAME("IfmCommDriver")); }
py::object ipBaseDriver() { return module().attr(KX_NAME("IfmIpBaseDriver")); }
py::object time() { return loadedModule(KX_NAME("time")).attr(KX_NAME("time"))(); }

py::object loadedModule(py::handle name) {
    PyObject *loaded = PyImport_GetModule(name.ptr());
    // PyImport_GetModule hands out a new reference, so it is stolen here; borrowing it would leak
    // one reference per call.
    if (loaded) return py::reinterpret_steal<py::object>(loaded);
    // Null without a pending error only means that the module is not loaded yet. A real lookup
    // error has to leave before the import runs with it still set.
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(PyUnicode_AsUTF8(name.ptr()));
}

namespace {

std::string utf8(py::handle text) { return py::reinterpret_borrow<py::str>(text).cast<std::string>(); }

// A credential element: text as UTF-8, a byte string as it is.
std::string credential(py::handle item) {
    if (PyUnicode_Check(item.ptr())) return utf8(item);
    if (PyBytes_Check(item.ptr())) return py::reinterpret_borrow<py::bytes>(item).cast<std::string>();
    throw py::type_error("ifm: credentials must be texts or byte strings");
}

std::int64_t requestId(py::handle cid) {
    // Python's bool is a subclass of int, so True would otherwise pass as the id 1.
    if (!PyLong_Check(cid.ptr()) || PyBool_Check(cid.ptr())) throw py::type_error("ifm: cid must be an integer");
    return kx::toInt<std::int64_t>(cid);
}

std::optional<std::string> durationText(py::handle duration) {
    // Only None counts as no duration; a duration of 0 is still turned into text.
    if (duration.is_none()) return std::nullopt;
    return kx::toStr(duration);
}

// None and the False object both mean that no statistics are wanted. The test is by identity, so a
// plain 0 would count as given.
bool given(py::handle stat) { return !stat.is_none() && stat.ptr() != Py_False; }

}  // namespace

// Text comes back as a quoted JSON string whatever asStr says. For the other types asStr wraps the
// finished JSON text in a string once more: 5 gives 5 without it and "5" with it.
std::string valueJson(py::handle value, bool asStr) {
    std::string text;
    if (PyUnicode_Check(value.ptr())) return ::ifm::jsonString(utf8(value));
    // This test has to come before the integer one: a bool also passes PyLong_Check and would be
    // written in Python's spelling, True instead of true.
    if (PyBool_Check(value.ptr())) {
        text = value.ptr() == Py_True ? "true" : "false";
    } else if (PyLong_Check(value.ptr())) {
        text = kx::toStr(value);
    } else if (PyFloat_Check(value.ptr())) {
        text = py::repr(value).cast<std::string>();
    } else if (value.is_none()) {
        text = "null";
    } else {
        text = loadedModule(KX_NAME("json")).attr(KX_NAME("dumps"))(value, "separators"_a = py::make_tuple(",", ":")).cast<std::string>();
    }
    return asStr ? ::ifm::jsonString(text) : text;
}

// ---- reply codes ---------------------------------------------------------------------

py::dict replyCodes() {
    // Each entry is a pair: getCodeText and getError read element 0, getErrorDescription reads
    // element 1.
    py::dict codes;
    auto add = [&codes](int code, const char *shortText, const char *description) {
        codes[py::int_(code)] = py::make_tuple(shortText, description);
    };
    add(200, "OK", "Request successfully processed");
    add(230, "OK but needs reboot", "Request successfully processed; IO-Link master must be restarted");
    add(231, "OK but block request not finished",
        "Request successfully processed; blockwise request, but not yet finished");
    add(232, "Data has been accepted, but internally modified",
        "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)");
    add(233,
        "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 second "
        "before reloading device.",
        "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at least 1 second");
    add(400, "Bad request", "Invalid request");
    add(401, "Unauthorized", "Non authorised request");
    add(403, "Forbidden", "Forbidden request");
    add(404, "Service not found", "Service not found");
    add(500, "Internal Server Error", "Internal fault");
    add(503, "Service Unavailable",
        "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link device at IO-Link "
        "port)");
    add(530, "The requested data is invalid", "Invalid process data");
    add(531, "IO-Link error", "Error in IO-Link Master / device");
    add(532, "PLC connected Error",
        "Error while setting data, because IO-Link master is still connected to fieldbus PLC");
    return codes;
}

namespace {
py::object codeEntry(py::handle code) {
    // The table is read from the class at each call, not from replyCodes, so entries changed on
    // the class take effect. An unknown code gives None, which the callers turn into a text of
    // their own.
    py::dict codes = ipBaseDriver().attr(KX_NAME("_codes"));
    if (!codes.contains(code)) return py::none();
    return codes[code];
}
}  // namespace

// For 404 this gives "Service not found (404)", for an unlisted 999 it gives "code 999".
py::object getCodeText(py::object code) {
    py::object entry = codeEntry(code);
    if (entry.is_none()) return py::str("code " + kx::toStr(code));
    return py::str(kx::toStr(entry[py::int_(0)]) + " (" + kx::toStr(code) + ")");
}

py::object getError(py::object code) {
    py::object entry = codeEntry(code);
    if (entry.is_none()) return py::str("code " + kx::toStr(code));
    return entry[py::int_(0)];
}

// Unlike getError there is no fallback text: a code that is not in the table raises KeyError.
py::object getErrorDescription(py::object code) {
    py::dict codes = ipBaseDriver().attr(KX_NAME("_codes"));
    return codes[code][py::int_(1)];
}

// ---- the take-back's deadline ---------------------------------------------------------

namespace {

thread_local double takeBackUntil = 0.0;  // the calling thread's take-back deadline (0: none)

double steadyNow() {
    // A steady clock keeps the deadline in place when the system time is set; time() above follows
    // the wall clock and would not.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TakeBack::TakeBack() : outer_(takeBackUntil) {
    double until = steadyNow() + kWait;
    // A nested take-back may only shorten the wait. With an outer deadline at 10.10, one begun at
    // 10.00 would reach 10.25, so 10.10 stays in force.
    if (outer_ == 0.0 || until < outer_) takeBackUntil = until;
}

// Puts back the deadline found at construction, so take-backs have to end in reverse order of
// their begin and on the thread that began them, as local objects do.
TakeBack::~TakeBack() { takeBackUntil = outer_; }

std::optional<double> TakeBack::left() {
    if (takeBackUntil == 0.0) return std::nullopt;
    // The result goes negative once the deadline has passed; callers must not take it for a usable
    // time-out unchecked.
    return takeBackUntil - steadyNow();
}

py::object requestTimeout(py::object timeout, py::handle address) {
    std::optional<double> bound = TakeBack::left();
    if (!bound) return timeout;
    double left = *bound;
    // This also catches a negative rest, so an expired take-back never yields a time-out.
    if (left < TakeBack::kLeast)
        kx::raiseTarvosk("DriverException", "ifm " + kx::toStr(address) + ": no time left to tell the master");
    // With 0.2 s left, a time-out of 0.1 stays, while 1.0 becomes 0.2. None and 0 also become 0.2,
    // since they stand for the driver's own time-out, which could outlast the deadline.
    if (!timeout.is_none() && kx::truthy(timeout) && kx::toFloat(timeout) < left) return timeout;
    return py::float_(left);
}

// ---- the exchange ----------------------------------------------------------------------

py::object getTlg(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                  py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout) {
    // Taken before the text is built, so the duration noted below covers building, sending,
    // waiting and parsing.
    py::object t0 = time();
    std::optional<std::string> dataPart;
    // An empty dict or empty text counts as no data at all.
    if (!data.is_none() && kx::truthy(data)) {
        if (PyDict_Check(data.ptr())) {
            dataPart = loadedModule(KX_NAME("json"))
                           .attr(KX_NAME("dumps"))(data, "separators"_a = py::make_tuple(",", ":"))
                           .cast<std::string>();
        } else {
            // Anything but a dict is taken as the ready-written inside of a JSON object and only
            // gets its braces here: "newvalue":5 becomes {"newvalue":5}. setTlgValue, the
            // subscription calls and the multi-read hand over their data this way.
            dataPart = "{" + kx::toStr(data) + "}";
        }
    }
    std::optional<::ifm::Credentials> credentials;
    if (!auth.is_none() && kx::truthy(auth)) {
        py::object user = auth[py::int_(0)];
        py::object password = auth[py::int_(1)];
        credentials = ::ifm::Credentials{credential(user), credential(password)};
    }
    std::string text = ::ifm::requestText(requestId(cid), kx::toStr(adr), dataPart, credentials);
    // The time-out is worked out only now, so time spent on building the text already counts
    // against a take-back. If too little is left, requestTimeout raises and nothing is sent.
    py::object replyText = sendRcvFnc(address, py::str(text), stat, auth, noLock, requestTimeout(timeout, address));
    py::object reply = loadedModule(KX_NAME("json")).attr(KX_NAME("loads"))(replyText);
    // Reached only when a reply arrived and parsed. Replies with an error code are counted too, as
    // the code is checked afterwards.
    if (given(stat)) stat.attr(KX_NAME("receiveDuration")).attr(KX_NAME("add"))(time() - t0);
    py::object code = reply["code"];
    // A reply of 230 is a success without a reply dict: the caller gets the code's text instead.
    // Callers tell the two apart by type, so this has to stay a str.
    if (code.equal(py::int_(230))) return ipBaseDriver().attr(KX_NAME("_getCodeText"))(code);
    // Every code but 200 and 230 raises, 231 to 233 included. A caller that tolerates one has to
    // catch the RequestException and look at its code.
    if (!code.equal(py::int_(200))) {
        // An error number in the reply is more specific than the reply code, so it wins and raises
        // IOLinkException, with iodd passed along.
        py::object error = reply.attr(KX_NAME("get"))("error");
        if (!error.is_none() && kx::truthy(error)) {
            // The same as Python's int(error, 16): the text "8011" becomes 32785.
            py::object number = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type)(error, 16);
            kx::raiseTarvosk("IOLinkException", number, iodd);
        }
        std::string message =
            "Request failed for " + kx::toStr(address) + ": " + kx::toStr(ipBaseDriver().attr(KX_NAME("_getCodeText"))(code));
        kx::raiseTarvosk("RequestException", message, code);
    }
    return reply;
}

py::object getTlgData(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                      py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout) {
    py::object reply =
        commDriver().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
    if (PyUnicode_Check(reply.ptr())) {
        // A read answered with 230 carries no data to hand out: a failed read.
        kx::raiseTarvosk("RequestException", "Request failed for " + kx::toStr(address) + ": " + kx::toStr(reply),
                         py::int_(230));
    }
    return reply["data"];
}

py::object getTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                       py::object auth, py::object cid, py::object iodd, py::object noLock, py::object timeout) {
    py::object got =
        commDriver().attr(KX_NAME("_getTlgData"))(address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout);
    return got["value"];
}

py::object setTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object value,
                       py::object auth, py::object cid, py::object duration, py::object iodd, py::object noLock,
                       py::object asStr) {
    std::string target = kx::toStr(adr);
    const std::string suffix = "/setdata";
    // The length is compared first because the subtraction is unsigned and would wrap for an
    // address shorter than the suffix. An address that already ends in /setdata is left as it is.
    if (target.size() < suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
        target += suffix;
    std::string text = ::ifm::newValueData(valueJson(value, kx::truthy(asStr)), durationText(duration));
    py::object result =
        commDriver().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, py::str(target), stat, py::str(text), auth, cid, iodd, noLock);
    // None means a plain success. The text of a 230 reply is passed on, so the caller can see that
    // a reboot is needed.
    if (PyDict_Check(result.ptr())) return py::none();
    return result;
}

py::object setTlgValueStr(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                          py::object value, py::object auth, py::object cid, py::object duration, py::object iodd,
                          py::object noLock) {
    // The final true is asStr: a number such as 5 is sent as the JSON string "5".
    return commDriver().attr(KX_NAME("_setTlgValue"))(address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock,
                                             true);
}

// ---- multi-address read ----------------------------------------------------------------

py::object getTlgMulti(py::object address, py::object sendRcvFnc, py::object adrs, py::object stat, py::object auth,
                       py::object cid, py::object base, py::object strip, py::object iodd, py::object noLock) {
    std::string prefix = base.is_none() ? std::string() : kx::toStr(base);
    // Without a strip of its own, the base is cut off again, so the result has keys relative to
    // the base. Passing an empty strip keeps the full addresses as keys.
    if (!prefix.empty() && strip.is_none()) strip = base;
    std::string stripText = strip.is_none() ? std::string() : kx::toStr(strip);
    std::vector<std::string> list;
    const std::string suffix = "/getdata";
    for (py::handle item : adrs) {
        if (!PyUnicode_Check(item.ptr())) throw py::type_error("ifm: data addresses must be texts");
        std::string a = utf8(item);
        // The multi-read takes bare data addresses: "/mode/getdata" is requested as "/mode",
        // behind the base if there is one. The result key then lacks the suffix too.
        if (a.size() >= suffix.size() && a.compare(a.size() - suffix.size(), suffix.size(), suffix) == 0)
            a.resize(a.size() - suffix.size());
        list.push_back(prefix + a);
    }
    py::object data = commDriver().attr(KX_NAME("_getTlgData"))(address, sendRcvFnc, "/getdatamulti", stat,
                                                       py::str(::ifm::multiReadData(list)), auth, cid, iodd, noLock);
    py::dict result;
    for (auto [keyObj, item] : py::reinterpret_borrow<py::dict>(data)) {
        std::string key = kx::toStr(keyObj);
        // The leading slash is added before the prefix is compared; otherwise a key sent without
        // it would not match a strip text that begins with one.
        if (key.empty() || key[0] != '/') key = "/" + key;
        py::object code = item[py::str("code")];
        if (!stripText.empty() && key.rfind(stripText, 0) == 0) key = key.substr(stripText.size());
        // Each address has a code of its own besides the reply's code, which getTlg has already
        // checked. One failed address fails the whole read, and the values gathered so far are
        // dropped.
        if (!code.equal(py::int_(200))) {
            kx::raiseTarvosk("DriverException",
                             "Failed to read " + key + ": " + kx::toStr(ipBaseDriver().attr(KX_NAME("_getError"))(code)));
        }
        result[py::str(key)] = item[py::str("data")];
    }
    return result;
}

// ---- subscriptions -------------------------------------------------------------------

py::object subscribe(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object callback,
                     py::object datatosend, py::object auth, py::object cid, py::object duration) {
    std::string target = kx::toStr(adr) + "/datachanged/subscribe";
    std::vector<std::string> entries;
    // Only a real list is taken as several entries; any other container, a tuple for instance,
    // ends in the TypeError below.
    if (PyList_Check(datatosend.ptr())) {
        for (py::handle item : datatosend) {
            if (!PyUnicode_Check(item.ptr())) throw py::type_error("ifm: datatosend entries must be texts");
            entries.push_back(utf8(item));
        }
    } else {
        if (!PyUnicode_Check(datatosend.ptr())) throw py::type_error("ifm: datatosend entries must be texts");
        entries.push_back(utf8(datatosend));
    }
    // A lone empty text means no entries, whether it came as a plain text or as a list of one.
    if (entries.size() == 1 && entries[0].empty()) entries.clear();
    std::string text = ::ifm::subscribeData(kx::toStr(callback), entries, durationText(duration));
    // The reply is not looked at: a 230 counts as success here, and other failures have already
    // raised in _getTlg.
    commDriver().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, py::str(target), stat, py::str(text), auth, cid);
    return py::none();
}

py::object unsubscribe(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                       py::object callback, py::object auth, py::object cid) {
    std::string target = kx::toStr(adr) + "/datachanged/unsubscribe";
    // The callback passes through the same text conversion as in subscribe, so the same object
    // names the same callback in both requests.
    commDriver().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, py::str(target), stat,
                                 py::str(::ifm::callbackData(kx::toStr(callback))), auth, cid);
    return py::none();
}

py::object getSubscriptionInfo(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                               py::object callback, py::object auth, py::object cid) {
    std::string target = kx::toStr(adr) + "/datachanged/getsubscriptioninfo";
    // Going through _getTlgData gives the data part alone and makes a 230 reply an exception,
    // unlike in subscribe and unsubscribe.
    return commDriver().attr(KX_NAME("_getTlgData"))(address, sendRcvFnc, py::str(target), stat,
                                            py::str(::ifm::callbackData(kx::toStr(callback))), auth, cid);
}

// Both arguments are ignored; there is nothing to do here and the answer is None.
py::object checkUpdateEvents(py::object, py::object) { return py::none(); }

bool portStatusActive(py::object self) {
    py::object v = self.attr(KX_NAME("value"));
    // Compared with Python equality, so an enum member works as long as its value equals 1 or 2;
    // every other value counts as not active.
    return v.equal(py::int_(1)) || v.equal(py::int_(2));
}

}  // namespace corvane::ifm

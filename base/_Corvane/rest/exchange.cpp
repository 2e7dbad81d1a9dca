// The REST request step: encode, send through the caller's transport, time, decode and
// turn REST error objects into exceptions; the OpenAPI description and its error codes;
// the master information of a REST gateway.
#include "_Corvane/rest/json_codes.hh"
#include "common/number.hpp"
#include "_Corvane/rest/rest.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// Looks the class up at each call, so the helpers reach each other through Python attributes and a
// replaced _getTlg takes effect everywhere.
py::object restComm() { return module().attr(KX_NAME("RestCommDriver")); }

// bytes and bytearray become the list of their byte values.
py::object bytesToList(py::object value) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) return kx::listCopy(value);
    return value;
}

// None means no body and text is taken as already encoded. Everything else becomes compact JSON
// without spaces; bytes 01 02 become [1,2].
py::object encodeBody(py::object data) {
    if (data.is_none() || isText(data)) return data;
    data = bytesToList(data);
    return module().attr(KX_NAME("json")).attr(KX_NAME("dumps"))(data, "separators"_a = py::make_tuple(",", ":"));
}

// The code travels in the exception besides the text, because getTlgWithNoneCode later compares it
// to recognise an expected failure.
[[noreturn]] void requestFailed(py::object address, const std::string &what, py::object code) {
    kx::raiseTarvosk("RequestException", py::str("Request failed for " + str(address) + ": " + what), code);
}

// In Python bool is a subclass of int, so True would pass a plain integer test and be taken for
// error code 1.
bool isWholeNumber(py::handle v) { return py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v); }

}  // namespace

py::object valueReply(py::object address, py::object reply) {
    // A read that comes back without content has no value to give: as a reply that is not JSON.
    if (reply.is_none()) requestFailed(address, "Invalid JSON data", py::int_(0));
    return reply;
}

// Runs for each new driver, but only the first successful load costs anything: after that
// _readJsonCodes returns at its first check.
void commInit(py::object /*self*/) { restComm().attr(KX_NAME("_readJsonCodes"))(); }

void checkUpdateEvents(py::object, py::object) {}

// Returns the decoded reply, or None when the transport delivers nothing. The duration is recorded
// before the error check, so error replies count as well, while a transport exception or invalid
// JSON leaves the statistics untouched.
py::object getTlg(py::object address, py::object sendRcvFnc, py::object adr, py::object stat, py::object data,
                  py::object auth, py::object iodd, py::object noLock, py::object timeout, py::object req) {
    double t0 = wallClock();
    py::object body = encodeBody(data);
    py::object ret = sendRcvFnc(address, adr, body, stat, auth, noLock, timeout, "req"_a = req);
    py::object reply = py::none();
    if (kx::truthy(ret)) {
        try {
            reply = module().attr(KX_NAME("json")).attr(KX_NAME("loads"))(ret);
        } catch (py::error_already_set &e) {
            // json.loads reports bad text as a ValueError subclass and a wrong input type as
            // TypeError. Other exceptions are not about the reply and pass through unchanged.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            requestFailed(address, "Invalid JSON data", py::int_(0));
        }
    }
    double dt = wallClock() - t0;
    if (!stat.is_none()) stat.attr(KX_NAME("receiveDuration")).attr(KX_NAME("add"))(dt);
    if (isMapping(reply)) {
        py::dict m = reply;
        PyObject *found = PyDict_GetItemWithError(m.ptr(), KX_NAME("code").ptr());  // borrowed
        // A null result means either a missing key or a failed lookup; only the pending Python
        // error tells them apart. The found pointer is borrowed, so the next line takes its own
        // reference.
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        py::object code = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
        // A missing code or a code of 0 is no error, and the mapping is returned to the caller as
        // it is.
        if (kx::truthy(code)) {
            py::object iolErr = m.contains("iolinkError") ? py::object(m["iolinkError"]) : py::object(py::none());
            if (kx::truthy(iolErr)) {
                // Guards against an iolinkError that is no mapping, such as plain text: without a
                // get method the error code stays None and the reply is reported as a failed
                // request.
                py::object errCode = py::getattr(iolErr, KX_NAME("get"), py::none()).is_none()
                                         ? py::object(py::none())
                                         : py::object(iolErr.attr(KX_NAME("get"))("code"));
                // An IO-Link error needs a whole-number code; otherwise the reply is reported
                // as a failed request.
                if (isWholeNumber(errCode)) {
                    py::object errMsg = iolErr.attr(KX_NAME("get"))("text");
                    // The reply's text is the message whatever its JSON type (a number given
                    // first would be taken for the error code).
                    if (kx::truthy(errMsg)) kx::raiseTarvosk("IOLinkException", py::str(errMsg), errCode);
                    kx::raiseTarvosk("IOLinkException", errCode, iodd);
                }
            }
            py::object text = m.contains("text") ? py::object(m["text"]) : py::object(py::none());
            // A reply with code 7 and text 'Busy' from host1 raises "Request failed for host1:
            // Busy (7)" and carries 7 as its code.
            requestFailed(address, str(text) + " (" + str(code) + ")", code);
        }
    }
    return reply;
}

// Does the same request as _getTlg but turns one expected failure into None, for resources where
// that code just means there is nothing to read.
py::object getTlgWithNoneCode(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                              py::object noneCode, py::object data, py::object auth, py::object iodd,
                              py::object noLock, py::object timeout) {
    try {
        return restComm().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, adr, stat, data, auth, iodd, noLock, timeout);
    } catch (py::error_already_set &e) {
        // Both tests must hold: the error is a RequestException and its code equals noneCode. A
        // bare throw passes on the original error, including an IOLinkException.
        if (!e.matches(kx::tarvosk().attr(KX_NAME("RequestException")))) throw;
        if (!py::object(e.value().attr(KX_NAME("code"))).equal(noneCode)) throw;
        return py::none();
    }
}

py::object setTlgValue(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                       py::object value, py::object auth, py::object iodd, py::object noLock, py::object) {
    // encodeBody converts bytes only at the top level, so they must become a list before being
    // wrapped: bytes 01 ff are sent as {"value":[1,255]}.
    py::dict body("value"_a = bytesToList(value));
    return restComm().attr(KX_NAME("_getTlg"))(address, sendRcvFnc, adr, stat, body, auth, iodd, noLock);
}

py::object setTlgValueStr(py::object address, py::object sendRcvFnc, py::object adr, py::object stat,
                          py::object value, py::object auth, py::object iodd, py::object noLock) {
    return restComm().attr(KX_NAME("_setTlgValue"))(address, sendRcvFnc, adr, stat, value, auth, iodd, noLock,
                                           "asStr"_a = true);
}

bool portStatusActive(py::object self) {
    // True for PREOPERATE (1) and OPERATE (2). NOT_CONNECTED (0) and COMM_ERROR (3) count as
    // inactive.
    int v = kx::toInt<int>(kx::pyInt(self));
    return v == 1 || v == 2;
}

// The OpenAPI description beside the loaded _Corvane module: the whole document into
// _tree, its error-message list into _jsonCodes (code text -> (message, remark)).
void readJsonCodes() {
    py::object cls = restComm();
    py::object codes = cls.attr(KX_NAME("_jsonCodes"));
    // A filled table means the document was loaded before, so the file is parsed once per process
    // rather than for every driver.
    if (kx::truthy(codes)) return;
    py::object os = module().attr(KX_NAME("os"));
    py::object dir = os.attr(KX_NAME("path")).attr(KX_NAME("dirname"))(os.attr(KX_NAME("path")).attr(KX_NAME("abspath"))(module().attr(KX_NAME("__file__"))));
    py::object path = os.attr(KX_NAME("path")).attr(KX_NAME("join"))(dir, "JSON_for_IO-Link.yaml");
    py::object doc;
    {
        py::object f = py::module_::import("builtins").attr(KX_NAME("open"))(path, "r");
        try {
            doc = module().attr(KX_NAME("yaml")).attr(KX_NAME("safe_load"))(f);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // Closes the file before the error goes on, doing by hand what a with statement does
            // in Python.
            f.attr(KX_NAME("close"))();
            throw;
        }
        f.attr(KX_NAME("close"))();
    }
    // Set before the description is checked. If that check raises, _tree is already available but
    // _jsonCodes stays empty, so the next call loads the file again.
    cls.attr(KX_NAME("_tree")) = doc;
    py::object descr = doc[py::str("info")][py::str("description")];
    if (!isText(descr)) throw py::type_error("the description of the REST API document is not text");
    // Fills the class's own dict in place, so holders of a reference see the codes too. If a code
    // occurs twice, the later entry wins.
    for (const JsonCode &c : scanJsonCodes(descr.cast<std::string>()))
        codes[py::str(c.code)] = py::make_tuple(py::str(c.message), py::str(c.remark));
}

// Identifies a master with two requests, first the gateway and then master 1, and merges both into
// one dict. Errors from either request go to the caller.
py::object getMasterInfo(py::object address, py::object /*options*/, py::object sendRcvFnc, py::object stat,
                         py::object noLock) {
    py::object tarvosk = module().attr(KX_NAME("Tarvosk"));
    py::dict info;
    info["Address"] = address;
    py::object comm = restComm();
    // Applies to the gateway request only, which finds out whether anything answers at this
    // address. The second request uses the default timeout.
    py::object timeout = module().attr(KX_NAME("RestIpBaseDriver")).attr(KX_NAME("_discoverTimeout"));
    py::object gw = comm.attr(KX_NAME("_getTlg"))(address, sendRcvFnc, gatewayAdr() + py::str("identification"), stat,
                                         "noLock"_a = noLock, "timeout"_a = timeout);
    // Other devices may answer HTTP with valid JSON as well, so both members are required before
    // the address is accepted as a REST master.
    if (!isMapping(gw) || !gw.contains("vendorName") || !gw.contains("macAddress"))
        kx::raiseTarvosk("DriverException", "Not a REST API master");
    py::object ms = comm.attr(KX_NAME("_getTlg"))(address, sendRcvFnc,
                                         masterAdr(py::int_(1), py::none()) + py::str("identification"), stat,
                                         "noLock"_a = noLock);
    // A master identification that is no mapping is no REST master either.
    if (!isMapping(ms)) kx::raiseTarvosk("DriverException", "Not a REST API master");
    py::object renamed = tarvosk.attr(KX_NAME("dictRenameCapitals"))(ms);
    // The two tuples are matched by position: 'Firmware Revision' becomes 'Firmware Version' and
    // 'Vendor Id' becomes 'Vendor ID'. The old names are those left by dictRenameCapitals, so this
    // step has to come second.
    renamed = tarvosk.attr(KX_NAME("dictRename"))(renamed, py::make_tuple("Firmware Revision", "Vendor Id"),
                                         py::make_tuple("Firmware Version", "Vendor ID"));
    for (auto kv : py::reinterpret_borrow<py::dict>(renamed)) info[kv.first] = kv.second;
    py::object gwr = tarvosk.attr(KX_NAME("dictRenameCapitals"))(gw);
    // Written after the merge, so the gateway's value wins over an entry of the same name from the
    // master. It relies on dictRenameCapitals turning macAddress into 'Mac Address'.
    info["Mac Address"] = gwr[py::str("Mac Address")];
    return info;
}

}  // namespace corvane::rest

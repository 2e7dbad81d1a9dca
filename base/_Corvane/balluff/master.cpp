// BalluffMasterDriver: construction with the command set chosen by the web-server
// version, driver and master information, and the web-page access of the driver and
// its command sets.
#include "_Corvane/balluff/balluff.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvane::balluff {
namespace {

// Connects a Balluff master: the constructor refuses an address that is already active, runs the
// TMG IP constructor, then picks the command set from the web version in `_masterInfo`.
// getMasterInfo stores that dictionary after merging the TMG information, the web-server
// information and values scraped from the log page. The page helpers join the driver's address
// with a path and go through `baseDrv`; the command sets use them too. They are called as
// attributes of the driver, so overrides in a subclass take effect. Failures found here are raised
// as DriverException through driverError.
py::object registry() { return moduleAttr("IoddBaseDriver").attr("commonDrivers"); }

// The web version as a number: its first three characters ("2.1.0" gives 2.1), or
// None when the information has none or it is not a number.
Obj webVersionOf(Obj info) {
    if (!kx::truthy(info)) return py::none();
    Obj text = info.attr("get")("Web Version");
    if (text.is_none()) return py::none();
    try {
        // "10.2.1" is cut to "10.", which float still accepts as 10.0.
        return py::module_::import("builtins").attr("float")(py::str(text)[py::slice(0, 3, 1)]);
    } catch (py::error_already_set &e) {
        // Only ValueError, float's answer to text that is no number, means that there is no
        // version; other errors reach the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

py::list linesOf(Obj body, Obj encoding, Obj errors) {
    // A response without a body object counts as a page with no lines, so searches in it report a
    // missing identifier.
    if (body.is_none()) return py::list();
    return body.attr("decode")(encoding, errors).attr("splitlines")();
}

}  // namespace

void driverError(const std::string &msg) { kx::raiseTarvosk("DriverException", msg); }

void init(Obj self, Obj baseDrv, Obj address, Obj options, Obj connect) {
    Obj addrText = py::none();
    if (kx::truthy(address)) {
        addrText = moduleAttr("IoddBaseDriver").attr("_targetToAddress")(address);
        // The check runs before anything is set on the driver or passed to the TMG constructor,
        // and it uses the normalised address, as the later registry calls do.
        if (kx::truthy(registry().attr("checkActiveMasterDriver")(addrText)))
            driverError("Master already active for " + kx::toStr(addrText));
    }
    // Pages are fetched through this base driver, so its HTTP side is set up before the inherited
    // constructor runs with it.
    baseDrv.attr("initHttp")();
    self.attr("_version") = "1.5.0";
    self.attr("_build") = "0005";
    self.attr("_datum") = "2021/10/13";
    self.attr("_FwMode") = py::none();
    for (const char *name : {"_strEventFlag", "_strEvent", "_strStatus", "_strApplTag", "_strVendorName"})
        self.attr(name) = py::none();
    moduleAttr("TmgIpMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
    // Without an address there is no master to ask for a version, so `webVersion` and `commands`
    // are not set here.
    if (addrText.is_none()) return;
    Obj version = webVersionOf(self.attr("_masterInfo"));
    if (version.is_none()) {
        // The driver cannot work without its command set: it leaves the registry again.
        try {
            if (kx::truthy(registry().attr("checkMasterDriver")(addrText)))
                registry().attr("removeMasterDriver")(addrText, true);
        } catch (abi::__forced_unwind &) {
            // A forced unwind is how glibc ends a thread; swallowing it in a catch-all would abort
            // the process, so it is passed on before the general handler. The same pair of
            // handlers guards the page reads in getMasterInfo.
            throw;
        } catch (...) {
            // A failure while leaving the registry is held back here, so that the caller gets the
            // web-version error below.
            kx::anyFailure();
        }
        driverError("Web version not found at " + kx::toStr(addrText));
    }
    self.attr("webVersion") = version;
    Obj cls = moduleAttr("BalluffMasterDriver");
    // 1.9 selects V1, while 2.0 and anything higher select V2.
    const char *set = kx::toFloat(version) < 2.0 ? "BalluffMasterCommandsV1" : "BalluffMasterCommandsV2";
    self.attr("commands") = cls.attr(set)(self);
}

py::dict getDriverInfo(Obj self) {
    py::dict info;
    info["name"] = self.attr("driverName")();
    info["version"] = self.attr("_version");
    info["build"] = self.attr("_build");
    info["date"] = self.attr("_datum");
    return info;
}

Obj getMasterInfo(Obj self) {
    Obj info = moduleAttr("TmgIpMasterDriver").attr("getMasterInfo")(self);
    Obj web = self.attr("getMasterWebServerInfo")();
    // The web-server values are merged last, so they replace TMG values under the same key.
    if (kx::truthy(web)) info.attr("update")(web);
    Obj find = self.attr("_findLineData");
    // The log-page values are optional. Each is stored as soon as it is found, so a later failure
    // keeps the earlier ones, and the information is still saved and returned.
    try {
        py::list lines = self.attr("_getHtml")("/log.htm");
        Obj version = py::none();
        try {
            version = find(lines, "Web Version", 1, ">", "</td>", 3);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();
            try {
                // When the page has no version cell, the version is put together from two texts:
                // the fixed part in the page's script and the revision in SvnRev.js. A base of
                // "2.1." and a revision of "345" would give "2.1.345".
                Obj baseText = find(lines, "function AddSvnRev()", 2, "rev.textContent = \"", "\"", 3);
                py::list rev = self.attr("_getHtml")("/js/SvnRev.js");
                version = baseText + find(rev, "SvnRevision=", 0, "\"", "\"", 3);
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                kx::anyFailure();
                version = py::none();
            }
        }
        // With None, a "Web Version" that the merged information already holds is left alone.
        if (!version.is_none()) info["Web Version"] = version;
        Obj label = py::getattr(self, "_strSysUptime", py::none());
        // The outer handler catches this error: uptime and flash space are then left out, while
        // the web version stored above remains.
        if (label.is_none()) driverError("uptime label unknown");
        Obj uptime = find(lines, label, 1, "RunTimeManip(", ")", 4);
        // The page gives milliseconds: 90500 becomes 90.5 seconds.
        info["System uptime secs"] = py::int_(uptime) / py::int_(1000);  // true division, as the host divides
        info["Free flash space"] = find(lines, "Free flash space:", 1, "<td>", "</td>", 3);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure();
    }
    self.attr("_masterInfo") = info;
    return info;
}

py::list getHtml(Obj self, Obj addr, Obj encoding, Obj errors) {
    Obj url = py::str(self.attr("address")) + addr;
    Obj r = self.attr("baseDrv").attr("getHttp")(url, py::dict());
    Obj data = r.attr("data");
    // A 200 reply without a body and without a length that says it is empty (its head may have
    // been cut off) is no page.
    if (Obj(r.attr("status")).equal(py::int_(200)) && py::len(data) == 0) {
        Obj headers = r.attr("headers");
        // A reply that declares Content-Length 0 passes this test and gives an empty list of
        // lines.
        if (headers.attr("get")("Content-Length").is_none() && headers.attr("get")("Transfer-Encoding").is_none())
            driverError("Page read failed for " + kx::toStr(url) + ": the reply has no body");
    }
    return linesOf(data, encoding, errors);
}

Obj postHtmlRaw(Obj self, Obj addr, Obj data, Obj auth) {
    // Text is sent as it stands, so "cnf=true" must already be in form syntax; as bytes it also
    // skips the mapping branch below.
    if (py::isinstance<py::str>(data)) data = data.attr("encode")("utf-8");
    py::dict headers;
    if (kx::truthy(auth)) {
        py::tuple pair = kx::unpack(auth, 2);
        // The pair becomes one "user:password" text, which make_headers encodes into a Basic
        // authorization header.
        Obj credentials = py::str("{}:{}").format(py::str(pair[0]), py::str(pair[1]));
        headers = moduleAttr("urllib3").attr("make_headers")("basic_auth"_a = credentials);
    }
    if (py::isinstance<py::dict>(data) || py::isinstance(data, py::module_::import("collections.abc").attr("Mapping")))
        data = moduleAttr("urlencode")(data).attr("encode")("utf-8");
    Obj url = py::str(self.attr("address")) + addr;
    return self.attr("baseDrv").attr("postHttp")(url, data, headers);
}

py::list postHtml(Obj self, Obj addr, Obj data, Obj auth) {
    // The status is not passed on, so callers that need it use `_postHtmlRaw`.
    Obj r = self.attr("_postHtmlRaw")(addr, data, auth);
    return linesOf(r.attr("data"), py::str("UTF-8"), py::str("strict"));
}

Obj getJson(Obj self, Obj addr) {
    Obj url = py::str(self.attr("address")) + addr;
    Obj r = self.attr("baseDrv").attr("getHttp")(url, py::dict());
    return moduleAttr("json").attr("loads")(r.attr("data").attr("decode")("utf-8"));
}

Obj findLineData(Obj lines, Obj name, Obj addLines, Obj prefix, Obj suffix, Obj maxLines) {
    Obj found = kx::tarvosk().attr("find_line_data")(lines, name, addLines, prefix, suffix, maxLines);
    // A miss becomes an exception, so callers can use the result without testing for None;
    // getMasterInfo relies on it to reach its fallback.
    if (found.is_none()) driverError("Identifier \"" + kx::toStr(name) + "\" not found");
    return found;
}

}  // namespace corvane::balluff

// IoddMasterDriver: the process-wide cache of the IO-Link vendor-ID table, read from the
// copy shipped with the package and the user copy (the newer wins), and the download of a
// newer table from the IO-Link community's server into the user copy.
#include "_CorvaneBase/core/core.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase::master_core {
namespace {

// Namespace of the publisher's document-information element.
constexpr const char *documentInfoNamespace = "http://www.io-link.com/IODD/2010/10";
// The vendor-ID table is a few hundred kilobytes; anything far larger is not one.
constexpr long long maxDownloadBytes = 8LL * 1024 * 1024;
// The loop in download() counts hops from 0 to this value inclusive, so up to four requests are
// sent: the first one and three redirects. A fourth redirect ends the download as a failure.
constexpr int maxRedirects = 3;

Obj os() { return module().attr("os"); }

// The part of the vendor URL after its last slash, so "a/b/table.xml" gives "table.xml". The
// shipped copy and the user copy share this name and differ just in their folder.
Obj fileName() { return masterClass().attr("_vendorUrl").attr("rsplit")("/", 1)[py::int_(-1)]; }

// The folder of the shipped copy: the folder above the module's own folder.
Obj moduleCopyFolder() {
    Obj path = os().attr("path");
    Obj here = path.attr("dirname")(path.attr("abspath")(module().attr("__file__")));
    return path.attr("join")(here, "..");
}

// Marked noreturn because callers rely on it to end their path: download() has no return statement
// after its last call.
[[noreturn]] void downloadFailed(const std::string &why) {
    kx::raiseTarvosk("VelmiraException", "Failed to download vendor ID table: " + why);
}

// Other 3xx codes, such as 304, are not listed and end in download() as a plain HTTP status
// failure.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of a 200 answer, at most maxDownloadBytes long.
py::bytes readBody(Obj resp) {
    // The declared length allows an early refusal before any body is read. It may be absent, so
    // the loop below counts the bytes that really arrive.
    Obj length = resp.attr("headers").attr("get")("Content-Length");
    if (!length.is_none()) {
        PyObject *n = PyNumber_Long(length.ptr());
        if (!n) throw py::error_already_set();
        // Compared as Python integers, so a header with a huge number cannot overflow a C++ type
        // on its way to the check.
        if (py::reinterpret_steal<py::int_>(n) > py::int_(maxDownloadBytes))
            downloadFailed("larger than " + std::to_string(maxDownloadBytes) + " bytes");
    }
    py::list chunks;
    long long total = 0;
    while (true) {
        py::bytes chunk = resp.attr("read")(65536);
        size_t n = py::len(chunk);
        if (n == 0) break;
        total += static_cast<long long>(n);
        // Checked before the chunk is appended, so the collected chunks never add up to more than
        // the limit.
        if (total > maxDownloadBytes) downloadFailed("larger than " + std::to_string(maxDownloadBytes) + " bytes");
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

// GET over HTTPS through the shared pool; redirects are followed only to HTTPS addresses.
py::bytes download(Obj url) {
    Obj pool = kx::tarvosk().attr("_http");
    Obj maxRetry = module().attr("urllib3").attr("exceptions").attr("MaxRetryError");
    for (int hop = 0; hop <= maxRedirects; ++hop) {
        // Checked at the start of each hop, so a redirect target passes the same test as the first
        // address. The address is lowered first because a URL scheme may be written in capitals.
        if (!truthy(url.attr("lower")().attr("startswith")("https://")))
            downloadFailed("only HTTPS addresses are accepted: " + kx::toStr(url));
        Obj resp;
        try {
            // With redirect off, urllib3 hands back the 3xx answer instead of following it, which
            // leaves the scheme check to this loop. Without preloading, the body stays unread
            // until readBody() takes it in under the size limit.
            resp = pool.attr("request")("GET", url, "redirect"_a = false, "preload_content"_a = false);
        } catch (py::error_already_set &e) {
            if (!e.matches(maxRetry)) throw;
            downloadFailed(kx::toStr(e.value()));
        }
        try {
            int status = kx::toInt<int>(resp.attr("status"));
            if (isRedirect(status)) {
                Obj location = resp.attr("headers").attr("get")("Location");
                if (location.is_none()) downloadFailed("redirect without a location");
                // A relative Location is resolved against the address just requested, while an
                // absolute one replaces it. The new address is checked and requested in the next
                // round.
                url = py::module_::import("urllib.parse").attr("urljoin")(url, location);
            } else if (status != 200) {
                downloadFailed("HTTP status " + std::to_string(status));
            } else {
                py::bytes body = readBody(resp);
                // The body has been read to its end here, so the connection can go back to the
                // pool without being closed.
                resp.attr("release_conn")();
                return body;
            }
        } catch (py::error_already_set &) {
            // The body may be partly read at this point. Closing first keeps a connection with
            // leftover bytes from being reused for another request.
            resp.attr("close")();
            resp.attr("release_conn")();
            throw;
        }
        // Reached after a redirect, whose own body is not read, hence the close before the
        // connection is given back.
        resp.attr("close")();
        resp.attr("release_conn")();
    }
    downloadFailed("more than " + std::to_string(maxRedirects) + " redirects");
}

// Takes any arguments because expat calls the two handlers with different argument counts. The
// exception raised here leaves through the parser's Parse call.
void refuseDeclaration(py::args) {
    kx::raiseTarvosk("VelmiraException",
                     "Vendor ID table refused: document type and entity declarations are not accepted");
}

// Refuses a document that declares a document type or entities before it is read. A
// document that is not well formed is left to the reader, which reports it.
void refuseDeclarations(const py::bytes &data) {
    Obj expat = py::module_::import("xml.parsers.expat");
    Obj parser = expat.attr("ParserCreate")();
    py::cpp_function refuse(&refuseDeclaration);
    parser.attr("StartDoctypeDeclHandler") = refuse;
    parser.attr("EntityDeclHandler") = refuse;
    try {
        // The final flag marks the data as complete, so a truncated document ends in ExpatError,
        // which is passed over below, while the refusal from a handler goes on to the caller.
        parser.attr("Parse")(data, true);
    } catch (py::error_already_set &e) {
        if (!e.matches(expat.attr("ExpatError"))) throw;
    }
}

// Ignores OSError, including a file that is already gone, so that a clean-up inside an error
// handler does not replace the error being reported.
void removeQuietly(Obj file) {
    try {
        os().attr("remove")(file);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

// An empty dict counts as "not loaded", so the next readVendorList() reads the files again.
void clearVendorList() {
    Obj cls = masterClass();
    cls.attr("_vendors") = py::dict();
    cls.attr("_vendorsVersion") = 0;
}

void readVendorList() {
    Obj cls = masterClass();
    if (truthy(cls.attr("_vendors"))) return;
    py::tuple shipped(cls.attr("_readVendorListEx")());
    py::tuple user(cls.attr("_readVendorListEx")("path"_a = cls.attr("_userDir")));
    // The comparison is strict: with shipped 12 and user 15 the user copy wins, with 12 and 12 the
    // shipped one stays. A missing file counts as version 0 and so loses to any positive version.
    py::tuple chosen = Obj(user[0]) > Obj(shipped[0]) ? user : shipped;
    cls.attr("_vendors") = chosen[1];
    cls.attr("_vendorsVersion") = chosen[0];
}

// Returns the version and a dict from vendor ID to name. A given file takes precedence over path,
// and with neither the shipped folder is searched.
py::tuple readVendorListEx(Obj file, Obj path) {
    Obj osPath = os().attr("path");
    if (!truthy(file)) {
        if (!truthy(path)) path = moduleCopyFolder();
        file = osPath.attr("join")(path, fileName());
        // Existence is tested just for a path built here; a file named by the caller goes straight
        // to the parser, whose error reports that it is missing.
        if (!truthy(osPath.attr("exists")(file))) return py::make_tuple(0, py::none());
    }
    Obj root = module().attr("ElementTree").attr("parse")(file).attr("getroot")();
    Obj ns = kx::tarvosk().attr("getRootNamespace")(root);
    std::string infoTag = std::string("{") + documentInfoNamespace + "}DocumentInfo";
    Obj info = root.attr("find")(infoTag);
    if (info.is_none()) {
        // Falls back to the first child element, accepted in any namespace as long as its tag ends
        // in DocumentInfo.
        info = root.attr("find")("*");
        if (!truthy(info.attr("tag").attr("endswith")("DocumentInfo")))
            kx::raiseTarvosk("VelmiraException", "Could not find DocumentInfo in Vendor ID file");
    }
    // Converted to an integer so that versions compare by value: as text, "9" would rank above
    // "10".
    py::int_ version(info.attr("attrib")["Version"]);
    py::dict vendors;
    Obj manufacturerTag = ns + py::str("Manufacturer");
    Obj namePath = ns + py::str("ManufacturerInfo/") + ns + py::str("ManufacturerName");
    for (py::handle manufacturer : root.attr("findall")(manufacturerTag)) {
        py::int_ id(manufacturer.attr("attrib")["ID"]);
        // If an ID occurs twice, the later entry replaces the earlier one.
        vendors[id] = manufacturer.attr("find")(namePath).attr("text");
    }
    return py::make_tuple(version, vendors);
}

// Removes the file alone; a table already held in memory stays until clearVendorList() empties it.
void deleteUserVendorList() {
    Obj osPath = os().attr("path");
    Obj file = osPath.attr("join")(masterClass().attr("_userDir"), fileName());
    if (truthy(osPath.attr("exists")(file))) os().attr("remove")(file);
}

// Answers whether the downloaded table is newer than the one in use. With checkOnly set, the
// answer is the same but nothing is installed.
bool updateVendorList(Obj checkOnly) {
    Obj cls = masterClass();
    Obj userDir = cls.attr("_userDir");
    if (!truthy(userDir))
        kx::raiseTarvosk("VelmiraException",
                         "No folder for the vendor ID table: set IoddMasterDriver._userDir before updating it");
    Obj name = fileName();
    py::bytes data = download(cls.attr("_vendorUrl"));
    refuseDeclarations(data);

    // A private file beside the user copy: created exclusively, then put in place by
    // one atomic rename, so that a reader always finds a whole table.
    py::tuple tmp(module().attr("tempfile").attr("mkstemp")("prefix"_a = py::str(".") + name + py::str("."),
                                                           "suffix"_a = ".download", "dir"_a = userDir));
    Obj tmpFile = tmp[1];
    bool installed = false;
    try {
        Obj f = os().attr("fdopen")(tmp[0], "wb");
        try {
            f.attr("write")(data);
        } catch (py::error_already_set &) {
            f.attr("close")();
            throw;
        }
        // Closed before the next step so that buffered data reaches the file before it is parsed,
        // and because Windows does not replace a file that is still open.
        f.attr("close")();
        // Parsing the temporary file also serves as the check of its content: a table that cannot
        // be read raises here, before the user copy is touched.
        Obj version = py::tuple(cls.attr("_readVendorListEx")(tmpFile))[0];
        // Loads the current table if none is cached, since the comparison below needs its version.
        cls.attr("_readVendorList")();
        bool newer = version > Obj(cls.attr("_vendorsVersion"));
        if (newer && !truthy(checkOnly)) {
            os().attr("replace")(tmpFile, os().attr("path").attr("join")(userDir, name));
            // After the rename the temporary name no longer exists, so a failure in the reload
            // below must not try to remove it.
            installed = true;
            // Without emptying the cache, readVendorList() would return at once and keep the old
            // table.
            cls.attr("_vendors") = py::dict();
            cls.attr("_readVendorList")();
        }
        if (!installed) removeQuietly(tmpFile);
        return newer;
    } catch (py::error_already_set &) {
        if (!installed) removeQuietly(tmpFile);
        throw;
    }
}

}  // namespace corvanebase::master_core

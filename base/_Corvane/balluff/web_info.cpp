// BalluffMasterDriver.getMasterWebServerInfo: the master's information pages by
// web-interface generation (2013, 2016, 2017).
#include "_Corvane/balluff/balluff.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

namespace corvane::balluff {
namespace {

// Each string does double duty: it is searched for as ">" + label + ":<" and becomes the key in
// the result, so a changed spelling changes both. Only "Order Code" gets another key.
const char *const kFields2013[] = {"Order Code",        "Module Description", "Module Location", "Firmware Revision",
                                   "Hardware Revision", "Device name",        "IP Address",      "Subnet Mask",
                                   "Gateway Address",   "MAC Address",        "Link Speed Port 1", "Link Speed Port 2"};
// Used for _FwMode 2016 and 2017 alike; those two differ only in the event labels and in where the
// product name comes from.
const char *const kFields2016[] = {"Order Code",      "Name",          "Location",          "Contact",
                                   "Firmware Revision", "Hardware Revision", "Station name",  "IP Address",
                                   "Subnet Mask",     "Gateway Address", "MAC Address",     "Link Speed Port 1",
                                   "Link Speed Port 2"};

struct Labels {
    const char *eventFlag, *event, *status, *applTag, *vendorName, *sysUptime;
};
constexpr Labels kLabels2017{"eventFlag", "event", "status", "applicationSpecificTag", "vendorName", "System uptime"};
constexpr Labels kLabelsOld{"EventFlag", "Event", "Status", "ApplTag", "VendorName", "System Uptime"};

// Finds the generation by probing and leaves it on the driver: _FwMode and the six _str* names are
// written as side effects. _FwMode is set early, so a later failed search leaves it changed while
// the _str* names keep their former values.
Obj webInfo(Obj self) {
    Obj find = self.attr("_findLineData");
    Obj root = self.attr("_getHtml")("/", "ascii", "ignore");
    Obj product;
    try {
        product = find(root, "var productName = ", 0, "\"", "\"");
    } catch (abi::__forced_unwind &) {
        // With glibc, thread cancellation unwinds as this exception, and swallowing it in catch
        // (...) aborts the process, so it has to be rethrown first.
        throw;
    } catch (...) {
        kx::anyFailure();
        product = py::str("");
    }
    try {
        // The value found is dropped; only whether the search throws counts. Success means 2016 or
        // later, failure 2013.
        find(root, ">Order Code:<", 1, ">", "</td>");
        self.attr("_FwMode") = 2016;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure();
        self.attr("_FwMode") = 2013;
    }
    Obj page = root;
    bool old = kx::toInt<int>(self.attr("_FwMode")) <= 2013;
    if (old) {
        page = self.attr("_getHtml")("/home.htm");
    } else if (!kx::truthy(product)) {
        // An empty product name at this point is the sign of 2017; _FwMode is raised only after
        // the script search has succeeded.
        Obj script = self.attr("_getHtml")("/js/BniData.js");
        product = find(script, "Bni.tmpProductName = ", 0, "\"", "\"");
        self.attr("_FwMode") = 2017;
    }
    py::dict result;
    result["Product Name"] = product;
    auto addRows = [&](const char *const *begin, const char *const *end) {
        for (auto it = begin; it != end; ++it) {
            std::string label = *it;
            Obj value = find(page, ">" + label + ":<", 1, ">", "</td>");
            result[py::str(label == "Order Code" ? "Product Code" : label)] = value;
        }
    };
    if (old) {
        addRows(std::begin(kFields2013), std::end(kFields2013));
    } else {
        addRows(std::begin(kFields2016), std::end(kFields2016));
    }
    result["PLC Connection"] = find(page, "id=\"plcConnection\"", 0, ">", "</td>");
    const Labels &l = kx::toInt<int>(self.attr("_FwMode")) >= 2017 ? kLabels2017 : kLabelsOld;
    self.attr("_strEventFlag") = l.eventFlag;
    self.attr("_strEvent") = l.event;
    self.attr("_strStatus") = l.status;
    self.attr("_strApplTag") = l.applTag;
    self.attr("_strVendorName") = l.vendorName;
    self.attr("_strSysUptime") = l.sysUptime;
    return std::move(result);
}

}  // namespace

Obj getMasterWebServerInfo(Obj self) {
    try {
        return webInfo(self);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        kx::anyFailure();
        // Callers get None for a failure at any step, never a partly filled dict.
        return py::none();
    }
}

}  // namespace corvane::balluff

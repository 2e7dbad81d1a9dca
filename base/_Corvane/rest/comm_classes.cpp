// REST: the class statements of the communication mixins and the base driver.
#include "_Corvane/rest/rest.hpp"

using namespace pybind11::literals;

namespace corvane {

void defineRestCommDriver(py::module_ &m) {
    // Each define function builds one Python class: attributes and methods are added to the
    // statement first, and create() is the last call.
    ClassStatement cls(m, "RestCommDriver", basesOf({}), "REST API communication driver.");
    cls.attr("FORMAT", py::str("?format=byteArray"));
    py::dict codes;
    // Keys the table by integer status and stores a (name, text) pair, so 404 gives ("Not found",
    // "The requested resource did not exist"). A second call with the same status would replace
    // the first entry.
    auto code = [&codes](int status, const char *name, const char *text) {
        codes[py::int_(status)] = py::make_tuple(name, text);
    };
    code(200, "OK", "The request is completed successfully");
    code(201, "Created", "A new resource has been created successfully");
    code(204, "No Content", "Response code for POST requests without content and for DELETE requests");
    code(400, "Bad request", "Processing of request is rejected");
    code(403, "Forbidden", "The user is not permitted to perform the requested operation");
    code(404, "Not found", "The requested resource did not exist");
    code(500, "Server Error", "Request cannot be processed successfully due to issues on server side");
    cls.attr("_httpCodes", codes);
    // Both start empty and are filled by _readJsonCodes. _tree is rebound to the loaded document,
    // while the _jsonCodes dict is filled in place. The dict must start falsy, because that is the
    // test for "not loaded yet".
    cls.attr("_tree", py::none());
    cls.attr("_jsonCodes", py::dict());
    {
        // The numbers are tied to portStatusActive in exchange.cpp, which compares against 1 and 2
        // directly. Renumbering PREOPERATE or OPERATE here needs the same change there.
        ClassStatement e(cls, "PortStatus", py::make_tuple(moduleAttr("DrvEnum")), "Port status");
        e.attr("NOT_CONNECTED", py::int_(0));
        e.attr("PREOPERATE", py::int_(1));
        e.attr("OPERATE", py::int_(2));
        e.attr("COMM_ERROR", py::int_(3));
        e.method("active", &rest::portStatusActive);
        e.create();
    }
    py::object none = py::none();
    cls.init(&rest::commInit);
    cls.method("_checkUpdateEvents", &rest::checkUpdateEvents, "address"_a = none);
    // The request helpers are static: the transport comes in as sendRcvFnc, so they run without a
    // driver instance. What they share lives in class attributes.
    cls.staticmethod("_readJsonCodes", &rest::readJsonCodes);
    cls.staticmethod("_getMasterInfo", &rest::getMasterInfo, "address"_a, "options"_a, "sendRcvFnc"_a, "stat"_a,
                     "noLock"_a = false);
    cls.staticmethod("_setTlgValueStr", &rest::setTlgValueStr, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a,
                     "value"_a, "auth"_a = none, "iodd"_a = none, "noLock"_a = false);
    cls.staticmethod("_setTlgValue", &rest::setTlgValue, "address"_a, "sendRcvFnc"_a, "adr"_a, "stat"_a, "value"_a,
                     "auth"_a = none, "iodd"_a = none, "noLock"_a = false, "asStr"_a = false);
    cls.staticmethod("_getTlgWithNoneCode", &rest::getTlgWithNoneCode, "address"_a, "sendRcvFnc"_a, "adr"_a,
                     "stat"_a, "noneCode"_a, "data"_a = none, "auth"_a = none, "iodd"_a = none, "noLock"_a = false,
                     "timeout"_a = 0);
    // The defaults 0 for timeout and None for req are handed to sendRcvFnc unchanged, so their
    // meaning is up to the transport.
    cls.staticmethod("_getTlg", &rest::getTlg, "Request data and return result", "address"_a, "sendRcvFnc"_a,
                     "adr"_a, "stat"_a, "data"_a = none, "auth"_a = none, "iodd"_a = none, "noLock"_a = false,
                     "timeout"_a = 0, "req"_a = none);
    cls.create();
}

void defineRestBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "RestBaseDriver", basesOf({}), "Rest API base driver.");
    cls.init(&rest::restBaseInit);
    cls.create();
}

void defineRestIpCommDriver(py::module_ &m) {
    // Python searches bases from left to right, so the order of this list decides which base wins
    // when two define the same name.
    ClassStatement cls(m, "RestIpCommDriver", basesOf({"RestCommDriver", "IpCommDriver"}), "REST API IP comm driver.");
    cls.init(&rest::restIpCommInit);
    cls.create();
}

void defineRestIpBaseDriver(py::module_ &m) {
    ClassStatement cls(m, "RestIpBaseDriver", basesOf({"HttpBaseDriver", "RestBaseDriver", "RestIpCommDriver"}),
                       "Rest API IP base driver.");
    py::object none = py::none();
    // getMasterInfo reads this from the class at each call and passes it as the timeout of its
    // first request, the gateway identification. A change to the attribute therefore works from
    // the next call on.
    cls.attr("_discoverTimeout", py::float_(5.0));
    cls.init(&rest::baseInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("getMaster", &rest::getMaster, "target"_a, "options"_a = none, "connect"_a = false);
    cls.method("getMasterInfo", &rest::baseGetMasterInfo, "address"_a, "stat"_a, "noLock"_a = false);
    cls.method("discoveryBlink", &rest::discoveryBlink, "target"_a);
    cls.method("refreshOptions", &rest::refreshOptions, "options"_a);
    cls.method("readGatewayEvent", &rest::readGatewayEvent, "address"_a, "sendRcvFnc"_a, "port"_a = none,
               "stat"_a = none, "timeout"_a = 0, "store"_a = false, "evtTmr"_a = false, "parsePorts"_a = none);
    cls.staticmethod("driverName", &rest::driverName, "Returns driver name");
    staticClassRef(cls, "getMasterDriverType", "RestIpMasterDriver");
    cls.create();
}

}  // namespace corvane

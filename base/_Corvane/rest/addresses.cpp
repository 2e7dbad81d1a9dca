// RestMasterDriver's resource addresses: plain text assembly below the API base.
#include "_Corvane/rest/rest.hpp"

using namespace pybind11::literals;

namespace corvane::rest {

// Guarantees a leading and a trailing slash, which the other builders rely on when they append
// names directly: "api" becomes "/api/", and empty text becomes "/". Only None selects the default
// root.
py::str baseAdr(py::object base) {
    if (base.is_none()) return py::str("/iolink/v1/");
    std::string b = py::str(base);
    if (b.empty() || b.front() != '/') b = "/" + b;
    if (b.back() != '/') b += "/";
    return py::str(b);
}

py::str gatewayAdr() { return py::str(str(baseAdr(py::none())) + "gateway/"); }

py::str gatewayEventAdr() { return py::str(str(gatewayAdr()) + "events"); }

namespace {
py::str mastersAdr(py::object base) { return py::str(str(baseAdr(base)) + "masters"); }

// port + 1 as the interpreter adds it (its type error for non-numbers).
std::string restPort(py::object port) { return str(port + py::int_(1)); }
}  // namespace

py::str masterAdr(py::object masterNumber, py::object base) {
    return py::str(str(mastersAdr(base)) + "/" + str(masterNumber) + "/");
}

// Numeric ports count from 0 here and from 1 in the address, so port 0 of master 1 ends in
// "masters/1/ports/1/". Text is inserted unchanged, without the shift.
py::str portAdr(py::object port, py::object masterNumber, py::object base) {
    std::string p = isText(port) ? str(port) : restPort(port);
    return py::str(str(masterAdr(masterNumber, base)) + "ports/" + p + "/");
}

py::str devsAdr(py::object base) { return py::str(str(baseAdr(base)) + "devices/"); }

// Accepts a device name as text, a (master, port) pair, or a bare port, which belongs to master 1.
// Only the port is shifted by one: (2, 3) becomes "master2port4" and 0 becomes "master1port1".
py::str devAdr(py::object alias, py::object base) {
    std::string name;
    if (isText(alias)) {
        name = str(alias);
    } else {
        py::object master = py::int_(1), port = alias;
        if (py::isinstance<py::tuple>(alias)) {
            py::tuple pair = kx::unpack(alias, 2);
            master = pair[0];
            port = pair[1];
        }
        name = "master" + str(master) + "port" + restPort(port);
    }
    return py::str(str(devsAdr(base)) + name + "/");
}

namespace {
// Goes through portAdr with master 1 fixed, so unlike the two helpers below it has no form for a
// (master, port) pair.
py::str dsAdr(py::object port) { return py::str(str(portAdr(port, py::int_(1), py::none())) + "datastorage"); }
py::str iolEventAdr(py::object port) { return py::str(str(devAdr(port, py::none())) + "events"); }
py::str blockAdr(py::object port) { return py::str(str(devAdr(port, py::none())) + "blockparametrization"); }
// The result has no leading slash, so it can follow a devAdr result directly. Subindex 0 addresses
// the whole parameter: index 16 gives "parameters/16/value", and with subindex 2
// "parameters/16/subindices/2/value".
py::str paramAdr(py::object index, py::object subIdx) {
    std::string s = "parameters/" + str(index);
    if (subIdx > py::int_(0)) s += "/subindices/" + str(subIdx);
    return py::str(s + "/value");
}
}  // namespace

// The default values serve Python callers; the C++ calls above pass their arguments explicitly.
void addAddressOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.staticmethod("_getIolEventAdr", &iolEventAdr, "port"_a);
    cls.staticmethod("_getGatewayEventAdr", &gatewayEventAdr);
    cls.staticmethod("_getDsAdr", &dsAdr, "port"_a);
    cls.staticmethod("_getBlockAdr", &blockAdr, "port"_a);
    cls.staticmethod("_getParamAdr", &paramAdr, "index"_a, "subIdx"_a = 0);
    cls.staticmethod("_getDevAdr", &devAdr, "alias"_a, "base"_a = none);
    cls.staticmethod("_getDevsAdr", &devsAdr, "base"_a = none);
    cls.staticmethod("_getPortAdr", &portAdr, "port"_a, "masterNumber"_a = 1, "base"_a = none);
    cls.staticmethod("_getMasterAdr", &masterAdr, "masterNumber"_a, "base"_a = none);
    cls.staticmethod("_getMastersAdr", &mastersAdr, "base"_a = none);
    cls.staticmethod("_getGatewayAdr", &gatewayAdr);
    cls.staticmethod("_getBaseAdr", &baseAdr, "base"_a = none);
}

}  // namespace corvane::rest

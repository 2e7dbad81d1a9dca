// The SICK and Balluff REST command sets: checked vendor data access, the locate
// function, port owners, the master's own API description; the Balluff login.
#include "_Corvane/rest/rest.hpp"
#include "common/number.hpp"

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// Extends the generic REST commands with functions for two vendors' masters. Reads and writes run
// through getDataValue and setDataValue, which call the generic functions with the driver as self
// and hand the reply to _checkRet, so a reported failure becomes an exception. The port owner and
// FindMe functions build on these two and reach them through self, which lets a subclass override
// take effect. Two results are kept on the shared _master object: the API description in _tree and
// the login token in _auth. The add functions at the end attach everything to a class statement.
py::object generic() { return restCommands(); }

void checkRet(py::object, py::object ret) {
    py::object hdr = ret[py::str("header")];
    py::object status = hdr[py::str("status")];
    // Success is a number equal to 0: 0 and 0.0 pass, while the text "0" or None ends in the
    // DriverException below.
    bool ok = (py::isinstance<py::int_>(status) || py::isinstance<py::float_>(status)) && status.equal(py::int_(0));
    if (ok) return;
    kx::raiseTarvosk("DriverException", py::str(str(hdr[py::str("message")]) + " (status " + str(status) + ")"));
}

py::object getDataValue(py::object self, py::object adr, py::object port, py::object masterNumber, py::object device,
                        py::object base) {
    // The function is taken from restCommands() and given self by hand, so an override of getValue
    // on the driver's own class is not used here.
    py::object ret = generic().attr("getValue")(self, adr, port, masterNumber, device, base);
    self.attr("_checkRet")(ret);
    return ret[py::str("data")];
}

py::object setDataValue(py::object self, py::object adr, py::object value, py::object port, py::object masterNumber,
                        py::object device, py::object base) {
    // The value is wrapped once more, under "data". Unlike getDataValue, the whole reply is
    // returned, header included.
    py::object ret = generic().attr("setValue")(self, adr, py::dict("data"_a = value), port, masterNumber, device, base);
    self.attr("_checkRet")(ret);
    return ret;
}

void findMe(py::object self, py::object start) {
    self.attr("setDataValue")("crown/ac/FindMe", py::dict("Start"_a = kx::truthy(start)), "base"_a = "api");
}

// Port ids count from 0 but the parameter names count from 1: port 0 gives "PortOwner1_Fieldbus".
std::string ownerParam(py::object port) { return "PortOwner" + str(port + py::int_(1)) + "_Fieldbus"; }

int numPorts(py::object self) { return kx::toInt<int>(kx::pyInt(self.attr("_master").attr("numPorts"))); }

py::object getPortOwner(py::object self, py::object port) {
    // For None the method calls itself once per port, so the list index equals the port id.
    if (port.is_none()) {
        py::list out;
        for (int p = 0; p < numPorts(self); ++p) out.append(self.attr("getPortOwner")(p));
        return out;
    }
    py::str name(ownerParam(port));
    py::object data = self.attr("getDataValue")(name, "base"_a = "api");
    // The reply holds the owner as a number under the requested name: {"PortOwner1_Fieldbus": 1}
    // gives "REST". A number without an entry in _portOwners raises KeyError.
    return self.attr("_portOwners")[data[name]];
}

py::object setPortOwner(py::object self, py::object owner, py::object port) {
    // The owner is checked before anything is sent (also for all ports).
    py::object number = py::none();
    // Case is ignored, so "rest" finds "REST" and yields 1. An owner that is not text leaves
    // number at None and is rejected like an unknown name.
    if (isText(owner)) {
        std::string wanted = str(owner.attr("lower")());
        for (auto kv : self.attr("_portOwners").attr("items")()) {
            if (str(kv[py::int_(1)].attr("lower")()) == wanted) {
                number = kv[py::int_(0)];
                break;
            }
        }
    }
    if (number.is_none()) throw py::value_error("Invalid port owner value");
    if (port.is_none()) {
        py::list out;
        // Each port gets its own request. If one fails, the exception ends the loop and the ports
        // before it keep their new owner.
        for (int p = 0; p < numPorts(self); ++p) out.append(self.attr("setPortOwner")(owner, p));
        return out;
    }
    py::str name(ownerParam(port));
    py::dict value;
    // The value is keyed by the parameter name, as in the read reply; setDataValue then sends
    // {"data": {"PortOwner1_Fieldbus": 1}} for port 0 and "REST".
    value[name] = number;
    return self.attr("setDataValue")(name, value, "base"_a = "api");
}

void sickChkDlTree(py::object self) {
    py::object master = self.attr("_master");
    // None means not tried yet. Both a loaded tree and the 0 set after a failure stop a second
    // download.
    if (!master.attr("_tree").is_none()) return;
    try {
        master.attr("_tree") = generic().attr("getValue")(self, "openapi");
    } catch (py::error_already_set &e) {
        // Errors of other kinds pass through with _tree still None, so the next call tries the
        // download again.
        if (!e.matches(kx::tarvosk().attr("RequestException"))) throw;
        master.attr("_tree") = 0;  // tried and failed: the generic description is used
    }
}

void login(py::object self, py::object password, py::object username) {
    py::dict body;
    body["username"] = username;
    body["password"] = password;
    py::object master = self.attr("_master");
    py::object ret = master.attr("_getTlg")("/api/balluff/v1/users/login", self.attr("_stat"), body);
    // A reply without a session id raises nothing here: it replaces an earlier token with None,
    // and _auth is the place where the outcome shows.
    if (isMapping(ret) && ret.contains("JSESSIONID"))
        master.attr("_auth") = py::str("Bearer " + str(ret[py::str("JSESSIONID")]));
    else
        master.attr("_auth") = py::none();
}

}  // namespace

void addSickOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    py::dict owners;
    // The keys are integers because getPortOwner looks up the number from the reply directly. The
    // dictionary becomes a class attribute, shared by all instances.
    owners[py::int_(0)] = "Fieldbus";
    owners[py::int_(1)] = "REST";
    owners[py::int_(2)] = "Logic Editor";
    cls.attr("_portOwners", owners);
    cls.method("findMe", &findMe, "Find me: Effects blinking of LED for finding\n\nArgs:\n    start (bool): start or stop",
               "start"_a = true);
    cls.method("getPortOwner", &getPortOwner,
               "Get port owner\n\nArgs:\n    port (int or None): port id, None for all ports\n\n"
               "Returns:\n    owner name, or list of owner names",
               "port"_a = none);
    cls.method("setPortOwner", &setPortOwner,
               "Set port owner\n\nArgs:\n    owner (str): \"Fieldbus\", \"REST\" or \"Logic Editor\"\n"
               "    port (int or None): port id, None for all ports",
               "owner"_a, "port"_a = none);
    cls.method("getDataValue", &getDataValue,
               "Get parameter value\n\nThe return state is checked and an error raised when it reports a failure.",
               "adr"_a, "port"_a = none, "masterNumber"_a = none, "device"_a = false, "base"_a = none);
    cls.method("_checkRet", &checkRet, "ret"_a);
    cls.method("setDataValue", &setDataValue,
               "Set data parameter value\n\nThe return state is checked and an error raised when it reports a failure.",
               "adr"_a, "value"_a, "port"_a = none, "masterNumber"_a = none, "device"_a = false, "base"_a = none);
    cls.method("_chkDlTree", &sickChkDlTree);
}

void addBalluffOps(kx::ClassStatement &cls) {
    cls.method("login", &login, "Login (needed for for system changes)\n\nArgs:\n    password (str)\n    username (str)",
               "password"_a, "username"_a = "admin");
}

}  // namespace corvane::rest

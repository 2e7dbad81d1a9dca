// RestMasterDriver.RestMasterCommands: resource access, services, reboot and reset, the
// master description tags, and the address resolution.
#include "_Corvane/rest/rest.hpp"

using namespace pybind11::literals;

namespace corvane::rest {

// Chooses the prefix by precedence: a text device (an alias) wins over everything, then a port,
// then a master number, and last the plain base. With port 0, no master number and device False
// the path comes from portAdr(0, 1, base); with alias 'pump' the port and master number are
// ignored.
py::str getAdr(py::object port, py::object masterNumber, py::object device, py::object adr, py::object base) {
    std::string prefix;
    if (isText(device)) {
        prefix = str(devsAdr(base)) + str(device) + "/";
    } else if (!port.is_none()) {
        // A port without master number belongs to master 1.
        py::object master = masterNumber.is_none() ? py::object(py::int_(1)) : masterNumber;
        // A text device was handled above, so here device acts as a flag: true addresses the
        // device on the port, false the port itself.
        if (kx::truthy(device))
            prefix = str(devAdr(py::make_tuple(master, port), base));
        else
            prefix = str(portAdr(port, master, base));
    } else if (!masterNumber.is_none()) {
        prefix = str(masterAdr(masterNumber, base));
    } else {
        prefix = str(baseAdr(base));
    }
    std::string a = str(adr);
    // 'identification' and '/identification' give the same path. Only one slash is removed, so
    // '//x' still keeps one.
    if (!a.empty() && a.front() == '/') a.erase(0, 1);
    return py::str(prefix + a);
}

// Builds a path with placeholders for help texts. The arguments count only as true or false, and a
// port brings in the master placeholder as well, because a port path is built from both.
py::str getHelpAdr(py::object adr, py::object port, py::object masterNumber, py::object device) {
    py::object p = kx::truthy(port) ? py::object(py::str("{portNumber}")) : py::object(py::none());
    py::object m = (kx::truthy(masterNumber) || !p.is_none()) ? py::object(py::str("{masterNumber}"))
                                                              : py::object(py::none());
    py::object d = kx::truthy(device) ? py::object(py::str("{deviceAlias}")) : py::object(py::none());
    std::string full = str(getAdr(p, m, d, adr, py::none()));
    // Cuts the base path but keeps its last character: a base of 8 characters makes the result
    // start at index 7. The base must not be empty, since n - 1 would wrap around and substr would
    // throw.
    size_t n = str(baseAdr(py::none())).size();
    return py::str(full.substr(n - 1));
}

// Splits a trailing request word off an address: 'identification/get' gives ('identification',
// 'get'), and 'identification/set' gives ('identification', 'post') because set is mapped to post.
// Any other address comes back unchanged with None as the second item.
py::tuple isAdrSpec(py::object adr) {
    std::string a = str(adr);
    // Addresses of up to four characters are never split, so a bare 'get' or 'post' stays an
    // address. 'delete' is long enough and gives an empty address with the word 'delete'.
    if (a.size() > 4) {
        size_t slash = a.rfind('/');
        std::string last = slash == std::string::npos ? a : a.substr(slash + 1);
        if (last == "get" || last == "set" || last == "post" || last == "delete") {
            std::string rest = slash == std::string::npos ? std::string() : a.substr(0, slash);
            return py::make_tuple(py::str(rest), py::str(last == "set" ? "post" : last));
        }
    }
    return py::make_tuple(adr, py::none());
}

namespace {

// A request without a port is counted under entry -1, the same one commandsInit keeps in _stat, so
// it does not appear in the numbers of a real port.
py::object statOf(py::object master, py::object port) {
    return master.attr("_getStat")(port.is_none() ? py::object(py::int_(-1)) : port);
}

void commandsInit(py::object self, py::object master) {
    // The base class initializer is called by hand with self, as a bound C++ function has no
    // super(). It runs before this class adds its own attribute.
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, master);
    self.attr("_stat") = master.attr("_getStat")(-1);
}

py::object getValue(py::object self, py::object adr, py::object port, py::object masterNumber, py::object device,
                    py::object base) {
    py::object master = self.attr("_master");
    py::object stat = statOf(master, port);
    // The path is resolved through self, so a Python subclass that replaces _getAdr changes reads
    // and writes alike.
    py::object path = self.attr("_getAdr")(port, masterNumber, device, adr, base);
    return master.attr("_getTlg")(path, stat);
}

py::object setValue(py::object self, py::object adr, py::object value, py::object port, py::object masterNumber,
                    py::object device, py::object base) {
    py::object master = self.attr("_master");
    py::object stat = statOf(master, port);
    py::object path = self.attr("_getAdr")(port, masterNumber, device, adr, base);
    // The third argument is the request body and the only difference from getValue; whoever
    // changes the address or statistics handling must keep both methods in step.
    return master.attr("_getTlg")(path, stat, value);
}

// The last part of the address selects the request method and the rest is the service path:
// 'gateway/reboot/post' gives mode 'post' and service 'gateway/reboot'. The reply is looked at
// only when the caller sent data.
py::object execService(py::object self, py::object adr, py::object data, py::object port, py::object base) {
    py::object master = self.attr("_master");
    py::object stat = statOf(master, port);
    std::string a = str(adr);
    size_t slash = a.rfind('/');
    std::string mode = slash == std::string::npos ? a : a.substr(slash + 1);
    // Removes the mode and the slash before it: 19 characters less 4 for 'post' less 1 leaves the
    // 14 of 'gateway/reboot'. An address without a slash is all mode, which the length test turns
    // into an empty service.
    std::string service = a.size() >= mode.size() + 1 ? a.substr(0, a.size() - mode.size() - 1) : std::string();
    // Port, master number and device are passed as None, so the service is always resolved against
    // the API base; the port was used above for the statistics entry only.
    py::object path = self.attr("_getAdr")(py::none(), py::none(), py::none(), py::str(service), base);
    // The method is given explicitly as req instead of being left to the transport. Any ending
    // other than post or delete raises ValueError before a request is sent.
    py::object reqMode = moduleAttr("HttpBaseDriver").attr("ReqMode");
    py::object ret;
    if (mode == "delete")
        ret = master.attr("_getTlg")(path, stat, data, "req"_a = reqMode.attr("REQ_DELETE"));
    else if (mode == "post")
        ret = master.attr("_getTlg")(path, stat, data, "req"_a = reqMode.attr("REQ_POST"));
    else
        throw py::value_error("Invalid request mode: " + mode + ". Valid are: post, delete");
    // With data, the reply's "data" member when it has one; never the caller's data.
    if (data.is_none()) return py::none();
    // A reply that is no mapping, such as the None of an empty response, or one without this
    // member falls through to None.
    if (isMapping(ret) && ret.contains("data")) return ret[py::str("data")];
    return py::none();
}

// Runs without data, so the result is None even on success; a refused request shows up as an
// exception from _getTlg.
py::object reboot(py::object self) { return self.attr("execService")("gateway/reboot/post"); }

py::object reset(py::object self) { return self.attr("execService")("gateway/reset/post"); }

py::object configNames(py::object self, py::object names, py::kwargs kwargs) {
    // Only a call with neither names nor keywords reads. An empty dict counts as no names, so
    // configNames({}) reads too and sends no empty write.
    if (kwargs.size() == 0 && !kx::truthy(names)) {
        py::object info = self.attr("getValue")("identification", "masterNumber"_a = 1);
        py::dict ret;
        // Tags the master does not report are left out, so the result can hold fewer than three
        // entries or none. Callers must test for a key before using it.
        for (const char *tag : {"applicationSpecificTag", "locationTag", "functionTag"})
            if (info.contains(tag)) ret[tag] = info[py::str(tag)];
        return ret;
    }
    py::object tags;
    if (names.is_none()) {
        tags = py::dict(kwargs);
    } else {
        names.attr("update")(kwargs);  // the keyword wins on the same tag
        tags = names;
    }
    // Reading and writing both use the identification of master 1, so the tags written here are
    // the ones the read branch returns.
    return self.attr("setValue")("identification", tags, "masterNumber"_a = 1);
}

const char *kConfigNamesDoc =
    "Configure master description tags.\n\n"
    "Args:\n"
    "    names (dict or None): tags to set; names and keyword arguments can be combined,\n"
    "        on the same tag the keyword argument is used\n"
    "    kwargs: tags to set, e.g. locationTag='hall 3'\n\n"
    "Tags (availability depends on the master): applicationSpecificTag, locationTag, functionTag\n\n"
    "Returns:\n"
    "    without arguments: dict of tag name, value; otherwise the reply of the write";

}  // namespace

// Operations of the generic command set in the order of the class (the tree and help
// operations come from tree.cpp and help.cpp, placed by the class statement).
void addCommandOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&commandsInit, "master"_a);
    // Only names is declared here. pybind11 collects the remaining keywords into the trailing
    // py::kwargs parameter, which is how locationTag='hall 3' reaches configNames.
    cls.method("configNames", &configNames, kConfigNamesDoc, "names"_a = none);
    // The default for device is False rather than an empty string, because getAdr treats any text,
    // even an empty one, as an alias and would ignore the port.
    cls.method("getValue", &getValue,
               "Get parameter value\n\nArgs:\n    adr (str): relative REST address, e.g. 'identification'\n"
               "    port (int or None): port id counted from 0\n    masterNumber (int or None): master number\n"
               "    device (bool or str): device on the port, or a device alias\n    base (str or None): API base\n\n"
               "Returns:\n    decoded reply",
               "adr"_a, "port"_a = none, "masterNumber"_a = none, "device"_a = false, "base"_a = none);
    cls.method("setValue", &setValue,
               "Set parameter value\n\nArgs:\n    adr (str): relative REST address\n    value: request body\n"
               "    port, masterNumber, device, base: as for getValue\n\nReturns:\n    decoded reply",
               "adr"_a, "value"_a, "port"_a = none, "masterNumber"_a = none, "device"_a = false, "base"_a = none);
    cls.method("execService", &execService,
               "Execute REST service\n\nArgs:\n    adr (str): service address ending in '/post' or '/delete'\n"
               "    data: request body\n    port (int or None): port id (statistics only)\n    base (str or None): API base\n\n"
               "Returns:\n    the reply's data member when data is given, else None",
               "adr"_a, "data"_a = none, "port"_a = none, "base"_a = none);
    cls.method("reboot", &reboot, "Reboot the Gateway including all Masters");
    cls.method("reset", &reset, "Reset the Gateway including all Masters");
    // The address helpers are static and keep no state, so they can be called on the class without
    // a connected master.
    cls.staticmethod("_isAdrSpec", &isAdrSpec, "adr"_a);
    cls.staticmethod("_getHelpAdr", &getHelpAdr, "adr"_a, "port"_a, "masterNumber"_a, "device"_a);
    cls.staticmethod("_getAdr", &getAdr, "port"_a, "masterNumber"_a, "device"_a, "adr"_a = none, "base"_a = none);
}

}  // namespace corvane::rest

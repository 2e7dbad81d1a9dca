// IfmMasterDriver.IfmMasterCommands: the user commands of an ifm master (status, setups,
// access rights, port power, timer subscriptions, reset, reboot, description tags and
// data-tree browsing).
#include "_Corvane/assembly/vendor.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

O master(O self) { return self.attr("_master"); }
O stat(O self) { return self.attr("_stat"); }
std::string iotSetup() { return kx::toStr(masterClass().attr("STR_IOT_SETUP")); }
std::string accessRightsAdr() { return iotSetup() + "/accessrights"; }

void commandsInit(O self, O m) {
    moduleAttr("IoddMasterDriver").attr("IpMasterCommands").attr("__init__")(self, m);
    self.attr("_master") = m;
    self.attr("_stat") = m.attr("_getStat")(-1);
}

// Reads the tags when called with nothing, otherwise writes each one. Writes go out one by one, so
// an exception on the way leaves the earlier tags changed. The return value is the last reply that
// is neither None nor empty, or None if there was none.
O configNames(O self, O names, py::kwargs kwargs) {
    O m = master(self);
    bool noNames = names.is_none() || !kx::truthy(names);
    if (!py::len(kwargs) && noNames) {
        return commDriver().attr("_getTagInfo")(m.attr("_commAddr"), m.attr("_getTree")(), m.attr("_sendRcv"),
                                                stat(self));
    }
    O tags;
    if (names.is_none() || !kx::truthy(names)) {
        // No names (or an empty mapping): the keyword tags are the tags to write.
        py::dict d;
        for (auto [k, v] : kwargs) d[k] = v;
        tags = d;
    } else {
        for (auto [k, v] : kwargs) names[k] = v;
        tags = names;
    }
    O result = py::none();
    // reinterpret_borrow converts nothing, so names has to be a real dict. A tag "a" is written to
    // "/devicetag/a".
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(tags)) {
        O got = m.attr("_setTlgValue")(py::str("/devicetag/" + kx::toStr(name)), stat(self), value);
        if (!got.is_none() && kx::truthy(got)) result = got;
    }
    return result;
}

// The values to read are taken from the master's own tree, so one it does not list is not asked
// for. strip drops the common path, and dictReplace gets the remaining slashes to turn into
// underscores.
O getStatus(O self) {
    O m = master(self);
    O tree = m.attr("_getTree")();
    O adrs = commDriver().attr("_getServices")(tree, "processdatamaster", "name"_a = "Status",
                                               "stripGetSetData"_a = true);
    O values = m.attr("_getTlgMultiTreeValues")("Status", adrs, stat(self), "strip"_a = "/processdatamaster");
    return kx::tarvosk().attr("dictReplace")(values, "/", "_", "strip"_a = "/");
}

// Goes through the Python method, so port takes its registered default None and the address is
// used as it is, without a port prefix.
O getIotSetup(O self) { return self.attr("getTreeValue")(py::str(iotSetup())); }
O getIotSecurity(O self) { return self.attr("getTreeValue")(py::str(iotSetup() + "/security")); }
O getFieldbusSetup(O self) { return self.attr("getTreeValue")("fieldbussetup"); }

O getAccessRights(O self) {
    return master(self).attr("_getTlgTreeValue")("Access Rights", py::str(accessRightsAdr()), stat(self));
}

O setAccessRights(O self, O access) {
    return master(self).attr("_setTlgTreeValue")("Access Rights", py::str(accessRightsAdr()), stat(self), access);
}

// Looks up the services under port 1 once and uses them as a template for each requested port.
// This assumes that the ports have the same services, as the tree is not searched again for the
// others.
O getPortPowerControl(O self, O ports) {
    O m = master(self);
    O tree = m.attr("_getTree")();
    std::string second = kx::toStr(masterClass().attr("_getPortAdr")(1)) + "powercontrol";
    py::list template_ = commDriver().attr("_getServices")(tree, py::str(second), "name"_a = "Port Power Control",
                                                           "stripGetSetData"_a = true);
    py::list result;
    for (py::handle p : py::list(m.attr("_parsePorts")(ports))) {
        // Each port reads its own power control: the template with the port's own prefix.
        std::string prefix = kx::toStr(masterClass().attr("_getPortAdr")(p)) + "powercontrol";
        py::list adrs;
        // Swaps the port 1 prefix for the port's own: if second is "p1/powercontrol" and prefix
        // "p2/powercontrol", the entry "p1/powercontrol/x" becomes "p2/powercontrol/x".
        for (py::handle a : template_) adrs.append(py::str(prefix + kx::toStr(a).substr(second.size())));
        result.append(m.attr("_getTlgMulti")(adrs, stat(self), "strip"_a = py::str(prefix)));
    }
    // Unwrapped by count, not by type: a list with one port also gives the bare entry, while ports
    // None gives a list even on a one-port master.
    if (py::len(result) == 1 && !ports.is_none()) return result[0];
    return result;
}

O cmdGetTimerSubscriptionInfo(O self, O timer, O adr, O cid) {
    return master(self).attr("_getTimerSubscriptionInfo")(timer, adr, stat(self), "cid"_a = cid);
}

O cmdUnsubscribeTimer(O self, O timer, O adr, O cid) {
    return master(self).attr("_unsubscribeTimer")(timer, adr, stat(self), "cid"_a = cid);
}

// Acts at once, with no confirmation. The reply is dropped, but an exception from _getTlg reaches
// the caller.
O factoryReset(O self) {
    master(self).attr("_getTlg")("firmware/factoryreset", stat(self));
    return py::none();
}

O reboot(O self) {
    master(self).attr("_getTlg")("firmware/reboot", stat(self));
    return py::none();
}

// ---- tree browsing -------------------------------------------------------------------------

O rawGetTree(O self, O adr, O port, O typeFilter, O mode) {
    // The result is a pair: the addresses and, for a mode below 0 or above 1, a parallel list of
    // their types; otherwise None in the second place.
    O m = master(self);
    O tree = m.attr("_getTree")();
    std::string portAdr = kx::toStr(m.attr("_getPortAdr")(0));
    // port works as a flag: 3 lists the same as true, because the lookup is based on
    // _getPortAdr(0) and the entries come back relative to it.
    std::string base = kx::truthy(port) ? portAdr : std::string();
    std::string a = kx::toStr(adr);
    py::list services = commDriver().attr("_getServices")(tree, py::str(base + a), "strip"_a = py::str(base),
                                                          "name"_a = adr);
    // Cuts the index so that the prefix matches any port: a portAdr "x/port[1]/" leaves "x/port[".
    std::string portPrefix = portAdr.substr(0, portAdr.size() - 3);
    long long md = kx::toInt<long long>(mode);
    bool needTypes = md < 0 || md > 1;
    bool filter = !typeFilter.is_none() && kx::truthy(typeFilter);
    py::list addresses;
    O types = needTypes ? O(py::list()) : O(py::none());
    for (py::handle sObj : services) {
        std::string s = kx::toStr(sObj);
        std::string listed = s;
        // Without port the listing can hold a branch for each port. Only the one under portAdr is
        // kept and shown as [x], standing for all; the others are skipped.
        if (!kx::truthy(port) && s.rfind(portPrefix, 0) == 0) {
            if (s.rfind(portAdr, 0) != 0) continue;
            std::size_t pos;
            while ((pos = listed.find("[1]")) != std::string::npos) listed.replace(pos, 3, "[x]");
        }
        O type = py::none();
        if (filter || needTypes)
            type = commDriver().attr("_getTreeValueInfo")(tree, py::str(base + s), "raiseException"_a = false)[py::int_(1)];
        if (filter && !type.equal(typeFilter)) continue;
        addresses.append(py::str(listed));
        // py::list on an object that is already a list refers to the same list, so the append
        // reaches types.
        if (needTypes) py::list(types).append(type);
    }
    return py::make_tuple(addresses, types);
}

O cmdGetTree(O self, O adr, O port) { return self.attr("_rawGetTree")(adr, port)[py::int_(0)]; }

O helpTree(O self, O adr, O port, O typeFilter, O doPrint) {
    std::string a = kx::toStr(adr);
    long long mode = 0;
    while (!a.empty() && a.back() == '?') {
        a.pop_back();
        ++mode;
    }
    if (mode == 0) mode = 1;
    py::tuple listing = self.attr("_rawGetTree")(py::str(a), port, typeFilter, mode);
    std::string text;
    py::list addresses = listing[0];
    if (listing[1].is_none()) {
        for (std::size_t i = 0; i < py::len(addresses); ++i) text += (i ? "\n" : "") + kx::toStr(addresses[i]);
    } else {
        py::list types = listing[1];
        for (std::size_t i = 0; i < py::len(addresses); ++i)
            text += kx::toStr(addresses[i]) + ": " + kx::toStr(types[i]) + "\n";
        if (!text.empty()) text.pop_back();
    }
    if (kx::truthy(doPrint)) {
        py::print(py::str(text));
        return py::none();
    }
    return py::str(text);
}

struct Target {
    O adr;
    O stat;
};

// None means the master as a whole; a port number, 0 included, puts that port's address in front
// of adr. This differs from rawGetTree, where 0 counts as no port.
Target target(O self, O adr, O port) {
    O m = master(self);
    if (port.is_none()) return {adr, m.attr("_getStat")(-1)};
    return {py::str(kx::toStr(masterClass().attr("_getPortAdr")(port)) + kx::toStr(adr)), m.attr("_getStat")(port)};
}

O getTreeValue(O self, O adr, O port) {
    Target t = target(self, adr, port);
    // adr as the caller wrote it goes first, where getAccessRights passes its title, and the full
    // path second.
    return master(self).attr("_getTlgTreeValue")(adr, t.adr, t.stat);
}

O getTreeValueRaw(O self, O adr, O port, O check) {
    Target t = target(self, adr, port);
    return master(self).attr("_getTlgTreeValue")(adr, t.adr, t.stat, "raw"_a = true, "check"_a = check);
}

O setTreeValue(O self, O adr, O value, O port) {
    Target t = target(self, adr, port);
    return master(self).attr("_setTlgTreeValue")(adr, t.adr, t.stat, value);
}

O execTreeService(O self, O adr, O data, O port, O cid, O check) {
    O m = master(self);
    Target t = target(self, adr, port);
    if (kx::truthy(check)) commDriver().attr("_getTreeType")(m.attr("_getTree")(), t.adr, adr, "raiseException"_a = false);
    O reply = m.attr("_getTlg")(t.adr, t.stat, data, "cid"_a = cid);
    // Tests the type first, since py::dict on anything else would try a conversion. A reply
    // without "data" gives None.
    if (PyDict_Check(reply.ptr()) && py::dict(reply).contains("data")) return reply["data"];
    return py::none();
}

constexpr const char *kCommandsDoc = "ifm master commands.\n\n        .. versionadded:: 1.6.6\n        ";

}  // namespace

void defineCommands(kx::ClassStatement &outer) {
    const auto none = py::none();
    kx::ClassStatement cls(outer, "IfmMasterCommands",
                           py::make_tuple(nestedBase(outer, "IoddMasterDriver", "IpMasterCommands")), kCommandsDoc);
    cls.init(&commandsInit, "master"_a);
    // Keywords other than names are collected as tags, so a tag called "names" can only be given
    // through the mapping.
    cls.method("configNames", &configNames, "names"_a = none);
    cls.method("getStatus", &getStatus,
               "Get status and diagnostic information\n\nRaises \"Not supported\" if the master type does not support it.");
    cls.method("getIotSetup", &getIotSetup, "Get IoT setup (dict)");
    cls.method("getIotSecurity", &getIotSecurity,
               "Get IoT security setup (dict)\n\nRaises \"Not supported\" if the master type does not support it.");
    cls.method("getFieldbusSetup", &getFieldbusSetup,
               "Get fieldbus setup (dict)\n\nRaises \"Not supported\" if the master type does not support it.");
    cls.method("getAccessRights", &getAccessRights, "Get access rights");
    cls.method("setAccessRights", &setAccessRights, "access"_a = "?", "Set access rights");
    cls.method("getPortPowerControl", &getPortPowerControl, "ports"_a = none,
               "Get port power control settings\n\nRaises \"Not supported\" if the master type does not support it.");
    cls.method("getTimerSubscriptionInfo", &cmdGetTimerSubscriptionInfo, "timer"_a, "adr"_a = "/", "cid"_a = -1,
               "Get timer subscription info");
    cls.method("unsubscribeTimer", &cmdUnsubscribeTimer, "timer"_a, "adr"_a = "/", "cid"_a = -1, "Unsubscribe timer");
    cls.method("factoryReset", &factoryReset, "Factory reset");
    cls.method("reboot", &reboot, "Reboot master");
    // port defaults to false here and to None in getTreeValue and the other value commands,
    // because rawGetTree tests its truth and target() tests for None.
    cls.method("getTree", &cmdGetTree, "adr"_a = "", "port"_a = false, "Get ifm parameter/command tree for tree access");
    cls.method("helpTree", &helpTree, "adr"_a = "", "port"_a = false, "typeFilter"_a = none, "doPrint"_a = true);
    cls.method("getTreeValue", &getTreeValue, "adr"_a, "port"_a = none,
               "Get ifm parameter value(s)\n\nEnum values are converted to its text values.");
    cls.method("getTreeValueRaw", &getTreeValueRaw, "adr"_a, "port"_a = none, "check"_a = true,
               "Get ifm parameter raw value(s)\n\nEnum values are returned as its integer values.");
    cls.method("setTreeValue", &setTreeValue, "adr"_a, "value"_a = "?", "port"_a = none, "Set ifm parameter value(s)");
    cls.method("execTreeService", &execTreeService, "adr"_a, "data"_a = none, "port"_a = none, "cid"_a = -1,
               "check"_a = true, "Execute ifm service");
    // Has to be registered: getTree and helpTree call it through self, and getTree relies on the
    // defaults for typeFilter and mode.
    cls.method("_rawGetTree", &rawGetTree, "adr"_a = "", "port"_a = false, "typeFilter"_a = none, "mode"_a = 0);
    cls.create();
}

}  // namespace corvane::ifm::master

// Statistics views: BaseStatistics (the list of statistics an object holds),
// MasterStatistics (one master: its discovery and connect figures and the port
// mappings of the tree), DevStatistics (one port of one master) and the free-standing
// ConnStatistics. The master and device views bind the tree's own Stat objects.
#include "Tarvosk/statistics/statistics.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk::statistics {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

// The master-level statistics, in the order of the master view's _addrStats.
constexpr const char *kMasterStats[] = {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                                        "discoveryAddrRepeats", "masterConnectDuration"};
// The same five in the order of the master report.
constexpr const char *kMasterReport[] = {"discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
                                         "discoveryAddrRepeats", "masterConnectDuration"};
// The port statistics, in the order of the reports.
constexpr const char *kPortStats[] = {"drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                                      "sendReceiveDuration"};

// Statistics is defined after the views, so it can only be looked up when a report is made, not
// while the view classes are being created.
py::object reportOf(py::handle stat) { return tarvoskClass("Statistics").attr("stat")(stat); }
py::object mergedReportOf(py::handle stats) { return tarvoskClass("Statistics").attr("mergestat")(stats); }

void callBaseInit(py::handle self) { tarvoskClass("BaseStatistics").attr("__init__")(self); }

// ---- BaseStatistics ---------------------------------------------------------------

// Public attributes holding a dict or a Stat, in the sorted order of dir().
void baseInit(py::object self) {
    // Sees only what the object holds at the time of the call, so constructors call it last. For
    // ConnStatistics the result is duration and repeats; errors is a plain number and is left out.
    py::list names;
    self.attr("_statNames") = names;
    py::object statClass = tarvoskClass("Stat");
    for (auto name : kx::hostModule("builtins").attr("dir")(self)) {
        if (kx::toStr(name).starts_with("_")) continue;
        py::object value = self.attr(name);
        if (PyDict_Check(value.ptr()) || py::isinstance(value, statClass)) names.append(name);
    }
}

// Only a missing attribute is "not found"; a name that is no text fails as getattr does.
py::object getStatistic(py::object self, py::object name) {
    PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any other error, including one raised while the attribute is being computed, is passed on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::key_error("Statistic not found: " + kx::toStr(name));
}

// ---- MasterStatistics ----------------------------------------------------------------

void masterInit(py::object self, py::object stat, py::object drv, py::object addr) {
    py::object sel = stat.attr("getMasterSel")(drv, addr);
    // Creates missing entries, without which the lookups by sel below would raise KeyError.
    stat.attr("checkMaster")(sel);
    self.attr("_drvName") = sel[py::int_(0)];
    self.attr("_addr") = sel[py::int_(1)];
    py::list addrStats;
    for (const char *name : kMasterStats) {
        // The view and the tree share this Stat: a value added through one shows in the other, and
        // clearing the view clears the tree's figure.
        py::object s = stat.attr(name)[sel];
        self.attr(name) = s;
        addrStats.append(s);
    }
    // These are the tree's dicts from port to Stat, so ports that checkDev adds later appear here
    // without rebuilding the view.
    for (const char *name : kPortStats) self.attr(name) = stat.attr(name)[sel];
    // Looked up by the argument, not by the selector, and not created here: getMasterStatistics
    // makes the entry before it builds the view.
    self.attr("_ports") = stat.attr("_addrPorts")[addr];
    self.attr("_addrStats") = addrStats;
    callBaseInit(self);
}

bool isMasterLevel(py::handle self, py::handle astat) {
    // Separates the five Stat objects of the master from the dicts by port, which need a different
    // way of clearing.
    for (auto s : self.attr("_addrStats")) {
        if (s.is(astat)) return true;
    }
    return false;
}

void masterClear(py::object self, py::object ports, py::object values) {
    // The type is tested, not the truth value, so that port 0 counts as a selection: it becomes
    // the list [0], which is true in the test further down, whereas a bare 0 would select every
    // port.
    if (PyLong_Check(ports.ptr())) {
        py::list one;
        one.append(ports);
        ports = one;
    }
    for (auto name : statNamesOr(self, values)) {
        py::object astat = self.attr("getStatistic")(name);
        // Master figures belong to no port, so they are cleared whatever ports were given. Pass
        // values as well to limit the clearing to port figures.
        if (isMasterLevel(self, astat)) {
            tarvoskClass("Statistics").attr("_clearStat")(astat);
            continue;
        }
        py::object which = py::bool_(ports) ? ports : py::list(astat.attr("keys")());
        for (auto port : which) {
            // Ports without figures are skipped silently: with [1, 7] and only port 1 known, just
            // port 1 is cleared. The Stat is reset in place and its key stays.
            if (astat.contains(port)) astat[port].attr("clear")();
        }
    }
}

py::dict masterPortStat(py::object self, py::object port) {
    py::dict report;
    // An unknown port raises no error; get returns None and each of the five figures is reported
    // as None.
    for (const char *name : kPortStats) report[name] = reportOf(self.attr(name).attr("get")(port));
    return report;
}

py::object masterGetStat(py::object self, py::object port) {
    // Tested against None so that port 0 gets its own report instead of the full one.
    if (!port.is_none()) return self.attr("getPortStat")(port);
    py::dict report;
    report["driver"] = self.attr("_drvName");
    report["address"] = self.attr("_addr");
    for (const char *name : kMasterReport) report[name] = reportOf(self.attr(name));
    // Here one figure is merged over all ports of this master; the "ports" entry below lists them
    // singly.
    for (const char *name : kPortStats) report[name] = mergedReportOf(self.attr(name));
    py::dict ports;
    py::object portStat = self.attr("getPortStat");
    // receiveRepeats can supply the ports for all five figures because checkDev adds a port to the
    // five mappings together.
    for (auto p : self.attr("receiveRepeats")) ports[p] = portStat(p);
    report["ports"] = ports;
    return report;
}

py::str masterRepr(py::object self) {
    py::dict wrapped;
    wrapped["MasterStatistics"] = self.attr("getStat")();
    return toJson(wrapped);
}

// ---- DevStatistics ----------------------------------------------------------------------

void devInit(py::object self, py::object stat, py::object drv, py::object port, py::object address) {
    // The selector decides on all three parts; port is overwritten below because the argument may
    // be None, or is replaced by 0 for a simulated device.
    py::tuple sel3 = stat.attr("getDeviceSel")(drv, port, address);
    if (sel3.size() != 3) throw py::value_error("device selector must have three items");
    py::object drvName = sel3[0], addr = sel3[1];
    port = sel3[2];
    // Must precede the lookups below: it creates the master entry, the port's Stat objects and the
    // connection's Stat where they are missing.
    stat.attr("checkDev")(drvName, addr, port);
    py::tuple sel = py::make_tuple(drvName, addr);
    self.attr("_drvName") = drvName;
    self.attr("_addr") = addr;
    self.attr("_port") = port;
    for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
                             "drvConnectDuration"}) {
        self.attr(name) = stat.attr(name)[sel][port];
    }
    // Keyed without the driver name, so views of different drivers for the same address and port
    // share this Stat, and clearing one clears it for the others.
    self.attr("devConnectDuration") = stat.attr("devConnectDuration")[py::make_tuple(addr, port)];
    callBaseInit(self);
}

void devClear(py::object self, py::object values) {
    // Each name listed here stands for a single Stat, never a dict, so clear can be called
    // directly. Through a dict's clear the tree would lose its entries.
    for (auto name : statNamesOr(self, values)) self.attr("getStatistic")(name).attr("clear")();
}

py::dict devGetStat(py::object self) {
    py::dict report;
    report["driver"] = self.attr("_drvName");
    report["address"] = self.attr("_addr");
    report["port"] = self.attr("_port");
    for (const char *name : {"drvConnectDuration", "devConnectDuration", "sendRepeats", "receiveRepeats",
                             "receiveDuration", "sendReceiveDuration"}) {
        // A figure to which no value has been added appears as None; the key itself is always
        // present.
        report[name] = reportOf(self.attr(name));
    }
    return report;
}

py::str devRepr(py::object self) {
    py::dict wrapped;
    wrapped["DeviceStatistics"] = self.attr("getStat")();
    return toJson(wrapped);
}

// ---- ConnStatistics ------------------------------------------------------------------------

void connInit(py::object self) {
    // These Stat objects belong to this object alone and are not part of the tree, so they do not
    // enter its totals.
    self.attr("repeats") = tarvoskClass("Stat")();
    // The 0 is the history size, so durations are reported without a "hist" entry, while repeats
    // keep the default of the last ten values.
    self.attr("duration") = tarvoskClass("StatSec")(0);
    self.attr("errors") = 0;
    callBaseInit(self);
}

// Takes no names, unlike the other views, and resets errors separately because it is a plain
// number without a clear method.
void connClear(py::object self) {
    self.attr("repeats").attr("clear")();
    self.attr("duration").attr("clear")();
    self.attr("errors") = 0;
}

py::dict connGetStat(py::object self) {
    py::dict report;
    report["duration"] = reportOf(self.attr("duration"));
    report["repeats"] = reportOf(self.attr("repeats"));
    // Reported as it is, so it reads 0 when nothing has happened, where the two Stat reports are
    // None.
    report["errors"] = self.attr("errors");
    return report;
}

py::str connRepr(py::object self) { return toJson(self.attr("getStat")()); }

}  // namespace

void defineStatisticsViews(py::module_ &m) {
    const char *clearDoc = "Clear some or all statistics.";
    const char *reprDoc = "Returns the object data in JSON format";
    // The other view classes derive from this one, so it must be created first;
    // defineStatisticsTree later fetches it from the module by name.
    py::object base;
    {
        ClassStatement c(m, "BaseStatistics", py::tuple(), "Base Statistics");
        c.init(&baseInit);
        c.method("getStatistic", &getStatistic, "Get statistic by name", "name"_a);
        base = c.create();
    }
    {
        ClassStatement c(m, "MasterStatistics", py::make_tuple(base), "Master driver statisticts");
        c.init(&masterInit, "stat"_a, "drv"_a, "addr"_a = py::none());
        c.method("clear", &masterClear, clearDoc, "ports"_a = py::none(), "values"_a = py::none());
        c.method("getPortStat", &masterPortStat, "Get master port statistics (dict or None)", "port"_a);
        c.method("getStat", &masterGetStat, "Get master statistics (dict)", "port"_a = py::none());
        c.method("__repr__", &masterRepr, reprDoc);
        c.create();
    }
    {
        ClassStatement c(m, "DevStatistics", py::make_tuple(base), "Device statistics");
        c.init(&devInit, "stat"_a, "drv"_a, "port"_a = py::none(), "address"_a = py::none());
        c.method("clear", &devClear, clearDoc, "values"_a = py::none());
        c.method("getStat", &devGetStat, "Get device statistics (dict)");
        c.method("__repr__", &devRepr, reprDoc);
        c.create();
    }
    {
        ClassStatement c(m, "ConnStatistics", py::make_tuple(base), "Connection statistics");
        c.init(&connInit);
        c.method("clear", &connClear, "Clear statistics");
        c.method("getStat", &connGetStat, "Get connection statistics (dict)");
        c.method("__repr__", &connRepr, reprDoc);
        c.create();
    }
}

}  // namespace tarvosk::statistics

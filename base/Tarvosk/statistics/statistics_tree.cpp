// Statistics: the statistics tree of the process. Eleven mappings keyed by master
// selector (driver name, address), five of them with a second level per port, and
// devConnectDuration keyed by connection (address, port). Views are made once per
// selector and cached; entries are only ever added, clearing resets Stat objects in place.
#include "common/interned.hpp"
#include "Tarvosk/statistics/statistics.hpp"

#include "common/class_builder.hpp"
#include "common/interop.hpp"

namespace tarvosk::statistics {
using kx::ClassStatement;
using namespace pybind11::literals;

namespace {

// Creation order of the statistic mappings.
constexpr const char *kStatMappings[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
    "masterConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
    "drvConnectDuration", "devConnectDuration"};
// The ten mappings keyed by master selector, in report order (devConnectDuration excluded).
constexpr const char *kDriverStats[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
    "masterConnectDuration", "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
    "sendReceiveDuration"};
// Master-level statistics and the Stat class each gets.
constexpr std::pair<const char *, const char *> kMasterLeaves[] = {
    {"discoveryAllDuration", "StatMs"}, {"discoveryAddrDuration", "StatMs"}, {"discoveryAllRepeats", "Stat"},
    {"discoveryAddrRepeats", "Stat"}, {"masterConnectDuration", "StatSec"}};
// Port statistics and the Stat class each gets, in creation order.
constexpr std::pair<const char *, const char *> kPortLeaves[] = {
    {"receiveRepeats", "Stat"}, {"sendRepeats", "Stat"}, {"receiveDuration", "StatMs"},
    {"sendReceiveDuration", "StatMs"}, {"drvConnectDuration", "StatSec"}};
// Port statistics in report order.
constexpr const char *kPortReport[] = {"drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                                       "sendReceiveDuration"};

const char *kSim = "Sim";


py::object attrOf(py::handle obj, PyObject *name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object callMethod(py::handle obj, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::list oneItemList(py::object value) {
    py::list one;
    one.append(value);
    return one;
}

bool isText(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

void treeInit(py::object self, py::object drivers) {
    self.attr("active") = true;
    // These dicts must stay the same objects for the life of the tree: _driverStats and the master
    // views hold references to them, and treeClear recognises them by identity.
    for (const char *name : kStatMappings) self.attr(name) = py::dict();
    self.attr("_cache") = py::dict();
    py::dict addrPorts;
    // Present from the start, so that treeClear accepts the address "sim" even before a simulated
    // device has been used.
    addrPorts["sim"] = py::list();
    self.attr("_addrPorts") = addrPorts;
    py::list driverStats;
    for (const char *name : kDriverStats) driverStats.append(self.attr(name));
    self.attr("_driverStats") = driverStats;
    self.attr("_addrStats") = oneItemList(self.attr("devConnectDuration"));
    py::list names;
    for (auto drv : drivers) names.append(drv.attr("driverName")());
    self.attr("_driverNames") = names;
    // Has to run last: it collects the public attributes that hold a dict at this moment. The
    // eleven mappings are found; active is a bool and the other names start with an underscore, so
    // they stay out.
    tarvoskClass("BaseStatistics").attr("__init__")(self);
}

// ---- selectors ----------------------------------------------------------------------

py::tuple getMasterSel(py::object drv, py::object addr) {
    // Gives the (driver name, address) key. Driver "A" with address "m1" gives ("A", "m1");
    // without an address the base driver's name and the driver's own address are used. For "Sim"
    // the address argument is ignored, so simulated masters share one key.
    py::object drvname = drv.attr("driverName")();
    if (drvname.equal(py::str(kSim))) return py::make_tuple(drvname, "sim");
    if (py::bool_(addr)) return py::make_tuple(drvname, addr);
    // A master driver asking for itself is filed under its base driver's family.
    return py::make_tuple(drv.attr("baseDrv").attr("driverName")(), drv.attr("address"));
}

// Gives (driver name, address, port), with the first two forming the master selector. "Sim" maps
// to port 0 whatever was passed, so simulated devices share one set of figures.
py::tuple getDeviceSel(py::object drv, py::object port, py::object address) {
    py::object drvname = callMethod(drv, kx::name<"driverName">().ptr());
    if (drvname.equal(kx::name<"Sim">())) return py::make_tuple(drvname, "sim", 0);
    // This test must precede the one on address: a device driver asking for itself passes neither
    // port nor address and would otherwise be taken for a master driver.
    if (port.is_none() && py::hasattr(drv, "master")) {  // a device driver asking for itself
        return py::make_tuple(drv.attr("baseDrv").attr("driverName")(), drv.attr("master").attr("address"),
                              drv.attr("port"));
    }
    if (address.is_none()) {  // a master driver asking for one of its ports
        py::object base = attrOf(drv, kx::name<"baseDrv">().ptr());
        return py::make_tuple(callMethod(base, kx::name<"driverName">().ptr()), attrOf(drv, kx::name<"address">().ptr()),
                              port);
    }
    return py::make_tuple(drvname, address, port);
}

// ---- structure ------------------------------------------------------------------------

void checkMaster(py::object self, py::object sel) {
    // One mapping is tested on behalf of all five, which works because they are filled together
    // here. Existing entries are never replaced, since views hold the Stat objects.
    if (!self.attr("discoveryAllDuration").contains(sel)) {
        for (auto [name, cls] : kMasterLeaves) self.attr(name)[sel] = tarvoskClass(cls)();
    }
    // Only the empty second level is made here; checkDev adds the Stat objects per port.
    if (!self.attr("receiveRepeats").contains(sel)) {
        for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
                                 "drvConnectDuration"}) {
            self.attr(name)[sel] = py::dict();
        }
    }
}

void checkDev(py::object self, py::object drvName, py::object addr, py::object port) {
    py::tuple sel = py::make_tuple(drvName, addr);
    py::tuple selcom = py::make_tuple(addr, port);
    // Must come first, as the lookups by sel below need the dicts that checkMaster creates.
    self.attr("checkMaster")(sel);
    // receiveRepeats stands for the five port mappings, which gain a port together in this loop.
    if (!self.attr("receiveRepeats")[sel].contains(port)) {
        for (auto [name, cls] : kPortLeaves) self.attr(name)[sel][port] = tarvoskClass(cls)();
    }
    // The key has no driver name, so drivers "A" and "B" that both use port 3 of "m1" share the
    // Stat under ("m1", 3).
    py::object conn = self.attr("devConnectDuration");
    if (!conn.contains(selcom)) conn[selcom] = tarvoskClass("StatSec")();
}

// Returns the tree's own list, not a copy, so ports appended later also show in master views that
// hold it.
py::object addrPortsFor(py::handle self, py::handle addr) {
    py::object addrPorts = self.attr("_addrPorts");
    if (!addrPorts.contains(addr)) addrPorts[addr] = py::list();
    return addrPorts[addr];
}

py::object getMasterStatistics(py::object self, py::object drv, py::object addr) {
    py::object sel = self.attr("getMasterSel")(drv, addr);
    py::object cache = self.attr("_cache");
    // Master views are cached under pairs and device views under triples, so both kinds fit in one
    // dict without clashing.
    if (cache.contains(sel)) return cache[sel];
    // The constructor of MasterStatistics indexes _addrPorts with the same argument and would
    // raise KeyError if the entry were missing.
    addrPortsFor(self, addr);  // the view's port list, under the address argument as passed
    py::object view = tarvoskClass("MasterStatistics")(self, drv, addr);
    cache[sel] = view;
    return view;
}

py::object getDevStatistics(py::object self, py::object drv, py::object port, py::object address) {
    // The first element is the object on which the method is looked up, and it counts towards the
    // 4. As getDeviceSel is a static method, it receives just the other three.
    PyObject *args[] = {self.ptr(), drv.ptr(), port.ptr(), address.ptr()};
    PyObject *found = PyObject_VectorcallMethod(kx::name<"getDeviceSel">().ptr(), args, 4, nullptr);
    if (!found) throw py::error_already_set();
    py::object sel = py::reinterpret_steal<py::object>(found);
    py::object cache = attrOf(self, kx::name<"_cache">().ptr());
    // An exact dict is searched once instead of twice (test, then fetch). A null result means
    // either a miss or an error such as an unhashable key, so the error state is tested before
    // going on.
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *view = PyDict_GetItemWithError(cache.ptr(), sel.ptr());  // borrowed
        if (view) return py::reinterpret_borrow<py::object>(view);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (cache.contains(sel)) {
        return cache[sel];
    }
    // Address and port come from the selector, not from the arguments, which may be None or
    // replaced: a simulated device is listed as port 0 of "sim".
    py::object ports = addrPortsFor(self, sel[py::int_(1)]);
    py::object aport = sel[py::int_(2)];
    // The port may already be listed through another driver at the same address, hence the test
    // against duplicates.
    if (!ports.contains(aport)) ports.attr("append")(aport);
    py::object view = tarvoskClass("DevStatistics")(self, drv, port, address);
    // Stored only after the constructor has succeeded, so a failure leaves no entry in the cache.
    cache[sel] = view;
    return view;
}

// ---- clearing -------------------------------------------------------------------------------

void clearStat(py::object astat) {
    // Mappings have to be recognised first, because a dict has a clear method too: calling that
    // would drop the Stat objects from the tree while views still hold them. The recursion keeps
    // all keys and resets just the Stat objects at the bottom.
    if (py::isinstance(astat, kx::hostModule("collections.abc").attr("Mapping"))) {
        for (auto value : astat.attr("values")()) clearStat(py::reinterpret_borrow<py::object>(value));
    } else {
        astat.attr("clear")();
    }
}

// Called before any clearing starts, so an unknown driver or address raises KeyError with all
// figures unchanged.
void checkKnown(py::handle selection, py::handle known, const char *what) {
    for (auto item : selection) {
        if (!known.contains(item)) throw py::key_error(std::string(what) + kx::toStr(item));
    }
}

// Compares by identity, because dicts compare by content: before first use the mappings are all
// empty and thus equal, devConnectDuration included.
bool isDriverStat(py::handle self, py::handle astat) {
    for (auto s : self.attr("_driverStats")) {
        if (s.is(astat)) return true;
    }
    return false;
}

void treeClear(py::object self, py::object addr, py::object values, py::object driver) {
    if (py::bool_(addr) && isText(addr)) addr = oneItemList(addr);
    if (py::bool_(driver) && isText(driver)) driver = oneItemList(driver);
    // None and empty selections both count as no filter.
    bool byDriver = py::bool_(driver), byAddr = py::bool_(addr);
    if (byDriver) checkKnown(driver, self.attr("_driverNames"), "Driver not found: ");
    if (byAddr) checkKnown(addr, self.attr("_addrPorts"), "Address not found: ");
    py::object clear = self.attr("_clearStat");
    for (auto val : statNamesOr(self, values)) {
        py::object astat = self.attr("getStatistic")(val);
        if ((!byDriver && !byAddr) || !isDriverStat(self, astat)) {
            clear(astat);  // devConnectDuration is keyed by connection: cleared as a whole
            continue;
        }
        py::list drivers;
        if (byDriver) {
            drivers = py::list(driver);
        } else {
            // Without a driver filter each driver found in the keys qualifies. One with two
            // addresses is listed twice, which only repeats a reset that has already been done.
            for (auto key : astat) drivers.append(key[py::int_(0)]);
        }
        for (auto item : py::reinterpret_borrow<py::dict>(astat)) {
            py::object sdrv = item.first[py::int_(0)], sadr = item.first[py::int_(1)];
            for (auto drv : drivers) {
                // Driver "A" with address "m1" clears the entry ("A", "m1") but leaves ("A", "m2")
                // and ("B", "m1"). The value may be a Stat or a dict of ports; _clearStat takes
                // both. No key changes, so the iteration stays valid.
                if (sdrv.equal(drv) && (!byAddr || addr.contains(sadr))) clear(item.second);
            }
        }
    }
}

// ---- reports ----------------------------------------------------------------------------------

py::object statReport(py::object stat) {
    // Callers pass the result of a dict's get, so None stands for an unknown selector or port. A
    // Stat without values reports None as well.
    if (!py::bool_(stat)) return py::none();
    return stat.attr("getStat")();
}

py::object mergestat(py::object stats) {
    if (!py::bool_(stats)) return py::none();
    // The values may be Stat objects or dicts of them by port, and StatMerge unpacks that one
    // level. This lets the same function merge one master's ports or a whole mapping over all
    // masters.
    return tarvoskClass("StatMerge")(py::list(stats.attr("values")())).attr("getStat")();
}

py::dict treeGetStat(py::object self, py::object getPorts) {
    py::object merged = self.attr("mergestat");
    py::object single = self.attr("stat");
    py::dict report;
    for (const char *name : {"discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                             "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                             "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                             "sendReceiveDuration"}) {
        // Totals over all masters; a mapping without entries, or with no values added yet, gives
        // None.
        report[name] = merged(self.attr(name));
    }
    py::dict masters;
    report["masters"] = masters;
    bool withPorts = py::bool_(getPorts);
    py::object receiveRepeats = self.attr("receiveRepeats");
    // Any of the ten mappings keyed by master selector could supply the keys, as checkMaster gives
    // a selector its entry in each of them.
    for (auto sel : receiveRepeats) {
        py::object masterread = receiveRepeats.attr("get")(sel);
        py::dict entry;
        entry["driver"] = sel[py::int_(0)];
        for (auto [name, cls] : kMasterLeaves) entry[name] = single(self.attr(name).attr("get")(sel));
        for (const char *name : kPortReport) entry[name] = merged(self.attr(name).attr("get")(sel));
        // The "ports" entry appears only on request and only for a master that has at least one
        // port.
        if (withPorts && py::bool_(masterread)) {
            py::dict ports;
            for (auto port : masterread) {
                py::dict portEntry;
                for (const char *name : kPortReport) portEntry[name] = single(self.attr(name)[sel].attr("get")(port));
                ports[port] = portEntry;
            }
            entry["ports"] = ports;
        }
        masters[sel[py::int_(1)]] = entry;
    }
    return report;
}

py::str treeRepr(py::object self) {
    py::dict wrapped;
    // Uses the default of getPorts, so the text has no figures for single ports.
    wrapped["GlobalStatistics"] = self.attr("getStat")();
    return toJson(wrapped);
}

}  // namespace

void defineStatisticsTree(py::module_ &m) {
    // The base class is taken from the module, so defineStatisticsViews has to run before this
    // function.
    ClassStatement c(m, "Statistics", py::make_tuple(m.attr("BaseStatistics")), "Statisticts");
    c.init(&treeInit, "drivers"_a);
    c.method("getMasterStatistics", &getMasterStatistics, "drv"_a, "addr"_a = py::none());
    c.method("getDevStatistics", &getDevStatistics, "drv"_a, "port"_a = py::none(), "address"_a = py::none());
    c.method("checkMaster", &checkMaster, "sel"_a);
    c.method("checkDev", &checkDev, "drvName"_a, "addr"_a, "port"_a);
    c.method("clear", &treeClear, "addr"_a = py::none(), "values"_a = py::none(), "driver"_a = py::none());
    c.staticmethod("_clearStat", &clearStat, "astat"_a);
    c.method("getStat", &treeGetStat, "getPorts"_a = false);
    c.method("__repr__", &treeRepr, "Returns the object data in JSON format");
    c.staticmethod("getMasterSel", &getMasterSel, "drv"_a, "addr"_a = py::none());
    c.staticmethod("getDeviceSel", &getDeviceSel, "drv"_a, "port"_a = py::none(), "address"_a = py::none());
    // Static, since the views call stat, mergestat and _clearStat on the class without having a
    // tree at hand.
    c.staticmethod("stat", &statReport, "stat"_a);
    c.staticmethod("mergestat", &mergestat, "stats"_a);
    c.create();
}

}  // namespace tarvosk::statistics

// IoddMasterDriver: the constructor with the whole idle state of a master driver, and the
// small operations that the base answers itself (identity, validity, event timing).
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

namespace corvanebase::master_core {

// A bridge object passed as the address is unpacked into its address and mac and kept in
// _cachedBridge; with a plain address, bridge and mac stay None. The refusal below comes before
// the first attribute is set, so a refused call leaves none of this state on self.
void init(Obj self, Obj baseDrv, Obj address, Obj options, Obj /*connect*/) {
    Obj bridge = py::none();
    Obj mac = py::none();
    if (py::isinstance(address, moduleAttr("IoddMasterBridge"))) {
        bridge = address;
        address = bridge.attr("address");
        mac = bridge.attr("mac");
    }
    // An address that is None or empty skips the registry check.
    if (truthy(address) &&
        truthy(moduleAttr("IoddBaseDriver").attr("commonDrivers").attr("checkMasterDriver")(address))) {
        std::string msg = kx::toStr(self.attr("driverName")()) + " master already active for \"" +
                          kx::toStr(address) + "\"";
        kx::raiseTarvosk("DriverException", msg);
    }
    py::module_ m = module();
    self.attr("_connected") = false;
    self.attr("_cachedBridge") = bridge;
    self.attr("baseDrv") = baseDrv;
    self.attr("address") = address;
    self.attr("mac") = mac;
    self.attr("numPorts") = 0;
    self.attr("_masterInfo") = py::none();
    // No port has a slot yet, in step with numPorts 0. getCachedInspectionLevel indexes this list
    // by port, so it needs its slots before that call.
    self.attr("_inspLevels") = py::list();
    self.attr("_dioPorts") = py::list();
    self.attr("_nConnErr") = 0;
    self.attr("commands") = py::none();
    self.attr("_threadLock") = m.attr("threading").attr("Lock")();
    self.attr("_commThreadLock") = py::none();
    if (options.is_none()) options = py::dict();

    self.attr("_eventCallback") = py::none();
    self.attr("_eventCallbacks") = py::none();
    self.attr("_eventCollectionSizes") = options.attr("get")("eventCollectionSize", 10);
    // None until the first event, when collectEvent builds one slot per port; the port count is
    // still 0 here.
    self.attr("_eventCollections") = py::none();
    // Must exist from the start: collectEvent appends to it and clearEventCollection clears it
    // without testing for None.
    self.attr("eventCollectionOrder") = m.attr("deque")();
    self.attr("eventCollectionFifo") = py::none();
    self.attr("_eventTimer") = py::none();
    // The disconnect waits poll this flag and go on as soon as it is false.
    self.attr("_eventTimerCbActive") = false;
    self.attr("_waitEvents") = py::dict();
    self.attr("_waitEventRets") = py::dict();
    self.attr("eventOrder") = m.attr("deque")();
    self.attr("_lastEventCheckTime") = m.attr("time").attr("time")();

    // The period: the option or the class default, raised to the class minimum; a
    // minimum of 0 means the master kind has no events, so checking stays off.
    Obj minimum = self.attr("getMinEventCheckPeriod")();
    Obj period = options.attr("get")("eventCheckPeriod", self.attr("getDefaultEventCheckPeriod")());
    if (!truthy(minimum)) {
        period = minimum;
    } else if (truthy(period) && period < minimum) {
        // With a minimum of 0.1, a period of 0.02 becomes 0.1 and 2 stays 2. A period of 0 or None
        // is not raised, and the truth test also keeps None out of the comparison, which would
        // throw.
        period = minimum;
    }
    self.attr("_eventCheckPeriod") = period;

    // The disconnect code takes a falsy _pdTimer to mean that there is no stream timer to end.
    for (const char *name : {"_pdTimer", "_pdIodd", "_pdFile"}) self.attr(name) = py::none();
    self.attr("_pdTimeFormat") = py::str("");
    for (const char *name : {"_pdWriter", "_pdStartTime", "_pdSampleTimeMs"}) self.attr(name) = py::none();
    self.attr("_pdTimedReading") = false;
    for (const char *name : {"_pdStreamReadNamedValues", "_pdPlot", "_pdCallback"}) self.attr(name) = py::none();
    self.attr("_pdErrors") = 0;
    for (const char *name : {"_pdPort", "_pdDelta", "_pdTable"}) self.attr(name) = py::none();
    self.attr("_pdMaxNum") = 0;
    // Fetched by connectStat on first use, under _threadLock.
    self.attr("stat") = py::none();
}

Obj getDriverInfo(Obj self) { return self.attr("baseDrv").attr("getDriverInfo")(); }

// Goes through the attribute of self, so a subclass that overrides getDriverInfo also decides the
// version.
Obj getDriverVersion(Obj self) { return self.attr("getDriverInfo")()["version"]; }

Obj connected(Obj self) { return self.attr("_connected"); }

// An empty info counts as not cached, like None. The fetched result is returned without being
// stored here.
Obj getCachedMasterInfo(Obj self) {
    Obj info = self.attr("_masterInfo");
    if (truthy(info)) return info;
    return self.attr("getMasterInfo")();
}

Obj isValid(Obj self) { return self.attr("baseDrv").attr("isValid")(); }

void refreshOptions(Obj, Obj) {}

bool isMasterEventCode(Obj, Obj) { return false; }

void doNothing(Obj) {}

void stopEventCallback(Obj, Obj) {}

Obj getStat(Obj self, Obj port) {
    // Asked before every request that is given no statistics object: the names are made
    // once (interned), so the look-ups hit the interpreter's type-attribute cache.
    static PyObject *globalStat = PyUnicode_InternFromString("globalStat");
    // Both interned names are kept for the life of the process, so their references are never
    // released.
    static PyObject *getDevStatistics = PyUnicode_InternFromString("getDevStatistics");
    PyObject *tree = PyObject_GetAttr(moduleAttr("IoddBaseDriver").ptr(), globalStat);
    if (!tree) throw py::error_already_set();
    // Takes over the new reference from PyObject_GetAttr, which keeps the object alive during the
    // call below; args holds only borrowed pointers.
    Obj owned = py::reinterpret_steal<Obj>(tree);
    PyObject *args[] = {tree, self.ptr(), port.ptr()};
    // The count of 3 includes the receiver in args[0], so Python sees getDevStatistics(self,
    // port).
    PyObject *view = PyObject_VectorcallMethod(getDevStatistics, args, 3, nullptr);
    if (!view) throw py::error_already_set();
    return py::reinterpret_steal<Obj>(view);
}

double defaultEventCheckPeriod() { return 0.5; }

double minEventCheckPeriod() { return 0.1; }

bool isSpeedSlow() { return false; }

}  // namespace corvanebase::master_core

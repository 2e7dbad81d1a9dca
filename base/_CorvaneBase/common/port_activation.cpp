// CommonMasterDriver._activatePortsEx: brings the selected ports into IO-Link mode
// when a master connects or lists its devices, as the option "activatePorts" asks:
//   "on"   configures every selected port,
//   "once" configures the selected ports not handled before,
//   "auto" acts as "once" on a master without activated ports, else as "off",
//   "off"  only reports the ports whose known mode is activated.
#include "_CorvaneBase/common/common_master.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/common/common_support.hpp"

#include <string>

namespace corvanebase::common_master {
using namespace pybind11::literals;
using common::logTo;
using common::sleepSecs;

namespace {

constexpr double kCheckPassSecs = 0.333;
constexpr double kPage1RetrySecs = 0.25;
constexpr int kCheckPasses = 15;
constexpr int kQuietLastPass = 6;       // without changes: at most seven passes ...
constexpr double kQuietCheckSecs = 2.5;  // ... or this long
constexpr int kPage1Attempts = 7;

// A mode that has not been read yet (None) does not count as activated.
bool modeActivated(py::handle mode) { return !mode.is_none() && py::bool_(mode.attr("activated")()); }

bool contains(py::handle container, py::handle item) {
    return py::reinterpret_borrow<py::object>(container).contains(item);
}

py::list withoutDio(py::handle ports, py::handle dioPorts) {
    py::list out;
    for (py::handle p : ports)
        if (!contains(dioPorts, p)) out.append(p);
    return out;
}

double now() { return kx::toFloat(common::hostTime()); }

py::list copyList(py::handle seq) {
    PyObject *copy = PySequence_List(seq.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// Step 16: page 1 of an active port and, where the master supports it, the
// process-data output length that the device announces.
void setupActivePort(py::object self, py::object port, py::object portMode, py::object dscfg, py::object noLock,
                     py::handle logger) {
    py::object ret;
    for (int attempt = 1;; ++attempt) {
        try {
            ret = self.attr("read")(port, 0, "noLock"_a = noLock);
            break;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            py::error_already_set err = kx::anyFailure();
            if (attempt == kPage1Attempts) {
                logTo(logger, "warning", "%s: read page 1 of port %s: %s", self.attr("address"), port, err.value());
                return;
            }
            sleepSecs(kPage1RetrySecs);
        }
    }
    if (!py::bool_(ret) || !py::bool_(self.attr("_pdByteLenSupport"))) return;
    py::object pdOutByteLen = common::deviceAttr("parseDirectParameterPage")(ret)[py::int_(2)];
    self.attr("setPortConfig")(port, portMode, "dsCfg"_a = dscfg, "outBytes"_a = pdOutByteLen, "lastPort"_a = false,
                               "noLock"_a = noLock);
    self.attr("_checkAndReactivateIolinkMode")(port, portMode, dscfg, pdOutByteLen, "checkConn"_a = true,
                                               "noLock"_a = noLock);
}

}  // namespace

py::list activatePortsEx(py::object self, py::object ports, py::object options, py::object activatePortsDef,
                         py::object noLock) {
    // 1. Options.
    if (options.is_none()) options = py::dict();
    std::string activatePorts = kx::toStr(options.attr("get")("activatePorts", activatePortsDef).attr("lower")());
    py::object onlyConnected = options.attr("get")("onlyConnected");
    py::object dscfg = common::masterAttr("DataStorageCfg").attr("fromStr")(options.attr("get")("DSconfig", "disabled"));
    py::object portMode = common::masterAttr("Mode").attr("fromStr")(options.attr("get")("portMode", "operate"));
    py::object logger = kx::apiLogger();
    py::object address = self.attr("address");

    // 2. Selection.
    if (ports.is_none()) {
        ports = self.attr("_getPorts")(onlyConnected);
    } else if (!py::isinstance<py::list>(ports)) {
        py::list one;
        one.append(ports);
        ports = one;
    }

    // 3. Snapshot.
    py::object dioPorts = self.attr("_dioPorts");
    py::list activated = copyList(self.attr("_portsActivated"));
    bool anyActivated = false;
    for (size_t i = 0; i < activated.size(); ++i)
        if (!contains(dioPorts, py::int_(i)) && py::bool_(activated[i])) anyActivated = true;
    py::list doActivatePorts = withoutDio(ports, dioPorts);

    // 4. "auto" on a master without activated ports: look at the actual modes first.
    if (activatePorts == "auto" && !anyActivated) {
        self.attr("_activateReadPortModes")(noLock);
        py::ssize_t n = kx::toInt<py::ssize_t>(py::int_(self.attr("numPorts")));
        for (py::ssize_t i = 0; i < n; ++i) {
            bool act = modeActivated(self.attr("_portModes")[py::int_(i)]);
            self.attr("_portsActivated")[py::int_(i)] = py::bool_(act);
            activated[py::int_(i)] = py::bool_(act);
            anyActivated = anyActivated || act;
        }
        if (!anyActivated) {
            activatePorts = "once";
            py::list all;
            for (py::ssize_t i = 0; i < n; ++i) all.append(py::int_(i));
            doActivatePorts = withoutDio(all, dioPorts);
        }
    }

    // 5. Report-only modes.
    if (activatePorts == "off" || activatePorts == "auto") {
        py::list result;
        py::object modes = self.attr("_portModes");
        py::ssize_t n = py::len(modes);
        for (py::ssize_t i = 0; i < n; ++i)
            if (modeActivated(modes[py::int_(i)]) && contains(ports, py::int_(i))) result.append(py::int_(i));
        return result;
    }
    logTo(logger, "debug", "%s: activate ports", address);

    // 6. Configuration.
    py::list setPorts;
    for (py::handle p : doActivatePorts)
        if (activatePorts == "on" || (activatePorts == "once" && !py::bool_(activated[p]))) setPorts.append(p);
    self.attr("_activateSetPortConfigs")(setPorts, portMode, dscfg, logger, noLock);

    // 7-10. Mode check: ports that the master did not take into IO-Link mode are set again.
    py::object changed = py::int_(0);
    size_t nDio = py::len(self.attr("_dioPorts"));
    logTo(logger, "debug", "%s: check actual mode", address);
    for (py::handle p : doActivatePorts)
        if (!py::bool_(activated[p]))
            changed = changed + self.attr("_checkAndReactivateIolinkMode")(p, portMode, "noLock"_a = noLock);
    if (nDio == 0 && py::len(self.attr("_dioPorts")) > 0)
        logTo(logger, "debug", "DIO ports detected for %s: %s", address, self.attr("_dioPorts"));
    bool anyChange = py::bool_(changed);
    if (anyChange) sleepSecs(kSettleSecs);

    // 11-12. Activity check: wait until the devices answer.
    logTo(logger, "debug", "%s: check ports", address);
    py::object numPortsBefore = self.attr("numPorts");
    bool valid = false;
    double t0 = now();
    for (int repeat = 0; repeat < kCheckPasses; ++repeat) {
        for (py::handle p : doActivatePorts) {
            if (py::bool_(activated[p])) {
                valid = true;
                continue;
            }
            py::tuple state = common::unpack(self.attr("_isPortActive")(p, noLock), 3);
            valid = valid || py::bool_(state[0]);
            if (repeat == kCheckPasses - 1)
                logTo(logger, "debug", "%s, port %s: activated port check: status = %s", address, p, state[2]);
            activated[p] = py::bool_(py::bool_(state[1]));
        }
        double dt = now() - t0;
        bool allActive = true;
        for (py::handle p : doActivatePorts)
            if (!py::bool_(activated[p])) allActive = false;
        if ((!anyChange && (dt > kQuietCheckSecs || repeat == kQuietLastPass)) || allActive) break;
        sleepSecs(kCheckPassSecs);
    }

    // 13. Ports without device are switched off; they count as handled.
    logTo(logger, "debug", "%s: deactivate ports", address);
    py::list deactPorts;
    for (py::handle p : doActivatePorts)
        if (!py::bool_(activated[p])) deactPorts.append(p);
    if (deactPorts.size() > 0) {
        self.attr("_activateDeactivatePorts")(deactPorts, noLock);
        for (py::handle p : deactPorts) self.attr("_portsActivated")[p] = py::bool_(true);
    }

    // 14. No activated port before and none in IO-Link mode now.
    if (!anyActivated && !valid) kx::raiseTarvosk("MasterMalfunctionException", self);

    // 15-16. Page 1 of the active ports.
    logTo(logger, "debug", "%s: read page1 and setup ports", address);
    py::list activePorts;
    for (size_t i = 0; i < activated.size(); ++i)
        if (py::bool_(activated[i]) && contains(ports, py::int_(i))) activePorts.append(py::int_(i));
    for (py::handle p : activePorts)
        setupActivePort(self, py::reinterpret_borrow<py::object>(p), portMode, dscfg, noLock, logger);

    // 17. A vendor operation found fewer ports: shorten the per-port lists.
    py::object numPortsNow = self.attr("numPorts");
    if (numPortsNow < numPortsBefore) {
        py::slice head(py::int_(0), numPortsNow, py::none());
        for (const char *name : {"_portModes", "_dioModes", "_portsActivated"})
            self.attr(name) = self.attr(name)[head];
    }
    return activePorts;
}

}  // namespace corvanebase::common_master

// IoddMasterDriver: port selection, port modes of several ports, page 1 of a port's device,
// and the static helpers for port modes, validation and identification names.
#include "_CorvaneBase/core/core.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/master/master_core.hpp"
#include "common/interop.hpp"

#include <climits>

using namespace pybind11::literals;

namespace corvanebase::master_core {
namespace {


// `port` counted from the end when it lies in -numPorts .. -1.
py::int_ fromEnd(py::int_ port, long long numPorts) {
    int overflow = 0;
    // A number too large for long long sets overflow instead of raising, and the port then goes
    // back unchanged.
    long long p = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    // With 4 ports, -1 becomes 3 and -4 becomes 0, while -5 stays -5; a port outside the range is
    // passed on, not refused.
    if (overflow == 0 && p < 0 && p >= -numPorts) return py::int_(p + numPorts);
    return port;
}

py::list portRange(long long num) {
    py::list out;
    for (long long p = 0; p < num; ++p) out.append(p);
    return out;
}

long long numPortsOf(Obj self) { return kx::toInt<long long>(self.attr("numPorts")); }

}  // namespace

// Turns a port selection into a list of port numbers. With no selection, a data list sets the
// count: three data items give ports 0, 1 and 2, whatever numPorts is. No upper limit is checked
// here, so port 9 of a 4-port master comes back as 9.
py::list parsePorts(Obj self, Obj ports, Obj data) {
    long long numPorts = numPortsOf(self);
    if (ports.is_none()) return portRange(isPyList(data) ? static_cast<long long>(py::len(data)) : numPorts);
    py::list out;
    if (truthy(kx::tarvosk().attr("is_list")(ports))) {
        for (py::handle p : ports) out.append(fromEnd(kx::pyInt(p), numPorts));
    } else {
        out.append(fromEnd(kx::pyInt(ports), numPorts));
    }
    return out;
}

// Tells whether a caller who named one bare number should get the bare result. A selection such as
// [2] also yields one result but is no number, so its result stays a list.
bool isSinglePortRet(Obj ret, Obj ports) {
    return py::len(ret) == 1 && (PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()));
}

// Has three answers: None gives every port, a true value the ports registered under this master's
// address, and a false value the remaining ones in ascending order.
py::list getPorts(Obj self, Obj onlyConnected) {
    long long numPorts = numPortsOf(self);
    if (onlyConnected.is_none()) return portRange(numPorts);
    Obj registered = moduleAttr("IoddBaseDriver").attr("commonDrivers").attr("getPorts")(self.attr("address"));
    py::list connectedPorts(registered.attr("keys")());
    if (truthy(onlyConnected)) return connectedPorts;
    py::list out;
    for (long long p = 0; p < numPorts; ++p) {
        if (!connectedPorts.contains(py::int_(p))) out.append(p);
    }
    return out;
}

// The shape of the result follows the request: None or a list gives a list of modes, even for one
// port, and a single port gives its bare mode.
Obj getPortModes(Obj self, Obj ports) {
    py::list list = self.attr("_parsePorts")(ports);
    Obj getPortMode = self.attr("getPortMode");
    if (ports.is_none() || isPyList(ports)) {
        py::list modes;
        for (py::handle p : list) modes.append(getPortMode(p));
        return modes;
    }
    if (list.empty()) throw py::index_error("list index out of range");
    return getPortMode(list[0]);
}

void setPortModes(Obj self, Obj ports, Obj pinCQ, Obj pinDIO, Obj dsCfg, Obj iolVer, Obj inspLevel, Obj vid, Obj did,
                  Obj inBytes, Obj outBytes) {
    py::list list = self.attr("_parsePorts")(ports);
    size_t n = py::len(list);
    // Refuses an empty selection before any port is configured, where getPortModes answers an
    // empty list with an empty result.
    if (n == 0) throw py::index_error("list index out of range");
    Obj setPortConfig = self.attr("setPortConfig");
    for (size_t i = 0; i < n; ++i) {
        // lastPort is true only on the final call: ports [0, 2] give False, then True. If a call
        // raises, the loop ends there, so earlier ports keep their new configuration and no call
        // carries the true flag.
        setPortConfig(list[i], pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                      "lastPort"_a = (i + 1 == n));
    }
}

Obj readPage1(Obj self, Obj port, Obj iodd, Obj noneIfException, Obj noLock) {
    Obj data = py::none();
    // The status lookup sits inside the try as well, so its failure is handled just like a failed
    // read.
    try {
        Obj stat = self.attr("_getStat")(port);
        data = self.attr("read")(port, 0, 0, stat, iodd, noLock);
    } catch (abi::__forced_unwind &) {
        // A forced unwind means the thread is being ended; swallowing it would abort the process,
        // so it must pass through before the general handler.
        throw;
    } catch (...) {
        py::error_already_set e = kx::anyFailure();
        if (!truthy(noneIfException)) kx::raiseTarvosk("DriverException", "Device not found: " + kx::toStr(e.value()));
        data = py::none();
    }
    // Reached after a tolerated failure and also when the read itself returns None; four None
    // values let the caller unpack the result without a special case.
    if (data.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    return moduleAttr("Corvane").attr("parseDirectParameterPage")(data);
}

// Grades a mode as 0, 1 or 2, so the result works both as a yes/no answer and as a level: the two
// PREOPERATE modes give 1, the two OPERATE modes 2, and any other mode 0.
int hasIolink(Obj mode) {
    Obj modes = masterEnum("Mode");
    py::dict levels;
    levels[modes.attr("PREOPERATE")] = 1;
    levels[modes.attr("PREOPERATE_FALLBACK")] = 1;
    levels[modes.attr("OPERATE")] = 2;
    levels[modes.attr("OPERATE_FALLBACK")] = 2;
    return kx::toInt<int>(levels.attr("get")(mode, 0));
}

Obj getIdentName(Obj index, Obj var) {
    // Both ends are included, and this range wins over a given var: index 0x12 takes entry 2 of
    // _identNames.
    if (py::int_(0x10) <= index && index <= py::int_(0x18)) {
        return masterClass().attr("_identNames")[index - py::int_(0x10)];
    }
    if (truthy(var)) return var["name"];
    return py::str("Index ") + py::str(index);
}

void checkValidationCfg(Obj inspLevel, Obj vid, Obj did) {
    // The IDs are tested for truth, so 0 counts as missing just like None. NO_CHECK passes without
    // IDs.
    if (inspLevel.not_equal(masterEnum("InspectionLevel").attr("NO_CHECK")) && (!truthy(vid) || !truthy(did))) {
        throw py::value_error("No vendor and device ID specified along with \"compatible\" inspection level");
    }
}

bool getBoolValue(Obj val) {
    // Bytes must become a number first, because Python counts any non-empty bytes as true:
    // b"\x00\x00" gives 0 and so false, b"\x00\x01" gives 1 and so true.
    if (PyBytes_Check(val.ptr()) || PyByteArray_Check(val.ptr())) {
        val = py::module_::import("builtins").attr("int").attr("from_bytes")(val, "big");
    }
    return truthy(val);
}

}  // namespace corvanebase::master_core

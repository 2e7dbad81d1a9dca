// TMG over USB serial: port configuration guarded by what the master's firmware
// generation supports, checked by reading the C/Q mode back; port activation.
#include "_Corvane/tmg/usb.hpp"
#include "common/failure.hpp"

using namespace pybind11::literals;

namespace corvane::tmgusb {

namespace {

// Refuses port settings that the master cannot take, hands the rest to the parent class's
// setPortConfig, then waits and compares the port mode read back with the one asked for. Both
// refusals come before the hand-over, so a rejected call leaves the port configuration as it was.
// Port activation is a plain forward to `_activatePortsEx`.
constexpr double kSettleTime = 0.25;

py::object coreEnum(const char *name) { return moduleAttr("IoddMasterDriver").attr(name); }

std::string nameOf(py::handle member) {
    return py::hasattr(member, "name") ? kx::toStr(member.attr("name")) : kx::toStr(member);
}

// "Firmware Version" of the cached master information is 3.2.0 or later. Its
// components are hexadecimal (3.A.0 reads 3.10.0); anything unreadable counts as older.
bool newerFirmware(py::object self) {
    try {
        py::object info = self.attr("_masterInfo");
        if (!kx::truthy(info)) return false;
        py::object version = info[py::str("Firmware Version")];
        if (!kx::truthy(version)) return false;
        py::object builtins = py::module_::import("builtins");
        py::list parts;
        // Each dotted part is parsed in base 16 and written back in decimal, so 3.1F.0 is compared
        // as 3.31.0.
        for (py::handle part : version.attr("split")(".")) parts.append(py::str(builtins.attr("int")(part, 16)));
        py::object parse = py::module_::import("packaging.version").attr("parse");
        return parse(py::str(".").attr("join")(parts)) >= parse("3.2.0");
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds the stack as this exception and must pass on; swallowed by
        // the catch-all below, it would abort the process.
        throw;
    } catch (...) {
        kx::anyFailure();
        return false;
    }
}

bool isOneOf(py::handle value, std::initializer_list<py::object> members) {
    for (const py::object &m : members)
        if (py::reinterpret_borrow<py::object>(value).equal(m)) return true;
    return false;
}

}  // namespace

void setPortConfig(py::object definingClass, py::object self, py::object port, py::object pinCQ, py::object pinDIO,
                   py::object inBytes, py::object outBytes, py::object dsCfg, py::object iolVer, py::object inspLevel,
                   py::object vid, py::object did, py::object lastPort, py::object noLock, py::object check) {
    std::string address = kx::toStr(self.attr("address"));
    py::object mode = coreEnum("Mode");
    if (!pinCQ.is_none() &&
        isOneOf(pinCQ, {mode.attr("OPERATE_FALLBACK"), mode.attr("PREOPERATE_FALLBACK"), mode.attr("FALLBACK")}))
        kx::raiseTarvosk("NotSupportedError", "Setting mode \"" + nameOf(pinCQ) + "\" not supported by this master: " +
                                                  address);

    bool newer = newerFirmware(self);
    if (!dsCfg.is_none()) {
        py::object ds = coreEnum("DataStorageCfg");
        // The two generations accept different sets: from 3.2.0 on, ENABLED and UPLOAD are refused
        // and other values pass; before that, only DISABLED and ENABLED are accepted. ENABLED
        // therefore passes on 3.1.0 and is refused on 3.2.0.
        bool refused = newer ? isOneOf(dsCfg, {ds.attr("ENABLED"), ds.attr("UPLOAD")})
                             : !isOneOf(dsCfg, {ds.attr("DISABLED"), ds.attr("ENABLED")});
        if (refused)
            kx::raiseTarvosk("NotSupportedError", "Setting data storage config \"" + nameOf(dsCfg) +
                                                      "\" not supported by this master: " + address);
    }

    // A C++ function has no class cell for the argument-free form of super, so class and instance
    // are given; the search starts behind `definingClass` in the method resolution order.
    py::object next = py::module_::import("builtins").attr("super")(definingClass, self);
    next.attr("setPortConfig")(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort,
                               noLock, check);
    hostSleep(kSettleTime);

    // Without a requested C/Q mode there is nothing to compare, so the port mode is not read.
    if (pinCQ.is_none()) return;
    py::object actual = self.attr("getPortMode")(port, noLock);
    if (!actual.equal(pinCQ))
        kx::raiseTarvosk("DriverException", "Could not set mode " + nameOf(actual) + " to " + nameOf(pinCQ));
}

py::object activatePorts(py::object self, py::object ports, py::object options, py::object noLock) {
    return self.attr("_activatePortsEx")(ports, options, "auto", noLock);
}

}  // namespace corvane::tmgusb

// USB serial base driver: finds USB masters among the host's serial ports by their
// USB identifiers, creates their master drivers and reads their information.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/exit_stop.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/serial_port.hpp"
#include "_CorvaneBase/transport/transport.hpp"
#include "common/interop.hpp"
#include "common/exchange_mark.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace serial_base {
namespace {

using usb::equal;

void init(py::object self, py::object driverPaths, py::object options, py::object portNumbering) {
    self.attr("_active") = false;
    if (truthy(usb::registry().attr("checkBaseDriverActive")(py::type::of(self))))
        kx::raiseTarvosk("DriverException", kx::toStr(self.attr("driverName")()) + " already active.");
    self.attr("_version") = py::none();
    self.attr("_build") = py::none();
    self.attr("_datum") = py::none();
    moduleAttr("IoddBaseDriver").attr("__init__")(self, driverPaths, options, portNumbering);
    self.attr("refreshOptions")(options);
}

// The registry's removal of a base driver disconnects only the masters that report
// themselves connected: a master of this driver whose line was lost (its port closed
// under it) would stay registered as active, and no new master could connect on its
// port name. Such a master is disconnected here first.
void close(py::object self) {
    kx::BaseClose closing(self);
    if (closing.later()) return;
    closing.run([&] {
        py::object reg = usb::registry();
        for (py::handle address : kx::listCopy(reg.attr("getActiveMasterAddresses")())) {
            py::object master = reg.attr("getActiveMasterDriver")(address);
            if (!py::object(master.attr("baseDrv")).is(self) || truthy(master.attr("connected")())) continue;
            try {
                kx::callOverridable(master, "disconnect", py::none(), true);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                net::log("debug", "%s: failed to disconnect: %s", master.attr("driverName")(), e.value());
            }
            if (truthy(reg.attr("checkActiveMasterDriver")(address)))
                reg.attr("removeActiveMasterDriver")(address, true);
        }
        moduleAttr("IoddBaseDriver").attr("close")(self);
    });
}

// Driver location, flag, library name, error text.
py::tuple exist(py::object /*searchPaths*/) { return py::make_tuple(true, true, py::none(), py::none()); }

py::object getMaster(py::object self, py::object target, py::object options, py::object connect) {
    py::object masterType = self.attr("getMasterDriverType")();
    try {
        return masterType(self, target, options, connect);
    } catch (py::error_already_set &e) {
        if (!e.matches(kx::tarvosk().attr("DriverException")) && !usb::isSerialError(e, "SerialTimeoutException"))
            throw;
        std::string text = kx::toStr(e.value());
        kx::raiseTarvosk("CouldNotOpenMasterException", text);
    }
}

// A master driver that is itself searching for its port again answers from the
// information it keeps: querying it would connect and disconnect it under the
// lock it holds.
bool isReconnecting(py::handle master) { return truthy(py::getattr(master, "_reconnecting", py::bool_(false))); }

py::tuple getMasterInfoOf(py::object self, py::object address, py::object options, py::object noLock) {
    py::object reg = usb::registry();
    if (!truthy(reg.attr("checkMasterDriver")(address))) {
        py::object master = self.attr("getMaster")(address, options);
        return py::make_tuple(master.attr("_masterInfo"), master);
    }
    py::object master = reg.attr("getMasterDriver")(address);
    if (!equal(master.attr("baseDrv"), self)) return py::make_tuple(py::none(), py::none());
    if (isReconnecting(master)) return py::make_tuple(master.attr("_masterInfo"), master);
    py::object info;
    if (truthy(master.attr("connected")())) {
        info = master.attr("getUsbMasterInfo")(options, noLock);
    } else {
        master.attr("connect")(options, "check"_a = true);
        info = master.attr("_masterInfo");
        kx::callOverridable(master, "disconnect");
    }
    return py::make_tuple(info, master);
}

py::object getMasterInfo(py::object self, py::object address) {
    return self.attr("_getMasterInfo")(address)[py::int_(0)];
}

bool contains(py::handle seq, py::handle item) { return py::reinterpret_borrow<py::object>(seq).contains(item); }

// The USB filters of one port: vendor list (0 = any, negative = excluded),
// product (0 = any), USB serial number (0 = any) and device name.
bool passes(py::handle port, py::handle usbvid, py::handle usbpid, py::handle matchSerial, py::handle address) {
    py::object vid = port.attr("vid");
    py::object pid = port.attr("pid");
    if (vid.is_none() || pid.is_none()) return false;
    bool vendor = contains(usbvid, py::int_(0)) || contains(usbvid, vid);
    if (!vendor || contains(usbvid, -vid)) return false;
    py::int_ any(0);
    if (!equal(usbpid, any) && !equal(usbpid, pid)) return false;
    if (!equal(matchSerial, any) && !equal(matchSerial, port.attr("serial_number"))) return false;
    return !truthy(address) || equal(port.attr("device").attr("lower")(), address.attr("lower")());
}

// "USB VID", "USB PID", "USB Manufacturer" of a port; a port without a
// manufacturer text gets an empty one.
py::dict specialOf(py::handle port) {
    py::object manufacturer = port.attr("manufacturer");
    py::dict special;
    special["USB VID"] = port.attr("vid");
    special["USB PID"] = port.attr("pid");
    special["USB Manufacturer"] = manufacturer.is_none() ? py::str("") : manufacturer.attr("strip")();
    return special;
}

// The discovery record of one port, described by the master information when there
// is any and by the port's USB description otherwise.
py::object recordOf(py::object self, py::handle port, py::object info, py::dict special, py::object masterDrv) {
    bool hasInfo = truthy(info);
    bool hasIds = hasInfo && info.contains("Vendor ID");
    // The entry `key` of the information when `use`, else `fallback`.
    auto pick = [&](bool use, const char *key, py::object fallback) -> py::object {
        return use ? py::object(info[key]) : fallback;
    };
    return self.attr("_genMasterBridge")(
        port.attr("device"), py::none(), pick(hasIds, "Vendor ID", port.attr("vid")),
        pick(hasIds, "Device ID", port.attr("pid")), port.attr("name"),
        pick(hasInfo, "Vendor Name", special["USB Manufacturer"]),
        pick(hasInfo, "Product Name", port.attr("description")), pick(hasInfo, "Product Code", port.attr("product")),
        pick(hasInfo, "Firmware Version", py::none()), port.attr("serial_number"), "special"_a = special,
        "masterDrv"_a = masterDrv);
}

py::object getSerialMasters(py::object self, py::object usbvid, py::object usbpid, py::object address,
                            py::object options, py::object match, py::object info, py::object noLock) {
    double t0 = net::now();
    py::object matchSerial = py::int_(0);
    if (truthy(match)) {
        matchSerial = match.attr("get")("serial", 0);
        if (equal(usbpid, py::int_(0))) usbpid = match.attr("get")("usbpid", 0);
    }
    bool addrCheck = truthy(options) ? truthy(options.attr("get")("addrCheck", true)) : true;
    if (addrCheck && truthy(address) && truthy(self.attr("isIpAddress")(address))) return py::list();

    py::list ret;
    {
        net::HeldLock held(self.attr("_threadLock"));
        for (py::handle port : usb::listSerialPorts()) {
            if (!passes(port, usbvid, usbpid, matchSerial, address)) continue;
            py::dict special = specialOf(port);
            py::object masterDrv = py::none();
            if (!(truthy(address) && truthy(info))) {
                // Each port's information read gets its own copy of the options, with
                // the port's serial number and USB data so that it need not ask again.
                py::object portOptions = self.attr("optionsCopy")(options, "serial"_a = port.attr("serial_number"),
                                                                  "special"_a = special);
                py::object pair;
                try {
                    pair = self.attr("_getMasterInfo")(port.attr("device"), portOptions, noLock);
                } catch (py::error_already_set &e) {
                    if (e.matches(kx::tarvosk().attr("CouldNotOpenMasterException"))) continue;
                    throw;
                }
                info = pair[py::int_(0)];
                masterDrv = pair[py::int_(1)];
                if (info.is_none()) continue;
            }
            ret.append(recordOf(self, port, info, special, masterDrv));
            self.attr("_getStat")(port.attr("device")).attr("discoveryAllDuration").attr("add")(net::now() - t0);
        }
    }
    if (truthy(address) && py::len(ret) == 1) return ret[0];
    return ret;
}

py::tuple usbToNameCode(py::object vid, py::object pid) {
    struct Known {
        int vid, pid;
        const char *name, *code;
    };
    static constexpr Known known[] = {
        {0x2630, 0x1060, "ifm IO-Link USB Master", "AL1060"},
        {0x2843, 0x0201, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
        {0x2843, 0x0203, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    };
    for (const Known &k : known) {
        if (equal(vid, py::int_(k.vid)) && equal(pid, py::int_(k.pid))) return py::make_tuple(k.name, k.code);
    }
    py::object vendor = moduleAttr("IoddBaseDriver").attr("_vidToStr")(vid);
    return py::make_tuple(vendor + py::str(", pid ") + py::str(pid), "");
}

}  // namespace
}  // namespace serial_base

void addSerialBaseOps(kx::ClassStatement &cls) {
    using namespace serial_base;
    cls.init(&init, "driverPaths"_a = py::none(), "options"_a = py::none(), "portNumbering"_a = 0);
    cls.method("close", &close);
    cls.method("getMaster", &getMaster, "target"_a, "options"_a = py::none(), "connect"_a = false);
    cls.method("getMasterInfo", &getMasterInfo, "address"_a);
    cls.method("_getMasterInfo", &getMasterInfoOf, "address"_a, "options"_a = py::none(), "noLock"_a = false);
    cls.method("_getSerialMasters", &getSerialMasters, "usbvid"_a, "usbpid"_a, "address"_a = py::none(),
               "options"_a = py::none(), "match"_a = py::none(), "info"_a = py::none(), "noLock"_a = false);
    cls.staticmethod("exist", &exist, "searchPaths"_a = py::none());
    cls.staticmethod("_usbToNameCode", &usbToNameCode, "vid"_a, "pid"_a);
}

}  // namespace corvanebase

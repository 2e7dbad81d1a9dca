// The master-address registry of discovery (which family has claimed which master
// address) and the small target helpers of the base drivers: discovery records,
// target to address, IP address test, vendor ID to vendor name.
#include "_CorvaneBase/core/base_driver.hpp"

#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

namespace corvanebase::base_driver {
// The registry operations below run without releasing the GIL between their
// look-ups and changes (plain dict and list operations on address texts), so each
// acts on the registry as one indivisible step for every thread of the process.
namespace {
py::object masterIps() { return moduleAttr("IoddBaseDriver").attr("_masterIps"); }
}  // namespace

py::object genMasterBridge(py::object self, py::object address, py::object mac, py::object vendorId,
                           py::object deviceId, py::object name, py::object vendor, py::object productName,
                           py::object productCode, py::object fwVersion, py::object serialNumber,
                           py::object special, py::object masterDrv) {
    return moduleAttr("IoddMasterBridge")(self, address, mac, vendorId, deviceId, name, vendor, productName,
                                          productCode, fwVersion, serialNumber, special, masterDrv);
}

void registerMasterIp(py::object self, py::object address) {
    py::object name = self.attr("driverName")();
    py::object ips = masterIps();
    if (!ips.contains(name)) {
        py::list addresses;
        addresses.append(address);
        ips[name] = addresses;
        return;
    }
    py::object addresses = ips[name];
    if (!addresses.contains(address)) addresses.attr("append")(address);
}

bool hasMasterIp(py::object address, py::object ignoreDriver) {
    for (auto item : masterIps().attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object addresses = item[py::int_(1)];
        if (addresses.contains(address) && name.not_equal(ignoreDriver)) return true;
    }
    return false;
}

void clearMasterIps() {
    masterIps().attr("clear")();
}

bool isIpAddress(py::object addr) {
    try {
        py::module_::import("ipaddress").attr("ip_address")(addr);
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

py::object targetToAddress(py::object target) {
    if (py::isinstance<py::str>(target)) return target;
    if (py::isinstance(target, moduleAttr("IoddMasterBridge"))) return target.attr("address");
    throw py::type_error("Master target must be an address or an IoddMasterBridge, not " +
                         kx::toStr(py::type::of(target).attr("__name__")));
}

py::object vidToStr(py::object vid, py::object defaultName) {
    py::object master = moduleAttr("IoddMasterDriver");
    master.attr("_readVendorList")();
    py::object vendors = master.attr("_vendors");
    py::object name = py::none();
    if (truthy(vendors)) name = vendors.attr("get")(vid);
    if (py::isinstance<py::str>(name) && py::len(name) > 0) return name;
    if (truthy(defaultName)) return defaultName;
    return py::str("vid ") + py::str(vid);
}

}  // namespace corvanebase::base_driver

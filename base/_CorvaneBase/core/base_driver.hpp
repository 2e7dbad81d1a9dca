#pragma once
// Operations of IoddBaseDriver, by file: base_driver.cpp (construction, identity,
// lifecycle, printing, statistics), driver_options.cpp (option merge),
// master_registry.cpp (master-address registry and target helpers),
// value_lookup.cpp (settable values by description).
#include <pybind11/pybind11.h>

namespace corvanebase::base_driver {
namespace py = pybind11;

// driver_options.cpp
py::object getOptions(py::object self, py::object optionslist, py::object drvs);
py::object optionsCopy(py::object options, py::kwargs kwargs);
py::object getDriverOptions(py::object optionslist, py::object drvs);
void updateDriverOptions(py::object options, py::object drv, py::object newoptions);

// master_registry.cpp
py::object genMasterBridge(py::object self, py::object address, py::object mac, py::object vendorId,
                           py::object deviceId, py::object name, py::object vendor, py::object productName,
                           py::object productCode, py::object fwVersion, py::object serialNumber,
                           py::object special, py::object masterDrv);
void registerMasterIp(py::object self, py::object address);
bool hasMasterIp(py::object address, py::object ignoreDriver);
void clearMasterIps();
bool isIpAddress(py::object addr);
py::object targetToAddress(py::object target);
py::object vidToStr(py::object vid, py::object defaultName);

// value_lookup.cpp
py::object getSetValue(py::object values, py::object value, py::object getStr);

}  // namespace corvanebase::base_driver

#pragma once
// Operations of CommonMasterDriver, grouped by file; common_master.cpp places them
// in the class in their definition order.
#include <pybind11/pybind11.h>

namespace corvanebase::common_master {
namespace py = pybind11;

// Settle time after a batch of port configurations, or after the last port of one.
inline constexpr double kSettleSecs = 0.7;

// common_master.cpp: construction, device listing, known masters, port modes.
void init(py::object self, py::object baseDrv, py::object address, py::object options, py::object connect,
          py::object numPorts);
py::tuple didToNameCode(py::object vid, py::object did);
py::list getDevices(py::object self, py::object maxNum, py::object ports, py::object options);
py::object getIoddMasterBridge(py::object self);
void activateReadPortModes(py::object self, py::object noLock);

// port_config.cpp: port configuration with settle check.
void activateSetPortConfigs(py::object self, py::object ports, py::object portMode, py::object dscfg,
                            py::object logger, py::object noLock);
void activateDeactivatePorts(py::object self, py::object ports, py::object noLock);
void updatePortCfg(py::object self, py::object port, py::object pinCQ, py::object pinDIO, py::object lastPort,
                   py::object noLock, py::object check);

// backup_code.cpp: the Validation and Backup code.
py::tuple cfgToBackupMode(py::object self, py::object inspLevel, py::object dsCfg, py::object iolVer);
py::tuple parseDsMode(py::object self, py::object dsmode, py::object port, py::object statusOk,
                      py::object iolVerIn, py::object noLock);

// port_activation.cpp: the activation procedure.
py::list activatePortsEx(py::object self, py::object ports, py::object options, py::object activatePortsDef,
                         py::object noLock);

// event_parsers.cpp: event qualifier codecs.
py::object evModeFromRaw(py::object ret);
py::object evTypeFromRaw(py::object ret);

}  // namespace corvanebase::common_master

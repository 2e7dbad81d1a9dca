#pragma once
// Operations of RestMasterDriver, RestIpMasterDriver and RestIp (subsystem 22), placed by
// the class statements in master_classes.cpp and ip_classes.cpp.
#include "_Corvane/rest/rest.hpp"

namespace corvane::rest {

py::object registry();  // IoddBaseDriver.commonDrivers
py::object masterMode(const char *member);

// ip_master.cpp
void addIpMasterOps(kx::ClassStatement &cls);
void addNumPortsOp(kx::ClassStatement &cls);
void addEventOps(kx::ClassStatement &cls);       // readEvent
void addEventTailOps(kx::ClassStatement &cls);   // _getStatusEventAvailableDirect
// isdu.cpp
void addIsWrongDeviceOp(kx::ClassStatement &cls);
void addReadOp(kx::ClassStatement &cls);
void addWriteOp(kx::ClassStatement &cls);
// ports.cpp
void addPortModeOps(kx::ClassStatement &cls);    // getPortMode, getPortConfig
void addSetPortConfigOp(kx::ClassStatement &cls);
void addModeValsOps(kx::ClassStatement &cls);    // _getModeVals, _readPortModes
void addPortCheckOps(kx::ClassStatement &cls);   // _isPortActive .. _checkAndReactivateIolinkMode
void addActivatePortsOp(kx::ClassStatement &cls);
// device.cpp
void addRestIpOps(kx::ClassStatement &cls);

}  // namespace corvane::rest

namespace corvane::rest {
// process_data.cpp
void addProcessDataOps(kx::ClassStatement &cls);
void addProcessDataInternalOps(kx::ClassStatement &cls);
// data_storage.cpp
void addDataStorageOps(kx::ClassStatement &cls);          // getDataStorage, setDataStorage, dataStorageCommand
void addDataStorageInternalOps(kx::ClassStatement &cls);  // _readDsChunkSize, _readDataStorage, _writeDataStorage
void addDataStorageStaticOps(kx::ClassStatement &cls);    // _processDataStorageData, _genDataStorageData
// multi_data.cpp, device_info.cpp
void addDeviceInfoOp(kx::ClassStatement &cls);
void addMultiDataOps(kx::ClassStatement &cls);            // prepareMultiData, readMultiData, writeMultiData
void addMultiDataStaticOp(kx::ClassStatement &cls);       // multiDataCapabilities
// events_stream.cpp
void addStreamOps(kx::ClassStatement &cls);
void addEventSwitchOps(kx::ClassStatement &cls);
void addEventDefOp(kx::ClassStatement &cls);
}  // namespace corvane::rest

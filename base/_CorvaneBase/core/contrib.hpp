#pragma once
// Operations that the other folders of _CorvaneBase contribute to the class
// statements of core/. Each function receives the class statement while its body
// runs (tables, nested enums and abstract operations are already in place) and adds
// the operations of its folder; core calls it, then orders the whole body as the class
// defines it (class_order.cpp).
// A default value that needs a nested enum reads it from the namespace, e.g.
// `cls.ns()["DataStorageCfg"].attr("DISABLED")`.
//
// The nested enums are complete in core, their own operations included
// (Mode.activated, DataStorageCfg.hasUpload, IolVersion.fromStr, EventType.fromStr,
// EventMode.fromStr, EventSource.fromSimple/isMaster/hasPort): do not add them again.
#include "common/class_builder.hpp"

namespace corvanebase {

// master/: the master driver.
void addMasterCoreOps(kx::ClassStatement &cls);  // master/master_core.cpp: IoddMasterDriver
void addMasterDataOps(kx::ClassStatement &cls);  // master/master_data.cpp: IoddMasterDriver

// device/: the device driver.
void addDeviceOps(kx::ClassStatement &cls);     // device/device_driver.cpp: Corvane
void addCommonDrvOps(kx::ClassStatement &cls);  // device/common_drv.cpp: CommonDrv

// common/: common master and event decoding.
void addCommonMasterOps(kx::ClassStatement &cls);  // common/common_master.cpp: CommonMasterDriver
void addCommDriverOps(kx::ClassStatement &cls);    // common/comm_drivers.cpp: CommDriver
void addUsbCommDriverOps(kx::ClassStatement &cls); // common/comm_drivers.cpp: UsbCommDriver
void addIpCommDriverOps(kx::ClassStatement &cls);  // common/comm_drivers.cpp: IpCommDriver

// transport/: Ethernet, HTTP and UDP base drivers.
void addEthBaseOps(kx::ClassStatement &cls);   // transport/eth_base.cpp: EthBaseDriver
void addHttpBaseOps(kx::ClassStatement &cls);  // transport/http_base.cpp: HttpBaseDriver
void addUdpBaseOps(kx::ClassStatement &cls);   // transport/udp_base.cpp: UdpBaseDriver

// transport/: TCP transport and callback listener.
void addTcpListenerOps(kx::ClassStatement &cls);      // transport/tcp_listener.cpp: TcpListenerBaseDriver
void addIpMasterCommandsOps(kx::ClassStatement &cls); // transport/ip_master.cpp: IoddMasterDriver.IpMasterCommands
void addIpMasterOps(kx::ClassStatement &cls);         // transport/ip_master.cpp: IpMasterDriver
void addTcpMasterOps(kx::ClassStatement &cls);        // transport/tcp_master.cpp: TcpMasterDriver

// transport/: USB serial base drivers.
void addSerialBaseOps(kx::ClassStatement &cls);       // transport/serial_base.cpp: SerialBaseDriver
void addUsbSerialMasterOps(kx::ClassStatement &cls);  // transport/usb_serial_master.cpp: UsbSerialMasterDriver
void addUsbSerialOps(kx::ClassStatement &cls);        // transport/usb_serial.cpp: UsbSerial

}  // namespace corvanebase

// IP master driver mixin and the IP master commands.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// IoddMasterDriver.IpMasterCommands: discoveryBlink.
void addIpMasterCommandsOps(kx::ClassStatement &) {}

// IpMasterDriver: connection and device state through the base driver.
void addIpMasterOps(kx::ClassStatement &) {}

}  // namespace corvanebase

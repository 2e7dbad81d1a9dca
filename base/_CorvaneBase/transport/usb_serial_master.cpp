// USB serial master driver.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// UsbSerialMasterDriver: serial connection, reconnect, event checking.
void addUsbSerialMasterOps(kx::ClassStatement &) {}

}  // namespace corvanebase

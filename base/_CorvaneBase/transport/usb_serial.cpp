// USB serial device driver.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// UsbSerial: the device driver of USB masters.
void addUsbSerialOps(kx::ClassStatement &) {}

}  // namespace corvanebase

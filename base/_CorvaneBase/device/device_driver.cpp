// Device driver: one device on one master port.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// Corvane: the device-driver operations and the page-1 codecs.
void addDeviceOps(kx::ClassStatement &) {}

}  // namespace corvanebase

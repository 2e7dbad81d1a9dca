// USB serial base driver: serial ports by USB vendor and product identifiers.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// SerialBaseDriver: enumeration, master information, getMaster.
void addSerialBaseOps(kx::ClassStatement &) {}

}  // namespace corvanebase

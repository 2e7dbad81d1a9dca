// Ethernet base driver: host interfaces.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// EthBaseDriver: host interfaces and options.
void addEthBaseOps(kx::ClassStatement &) {}

}  // namespace corvanebase

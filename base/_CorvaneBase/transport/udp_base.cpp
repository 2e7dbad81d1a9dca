// UDP base driver: broadcast and unicast discovery.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// UdpBaseDriver: the UDP socket and discovery.
void addUdpBaseOps(kx::ClassStatement &) {}

}  // namespace corvanebase

// Event mixins: raw TMG and REST event decoding, per-port event queues.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// CommDriver: event buffers and raw event parsing.
void addCommDriverOps(kx::ClassStatement &) {}

// UsbCommDriver: the events of one USB master.
void addUsbCommDriverOps(kx::ClassStatement &) {}

// IpCommDriver: the event buffers of the IP masters of a family.
void addIpCommDriverOps(kx::ClassStatement &) {}

}  // namespace corvanebase

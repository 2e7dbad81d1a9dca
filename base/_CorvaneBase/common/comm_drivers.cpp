// Event mixins: raw TMG and REST event decoding, per-port event queues.
#include "_CorvaneBase/common/comm_drivers.hpp"

#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {
void addCommDriverOps(kx::ClassStatement &cls) { comm_drivers::addCommDriverOpsImpl(cls); }
void addUsbCommDriverOps(kx::ClassStatement &cls) { comm_drivers::addUsbCommDriverOpsImpl(cls); }
void addIpCommDriverOps(kx::ClassStatement &cls) { comm_drivers::addIpCommDriverOpsImpl(cls); }

}  // namespace corvanebase

// Common device driver.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// CommonDrv: the process-data operations passed to the master.
void addCommonDrvOps(kx::ClassStatement &) {}

}  // namespace corvanebase

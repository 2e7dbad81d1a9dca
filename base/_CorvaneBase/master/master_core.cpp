// Master driver core: construction, ports and modes, identification, events, vendor-ID table.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// IoddMasterDriver: the operations of the master driver core.
void addMasterCoreOps(kx::ClassStatement &) {}

}  // namespace corvanebase

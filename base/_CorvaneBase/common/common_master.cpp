// Common master: port activation, backup modes, device listing.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// CommonMasterDriver: port activation, backup-mode mapping, device listing, raw event fields.
void addCommonMasterOps(kx::ClassStatement &) {}

}  // namespace corvanebase

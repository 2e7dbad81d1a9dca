// Master driver data: process data, digital I/O, multi data, data storage, streaming.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// IoddMasterDriver: the process-data, digital-I/O, multi-data, data-storage and streaming operations.
void addMasterDataOps(kx::ClassStatement &) {}

}  // namespace corvanebase

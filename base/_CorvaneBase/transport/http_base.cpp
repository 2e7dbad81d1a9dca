// HTTP base driver: requests per master, address scans.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// HttpBaseDriver: HTTP requests, address scans with ping and MAC checks.
void addHttpBaseOps(kx::ClassStatement &) {}

}  // namespace corvanebase

// TCP master driver: one exchange on the wire at a time.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// TcpMasterDriver: connect, reconnect, locked write and read.
void addTcpMasterOps(kx::ClassStatement &) {}

}  // namespace corvanebase

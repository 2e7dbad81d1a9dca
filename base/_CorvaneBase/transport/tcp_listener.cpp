// TCP callback listener base driver.
#include "_CorvaneBase/core/contrib.hpp"

namespace corvanebase {

// TcpListenerBaseDriver: listener threads per local address and port.
void addTcpListenerOps(kx::ClassStatement &) {}

}  // namespace corvanebase

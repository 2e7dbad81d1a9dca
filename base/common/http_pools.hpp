#pragma once
// The pools of kept-alive connections of an HTTP base driver's pool manager (urllib3's
// PoolManager): how many it keeps, and how pools that no master uses are closed.
#include <pybind11/pybind11.h>

#include <functional>

namespace kx {
namespace py = pybind11;

// The pool manager keeps one pool per master address. urllib3 drops the least recently
// used pool beyond its number of pools (10 unless told), so with more masters each poll
// would open a new connection: the number is set far beyond the masters a base driver
// serves. Pools of addresses that turn out to be no masters are dropped by the driver
// itself (dropHostPools).
constexpr int kHttpHostPools = 65536;

// Closes one host pool: its idle connections now, a connection in use when its request
// gives it back (urllib3 closes what comes back to a closed pool). A request that waits
// for a free connection of the pool is woken and makes a connection of its own, closed
// after its reply in the same way.
void closeHostPool(py::handle pool);

// Closes and forgets the pools of `manager` whose pool key `drop` selects (urllib3's
// PoolKey: key_scheme, key_host, key_port, ...). A request that took such a pool before
// ends normally; the next request to that host makes a new pool.
void dropHostPools(py::handle manager, const std::function<bool(py::handle)> &drop);

// Closes and forgets every pool of `manager`: for a manager that the driver closes or
// replaces.
void closeHostPools(py::handle manager);

}  // namespace kx

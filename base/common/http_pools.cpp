#include "common/http_pools.hpp"

#include "common/interned.hpp"
#include "common/interop.hpp"

namespace kx {
namespace {

// The queue of idle connections of a pool (None once the pool is closed).
py::object idleQueue(py::handle pool) { return py::getattr(pool, KX_NAME("pool"), py::none()); }

// After close() the queue of a pool is empty, and connections in use are closed instead of
// coming back: requests blocked on it for a free connection would wait for ever. Empty
// places (None, as a new pool holds them) let each make a connection of its own.
void wakeWaiters(py::handle queue) {
    if (queue.is_none()) return;
    py::object full = hostModule("queue").attr("Full");
    for (;;) {
        try {
            queue.attr("put_nowait")(py::none());
        } catch (py::error_already_set &e) {
            if (!e.matches(full)) throw;
            return;
        }
    }
}

}  // namespace

void closeHostPool(py::handle pool) {
    py::object queue = idleQueue(pool);
    pool.attr(KX_NAME("close"))();
    wakeWaiters(queue);
}

void dropHostPools(py::handle manager, const std::function<bool(py::handle)> &drop) {
    py::object pools = py::getattr(manager, KX_NAME("pools"), py::none());
    if (pools.is_none()) return;
    py::set dropped;
    for (py::handle key : py::list(pools.attr(KX_NAME("keys"))())) {  // a copy, made under the container's lock
        if (!drop(key)) continue;
        py::object pool = pools.attr(KX_NAME("get"))(key);
        if (pool.is_none()) continue;  // dropped by another thread just now
        py::object queue = idleQueue(pool);
        try {
            pools.attr("__delitem__")(key);  // urllib3 closes the pool it drops
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        pool.attr(KX_NAME("close"))();  // closed all the same where the container closes nothing
        wakeWaiters(queue);
        dropped.add(key);
    }
    // The short way remembers the pool of each host (http_fast.cpp, by weak reference and
    // pool key): the entries of the dropped pools go too.
    py::object remembered = py::getattr(manager, KX_NAME("_kxHostPools"), py::none());
    if (dropped.empty() || !PyDict_CheckExact(remembered.ptr())) return;
    py::list gone;
    for (auto item : py::reinterpret_borrow<py::dict>(remembered)) {
        if (PyTuple_Check(item.second.ptr()) && PyTuple_GET_SIZE(item.second.ptr()) > 1 &&
            dropped.contains(PyTuple_GET_ITEM(item.second.ptr(), 1)))
            gone.append(item.first);
    }
    for (py::handle host : gone)
        if (PyDict_DelItem(remembered.ptr(), host.ptr()) < 0) throw py::error_already_set();
}

void closeHostPools(py::handle manager) {
    dropHostPools(manager, [](py::handle) { return true; });
    // Pools that another thread added meanwhile: urllib3 closes each pool it forgets.
    manager.attr(KX_NAME("clear"))();
}

}  // namespace kx

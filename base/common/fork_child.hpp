#pragma once
// A forked child and what it copied of its parent: the drivers' state, their locks and
// descriptors of the parent's connections, but none of the parent's other threads.
//
// Two processes on one connection read each other's replies, and a lock that a thread of
// the parent held at the fork is never released in the child. So in a child:
//   - every socket and serial line that the parent opened (the exit registry's "inherited"
//     buckets) is unusable: its descriptor number is kept, but refers to an unconnected
//     local socket (every call fails at once); the parent's connection is not touched (no
//     shutdown, no cancel of pySerial's read, which would wake the parent's reader through
//     the pipe the two processes share). An exchange on it fails at once with
//     DriverException, saying that the master was connected in another process
//     (kx::ExchangeMark);
//   - the locks of the registered drivers and masters that a thread other than the forking
//     one held at the fork are refused at once (kx::refuseSelfWait), whichever way the
//     parent's thread had taken them;
//   - the masters registered as connected are connected in the parent: a disconnect (or the
//     close of their base driver) releases only what the child holds (releasedInChild);
//   - an HTTP base driver makes connections of its own: its pool manager (and Tarvosk's
//     shared one) is replaced by an empty one of the same kind, and the old one is dropped
//     without a look at its locks, which a thread of the parent may have held.
#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

// The work at the fork's end in the child (os.register_at_fork, GIL held, the forking thread
// alone), after the exit registry's reset. A step that fails is reported as unraisable and
// the others go on.
void adoptInChild();

// Whether `master` was connected in the process this one was forked from (and this
// process has not released it since).
bool connectedElsewhere(py::handle master);

// The disconnect of a master connected in the parent, in a forked child: what the child
// holds is released and nothing else. Its timers are dropped (the child's own are
// cancelled), its stream file is closed without writing what the parent had not written
// yet, its descriptors of the parent's connection are closed (no shutdown), it is taken
// out of the registry (unless `removeDriverOrigin`: the registry's own removal calls) with
// the devices of its ports, without a word to them, and the locks of its own that the
// parent's threads held are this process's again, so that it may connect anew. Nothing is
// sent, and no lock that a thread of the parent held is waited for. True when it was such
// a master: the caller's disconnect is done; false otherwise (the usual disconnect).
bool releasedInChild(py::handle master, py::handle removeDriverOrigin);

}  // namespace kx

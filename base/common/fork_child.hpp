#pragma once
// A forked child and what it copied of its parent: the drivers' state, their locks and
// descriptors of the parent's connections, but none of the parent's other threads.
//
// Two processes on one connection read each other's replies, and a lock that a thread of
// the parent held at the fork is never released in the child. Which locks those were cannot
// be told from the locks themselves (the host marks a lock taken before the taking thread
// has the GIL back), so the child infers nothing:
//   - every lock that the package keeps is made afresh (`_at_fork_reinit()` on the same
//     object, as the host's own modules do in their fork hooks): the locks, conditions and
//     events of the registered drivers, masters and devices (an attribute, or an entry of a
//     table of them; a timer's `finished` event), the locks of the HTTP pools and the
//     process's own locks (remakeInChild), free and with no waiters. Only what the forking
//     thread holds through the package's guard (kx::HeldLock, which releases it later)
//     stays as it is;
//   - every socket and serial line that the parent opened (the exit registry's "inherited"
//     buckets) is unusable: its descriptor number is kept, but refers to an unconnected
//     local socket (every call fails at once); the parent's connection is not touched (no
//     shutdown, no cancel of pySerial's read, which would wake the parent's reader through
//     the pipe the two processes share);
//   - the masters registered as connected are marked connected in the parent. A request on
//     one whose connection is the parent's (a TCP master's socket, a USB master's line) is
//     refused by that mark at its first take of one of the master's locks, before the lock
//     is taken (refuseParentsLock), or before a lock that it shares with the base driver's
//     other masters (refuseParentsMaster); one over its base driver's socket (a UDP
//     master's) before it takes the base driver's lock (refuseParentsConnection):
//     DriverException, "Master <address> was connected in another process: ...". A disconnect (or the close of its
//     base driver) releases only what the child holds (releasedInChild);
//   - an HTTP base driver makes connections of its own: its pool manager (and Tarvosk's
//     shared one) is replaced by an empty one of the same kind, so a request of the child
//     to a master connected in the parent goes over a connection of the child's own.
#include <pybind11/pybind11.h>

namespace kx {
namespace py = pybind11;

// The work at the fork's end in the child (os.register_at_fork, GIL held, the forking thread
// alone), after the exit registry's reset. A step that fails is reported as unraisable and
// the others go on.
void adoptInChild();

// A lock of the process that no driver keeps (a module's own): made afresh in a forked
// child, as the drivers' locks are. Kept for the life of the process.
void remakeInChild(py::handle lock);

// Whether `master` was connected in the process this one was forked from (and this
// process has not released it since).
bool connectedElsewhere(py::handle master);

// In a forked child, before a guard takes `lock`: fails at once with DriverException when
// it is a lock of a master that is connected in the parent over a connection this process
// inherited. Nothing otherwise (in the parent: one look at an empty table).
void refuseParentsLock(py::handle lock);

// The same at the start of a request of `master` whose first lock is one that it shares
// with the other masters of its base driver (a Turck master's `_commThreadLock`).
void refuseParentsMaster(py::handle master);

// The same for a request of the master at `address` over `connection`, a socket of its base
// driver that the base driver's masters share (TMG-IP's), before it takes the base driver's
// lock: refused at once when the socket is the parent's.
void refuseParentsConnection(py::handle connection, py::handle address);

// The disconnect of a master connected in the parent, in a forked child: what the child
// holds is released and nothing else. Its timers are dropped (the child's own are
// cancelled), its stream file is closed without writing what the parent had not written
// yet, its descriptors of the parent's connection are closed (no shutdown), and it is taken
// out of the registry (unless `removeDriverOrigin`: the registry's own removal calls) with
// the devices of its ports, without a word to them; its mark goes, so that it may connect
// anew. Nothing is sent. True when it was such a master: the caller's disconnect is done;
// false otherwise (the usual disconnect).
bool releasedInChild(py::handle master, py::handle removeDriverOrigin);

}  // namespace kx

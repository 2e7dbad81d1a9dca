// TCP callback listener base driver: one listener thread per local address and port,
// shared by the registrations that use it, and stopped by the stop command ";" sent from
// the host's own address.
//
// A listener is registered (its thread in the caller's thread list) exactly while its thread
// runs and serves. A stop forgets it once its thread has ended. A stop that an exception
// interrupts (Ctrl-C, a signal handler's) once it has decided to end the listener forgets it
// if its thread has ended, and otherwise leaves it ending (`_kxListenerEnding`): told to end
// already, it serves what reached it before its stop command and ends. Whatever meets the
// listener next (a start, an event subscription, a stream's stop: settleListener) forgets a
// listener whose thread has ended, and one that is ending once it has ended, telling it to end
// where the interrupted stop had not, and waiting for it as a stop does; a start then opens a
// new one. No registration is ever added to a listener that will not serve it. A start whose
// thread's start fails or is interrupted registers nothing and gives up the thread
// (abandonListener), which then ends at once without an error of its own; so does a start
// that the driver's own registry takes back after the thread began (giveUpListener). The
// driver notes every listener thread it starts (`_listenersStarted`), and its close ends
// those that still run, whatever is registered at them (endListeners).
#include "_CorvaneBase/core/contrib.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/held_lock.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/transport.hpp"

#include <chrono>

using namespace pybind11::literals;

namespace corvanebase {
namespace {

constexpr int kAttempts = 5;
constexpr double kRetryPause = 1.0;
constexpr double kJoinWait = 1.0;
// A stop that waits for the listener to reach its stop command gives up once the listener has
// served no connection for this long: it waits for something that the stopping thread holds.
constexpr double kStallWait = 5.0;
// A connect to a listener with room in its accept queue is made at once; one that is not
// made this soon meets a full queue (its SYNs are dropped until the listener accepts again).
constexpr double kStopConnectWait = 0.5;

struct LocalAddr {
    py::object ip;
    py::object port;
    std::string text() const { return net::str(ip) + ":" + net::str(port); }
};

LocalAddr localAddr(py::handle netAddr) {
    return {py::reinterpret_borrow<py::object>(netAddr[py::int_(0)]),
            py::reinterpret_borrow<py::object>(netAddr[py::int_(1)])};
}

py::object newStreamSocket() {
    py::object socketMod = moduleAttr("socket");
    py::object sock = socketMod.attr("socket")(socketMod.attr("AF_INET"), socketMod.attr("SOCK_STREAM"));
    kx::endAtExit(sock, kx::ExitKind::Socket);
    return sock;
}

void listenerInit(py::object self, py::object, py::object, py::object, py::object) {
    self.attr("_listenersStarted") = py::list();
}

bool isAlive(py::handle thread) { return net::truthy(thread.attr("is_alive")()); }

// Notes the listener `thread` among those that the driver started (`_listenersStarted`, kept
// for its close), dropping the ones that have ended.
void noteStarted(py::handle self, py::handle thread) {
    py::list kept;
    for (py::handle t : py::list(py::getattr(self, "_listenersStarted", py::list())))
        if (isAlive(t)) kept.append(t);
    kept.append(thread);
    self.attr("_listenersStarted") = kept;
}

// The address that a stop connection goes to and comes from: the listener's own
// address, or loopback for a listener on all addresses.
py::str ownAddress(const LocalAddr &local) {
    std::string ip = net::str(local.ip);
    return py::str((ip.empty() || ip == "0.0.0.0") ? std::string("127.0.0.1") : ip);
}

// Removes the registration that a failed start added.
void undoRegistration(py::object portList, py::object netAddr, py::object portAdr, bool created) {
    if (created) {
        portList.attr("pop")(netAddr, py::none());
        return;
    }
    py::object list = portList.attr("get")(netAddr);
    if (list.is_none()) return;
    py::ssize_t n = py::len(list);
    for (py::ssize_t i = n - 1; i >= 0; --i) {
        if (py::object(list[py::int_(i)]).equal(portAdr)) {
            list.attr("pop")(i);
            return;
        }
    }
}

// Marks the listener `thread` stopped: it drops the post it handles or waits to hand over,
// and ends at its next look at the mark, whatever waits in its queue.
void markStopped(py::handle thread) { thread.attr("_kxListenerStopped") = py::bool_(true); }

bool isMarkedStopped(py::handle thread) {
    return net::truthy(py::getattr(thread, "_kxListenerStopped", py::bool_(false)));
}

// The body of a listener thread: `listener(netAddr, sock)`, unless its start gave the thread up
// before it began (abandonListener): the socket is the start's then, and the thread ends at
// once without touching it. The look at the mark and the note that the thread began
// (`_kxListenerBegan`) run no Python code between them, so no other thread runs in between:
// the start's clean-up finds the thread either begun or ending at its mark.
void listenerBody(py::object listener, py::object netAddr, py::object sock) {
    py::object current = moduleAttr("threading").attr("current_thread")();
    if (isMarkedStopped(current)) return;
    current.attr("_kxListenerBegan") = py::bool_(true);
    listener(netAddr, sock);
}

// The clean-up of a listener thread whose start failed: threading.Thread.start raised before a
// thread could run, or an exception (Ctrl-C, a signal handler's) interrupted its wait for the
// thread, which then runs on. The thread is marked stopped. One that has not begun ends as it
// begins (listenerBody), and the socket is closed here; one that has begun may be in its
// listen or its accept on the socket, which a close would not wake (and whose descriptor
// number the process may give to another socket): its socket is ended instead (kx::endNow,
// the port is free at once), its wait fails, and it ends at its mark and closes the socket.
void abandonListener(py::handle thread, py::handle sock) {
    markStopped(thread);
    if (net::truthy(py::getattr(thread, "_kxListenerBegan", py::bool_(false)))) kx::endNow(sock, kx::ExitKind::Socket);
    else sock.attr("close")();
}

// Binds a listening socket to `netAddr` (5 attempts, 1 s apart) and starts the thread.
// Any failure closes the socket (or ends it under a thread that runs: abandonListener), is
// logged and raised as DriverException; a request to stop (Ctrl-C) goes on as it is.
py::object openListener(py::handle self, const std::string &drv, py::object name, py::object netAddr,
                        const LocalAddr &local, py::object listener) {
    py::object socketMod = moduleAttr("socket");
    py::object sock;
    py::object thread;  // once made, a failure of its start gives it up (abandonListener)
    try {
        sock = newStreamSocket();
        sock.attr("setsockopt")(socketMod.attr("SOL_SOCKET"), socketMod.attr("SO_REUSEADDR"), 1);
        for (int attempt = 1;; ++attempt) {
            try {
                sock.attr("bind")(netAddr);
                break;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError) || attempt == kAttempts) throw;
            }
            net::sleep(kRetryPause);
        }
        // Named as the listener, so the host names the thread after it as usual.
        std::string body = net::str(py::getattr(listener, "__name__", py::str("listenerBody")));
        thread = net::newThread(py::cpp_function(&listenerBody, py::name(body.c_str())),
                                py::make_tuple(listener, netAddr, sock), net::ThreadLife::Lasting, sock);
        thread.attr("_kxListening") = sock;  // ended by a stop that cannot reach the listener
        noteStarted(self, thread);
        thread.attr("start")();
        return thread;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (thread) abandonListener(thread, sock);
        else if (sock) sock.attr("close")();
        py::error_already_set e = kx::anyFailure();
        std::string err = net::str(e.value());
        net::log("error", "%s failed to start %s listener at %s:%s: %s", drv, name, local.ip, local.port, err);
        net::driverError(drv + " failed to start " + net::str(name) + " listener at " + local.text() + ": " + err);
    }
}

bool settleListener(py::object self, py::object netAddr, py::object name, py::object threadList);

void startListener(py::object self, py::object address, py::object port, py::object netAddr, py::object name,
                   py::object threadList, py::object portAdr, py::object portList, py::object subscribedPorts,
                   py::object listener, py::object dtMs, py::object dtMsAdr, py::object listenerDtMs,
                   py::object shared) {
    LocalAddr local = localAddr(netAddr);
    bool running = settleListener(self, netAddr, name, threadList);
    if (!running) kx::refuseLasting("starting the " + net::str(name) + " listener at " + local.text());
    py::object list = portList.attr("get")(netAddr);
    if (running && !net::truthy(shared) && !list.is_none() && list.contains(portAdr))
        net::driverError(net::str(name) + " listener already active for " + net::str(address) + " port " +
                         net::str(port) + ": " + local.text());
    bool created = list.is_none();
    if (created) {
        py::list fresh;
        fresh.append(portAdr);
        portList[netAddr] = fresh;
    } else {
        list.attr("append")(portAdr);
    }
    if (!running) {
        std::string drv = net::driverName(self);
        net::log("debug", "%s starting %s listener at %s:%s", drv, name, local.ip, local.port);
        try {
            threadList[netAddr] = openListener(self, drv, name, netAddr, local, listener);
        } catch (py::error_already_set &) {
            undoRegistration(portList, netAddr, portAdr, created);
            throw;
        }
    }
    if (!listenerDtMs.is_none()) listenerDtMs[dtMsAdr] = dtMs;
    if (!subscribedPorts.is_none()) {
        if (subscribedPorts.contains(address)) {
            subscribedPorts[address].attr("append")(port);
        } else {
            py::list ports;
            ports.append(port);
            subscribedPorts[address] = ports;
        }
    }
}

// Connects a client socket to the listener from the listener's own address; None after
// five refused attempts, or at once (with `busy` set) when the connect is not made within
// kStopConnectWait: the listener's accept queue is full, and a connect without a limit would
// wait for as long as the listener does not accept (it may wait for a lock that the stopping
// thread holds). `running`, when not None, is the listener's thread, alive when the stop
// began: a refused connect may meet it ending (at its stop mark, or on a failure of its own),
// so it is waited for instead of the pause, and None comes at once (with `ended` set) once it
// has ended.
py::object connectStopClient(const LocalAddr &local, bool &busy, bool &ended, py::handle running) {
    py::str own = ownAddress(local);
    py::object socketTimeout = moduleAttr("socket").attr("timeout");
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        py::object client = newStreamSocket();
        const auto began = std::chrono::steady_clock::now();
        try {
            client.attr("bind")(py::make_tuple(own, 0));
            client.attr("settimeout")(kStopConnectWait);
            client.attr("connect")(py::make_tuple(own, local.port));
            return client;
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            client.attr("close")();
            py::error_already_set e = kx::anyFailure();
            if (e.matches(socketTimeout)) {
                // A time-out before the connect's own limit is none of the connect's: a signal
                // handler's exception (TimeoutError, which socket.timeout is) interrupted it.
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
                if (took.count() < kStopConnectWait * 0.9) throw;
                busy = true;
                return py::none();
            }
        }
        if (!running.is_none()) {
            running.attr("join")(kRetryPause);
            if (!net::truthy(running.attr("is_alive")())) {
                ended = true;
                return py::none();
            }
        } else if (attempt < kAttempts) {
            net::sleep(kRetryPause);
        }
    }
    return py::none();
}

// Ends the listening socket of the listener `thread`: a wait of its accept wakes, and no
// master's post is queued there any more. The thread ends at its next look at its stop mark.
void endListening(py::handle thread) {
    py::object sock = py::getattr(thread, "_kxListening", py::none());
    if (!sock.is_none()) kx::endNow(sock, kx::ExitKind::Socket);
}

// A stop that an exception interrupts (Ctrl-C, a signal handler's) once it has decided to end
// the listener `thread` notes on it that it is ending, for whatever meets it next to settle
// (settleListener), and whether it was `told` to end (`_kxListenerTold`: its stop command sent,
// or it marked stopped): then it serves what reached it before and ends; otherwise the next one
// tells it.
void markEnding(py::handle thread, bool told) {
    thread.attr("_kxListenerEnding") = py::bool_(true);
    thread.attr("_kxListenerTold") = py::bool_(told);
}

bool isEnding(py::handle thread) {
    return net::truthy(py::getattr(thread, "_kxListenerEnding", py::bool_(false)));
}

bool wasTold(py::handle thread) { return net::truthy(py::getattr(thread, "_kxListenerTold", py::bool_(false))); }

// Whether the calling thread holds the base driver's lock, which the listener takes for each
// post it hands over (a stream's tick and its callback hold it as the stream's wire lock): it
// cannot wait for the listener.
bool cannotWaitFor(py::handle self) {
    py::object baseLock = py::getattr(self, "_threadLock", py::none());
    return !baseLock.is_none() && kx::heldHere(baseLock);
}

// The listener `thread` ends before its stop command, dropping what it has not handed over:
// it is marked stopped and its socket is ended, so that its accept wakes, and it ends at its
// mark; waited for (kAttempts x kJoinWait at most) unless `cannotWait`. Its listening socket
// is free at once for a listener made anew.
void endEarly(py::handle thread, bool cannotWait) {
    markStopped(thread);
    endListening(thread);
    for (int attempt = 0; attempt < kAttempts && !cannotWait; ++attempt) {
        thread.attr("join")(kJoinWait);
        if (!isAlive(thread)) break;
    }
}

// Waits for the listener `thread` to end at the stop command, which it serves after every
// connection that reached it before (the masters' posts, handed over in their order): for as
// long as it serves connections (the count it keeps in `_kxListenerServed`), and kStallWait at
// most while it serves none. Whether it has ended.
bool awaitStopCommand(py::handle thread) {
    py::object served = py::getattr(thread, "_kxListenerServed", py::int_(0));
    double stalled = 0;
    while (stalled < kStallWait) {
        thread.attr("join")(kJoinWait);
        if (!net::truthy(thread.attr("is_alive")())) return true;
        py::object now = py::getattr(thread, "_kxListenerServed", py::int_(0));
        if (now.equal(served)) {
            stalled += kJoinWait;
        } else {
            served = now;
            stalled = 0;
        }
    }
    return false;
}

// How far a stop has told the listener to end: marked stopped, its stop command sent.
struct Telling {
    bool marked = false;
    bool sent = false;
    bool told() const { return marked || sent; }
};

enum class Told { Ended, Unreachable };

// Tells the listener `thread` to end and waits for it, as a stop does; `t` notes how far it
// came, for a caller that an exception interrupts. A stop that can wait for the listener sends
// the stop command, which the listener serves after every connection that reached it before:
// the posts the masters made until then are handed over in their order, and a stream's
// finishing read, after this stop, finds them. A stop from a thread that holds the base
// driver's lock (a stream's tick and its callback: the tick holds that lock as the stream's
// wire lock) cannot wait for the listener, which takes that lock for each post it hands over:
// it marks the listener stopped first, sends the stop command without waiting, and the
// listener drops what it has not handed over and ends once the lock is given back. Ended: the
// listener has ended, or ends at its mark; Unreachable: no connection reached it, and it runs on.
Told tellToEnd(py::handle self, const LocalAddr &local, py::handle name, py::handle thread, bool cannotWait,
               Telling &t) {
    std::string drv = net::driverName(self);
    if (cannotWait) {
        markStopped(thread);
        t.marked = true;
    }
    bool busy = false, endedBefore = false;
    py::object client = connectStopClient(local, busy, endedBefore, thread);
    if (endedBefore) return Told::Ended;  // it ended before the stop command reached it
    if (busy) {
        // The listener's accept queue is full: it does not accept (it waits for a lock, or
        // handles posts), and the stop command cannot be queued behind the posts.
        net::log("debug", "%s stopping %s listener at %s:%s: its queue is full, its socket is ended", drv, name,
                 local.ip, local.port);
        t.marked = true;
        endEarly(thread, cannotWait);
        return Told::Ended;
    }
    if (client.is_none()) {
        net::log("error", "%s failed to stop %s listener: connect to %s:%s", drv, name, local.ip, local.port);
        if (t.marked) endListening(thread);  // it ends at its mark once its accept wakes
        return Told::Unreachable;
    }
    try {
        client.attr("send")(py::bytes(";"));
        t.sent = true;
        if (!cannotWait && !awaitStopCommand(thread)) {
            // It has served nothing for a while: it waits for something that this thread
            // holds (a lock the stream's callback needs while its tick holds the base lock).
            net::log("warning", "%s stopping %s listener at %s:%s: it did not reach the stop command, its socket is "
                     "ended", drv, name, local.ip, local.port);
            t.marked = true;
            endEarly(thread, cannotWait);
        }
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
    return Told::Ended;
}

// After an exception interrupted the telling `t` of the listener `thread` at `netAddr`: it is
// forgotten when its thread has ended, and noted as ending otherwise. One marked stopped whose
// stop command did not go out has its socket ended: nothing else would wake its accept.
void leftEnding(py::handle thread, py::handle netAddr, py::handle threadList, const Telling &t) {
    if (t.marked && !t.sent) endListening(thread);
    if (isAlive(thread)) markEnding(thread, t.told());
    else if (threadList.attr("get")(netAddr).is(thread)) threadList.attr("pop")(netAddr);
}

// The listener registered at `netAddr`, settled before anything is added to it or stopped
// there: one whose thread has ended is forgotten (its listening socket, which a listener that
// failed leaves open, ended); one that an interrupted stop left ending is waited for as a stop
// waits (told to end first, when that stop had not come so far), ended early where the caller
// cannot wait, it serves nothing for a while or cannot be reached, and then forgotten. Whether
// a listener runs there that serves.
bool settleListener(py::object self, py::object netAddr, py::object name, py::object threadList) {
    py::object thread = threadList.attr("get")(netAddr);
    if (thread.is_none()) return false;
    const bool alive = isAlive(thread);
    if (alive && !isEnding(thread)) return true;
    LocalAddr local = localAddr(netAddr);
    std::string drv = net::driverName(self);
    if (!alive) {
        net::log("debug", "%s %s listener at %s:%s has ended: forgotten", drv, name, local.ip, local.port);
        endListening(thread);
    } else if (wasTold(thread)) {
        net::log("debug", "%s %s listener at %s:%s is ending: waiting for it before anything else is done there", drv,
                 name, local.ip, local.port);
        const bool cannotWait = cannotWaitFor(self);
        if (cannotWait || !awaitStopCommand(thread)) endEarly(thread, cannotWait);
    } else {
        net::log("debug", "%s %s listener at %s:%s was left to end by a stop that did not tell it: it is told now",
                 drv, name, local.ip, local.port);
        const bool cannotWait = cannotWaitFor(self);
        Telling t;
        try {
            if (tellToEnd(self, local, name, thread, cannotWait, t) == Told::Unreachable) endEarly(thread, cannotWait);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            leftEnding(thread, netAddr, threadList, t);
            throw;
        }
    }
    if (threadList.attr("get")(netAddr).is(thread)) threadList.attr("pop")(netAddr);
    return false;
}

void stopListener(py::object self, py::object address, py::object port, py::object netAddr, py::object name,
                  py::object threadList, py::object portAdr, py::object portList, py::object subscribedPorts,
                  py::object dtMsAdr, py::object listenerDtMs, py::object shared) {
    LocalAddr local = localAddr(netAddr);
    if (!threadList.contains(netAddr))
        net::driverError(net::str(name) + " listener not started: " + local.text());
    py::object list = portList[netAddr];
    if (!list.contains(portAdr))
        net::driverError(net::str(name) + " listener not active for " + net::str(address) + " port " +
                         net::str(port) + ": " + local.text());
    list.attr("remove")(portAdr);
    if (!subscribedPorts.is_none()) subscribedPorts[address].attr("remove")(port);

    bool stop = true;
    if (net::truthy(shared)) {
        for (py::handle lists : shared) {
            if (net::truthy(lists.attr("get")(netAddr))) {
                stop = false;
                break;
            }
        }
    } else {
        stop = !net::truthy(list);
    }
    if (!stop) return;

    std::string drv = net::driverName(self);
    net::log("debug", "%s stopping %s listener at %s:%s", drv, name, local.ip, local.port);
    py::object thread = threadList[netAddr];
    if (!isAlive(thread) || isEnding(thread)) {
        // Its thread has ended (on a failure of its own; at the exit stop, which ended its
        // socket; in a forked child, where the parent's listener does not run, and a stop
        // command would reach the parent's listener and end it), or an interrupted stop left it
        // ending: nothing is sent to an ended one, and it is settled and forgotten.
        settleListener(self, netAddr, name, threadList);
        if (net::truthy(listenerDtMs)) listenerDtMs.attr("pop")(dtMsAdr, py::none());
        return;
    }
    Telling t;
    try {
        if (tellToEnd(self, local, name, thread, cannotWaitFor(self), t) == Told::Unreachable) {
            // It stays registered, and is stopped again by a later stop; one marked stopped ends
            // at its mark, and nothing new is added to it.
            if (t.marked) markEnding(thread, true);
            return;
        }
        threadList.attr("pop")(netAddr);
        if (net::truthy(listenerDtMs)) listenerDtMs.attr("pop")(dtMsAdr);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // An exception (Ctrl-C, a signal handler's) interrupted the stop: the listener is left
        // ending, or forgotten once its thread has ended, and its period goes with its last
        // registration now.
        leftEnding(thread, netAddr, threadList, t);
        if (net::truthy(listenerDtMs)) listenerDtMs.attr("pop")(dtMsAdr, py::none());
        throw;
    }
}

// The listener at `netAddr` that a start opened, given up with the registrations that the start
// took back (nothing else is registered there: the start held the registry's lock from the
// moment it found no listener there): it is forgotten and ends at once, without a wait
// (abandonListener: marked stopped, its socket ended, so that its port is free at once, or
// closed before its thread began).
void giveUpListener(py::object, py::object netAddr, py::object threadList) {
    py::object thread = threadList.attr("get")(netAddr);
    if (thread.is_none()) return;
    threadList.attr("pop")(netAddr);
    py::object sock = py::getattr(thread, "_kxListening", py::none());
    if (sock.is_none()) markStopped(thread);
    else abandonListener(thread, sock);
}

// The close of the driver: every listener thread that it started and that still runs ends,
// whatever is registered at it (its masters are disconnected by then, and what they left
// registered belongs to no one). Each is marked stopped and its socket ended, so that its port
// is free at once and it drops what it has not handed over; each is waited for (kAttempts x
// kJoinWait at most), unless the caller holds the base driver's lock, which a listener takes
// for each post (it ends once the lock is given back). With `forget` the listeners registered
// in `threadList` are forgotten; without (the caller is inside a registry operation that a
// signal handler interrupted) they stay for that operation, or the next one, to settle.
void endListeners(py::object self, py::object threadList, py::object forget) {
    py::list threads;
    for (py::handle t : py::list(threadList.attr("values")())) threads.append(t);
    for (py::handle t : py::list(py::getattr(self, "_listenersStarted", py::list())))
        if (!threads.contains(t)) threads.append(t);
    for (py::handle t : threads) {
        markStopped(t);
        endListening(t);
    }
    if (net::truthy(forget)) threadList.attr("clear")();
    self.attr("_listenersStarted") = py::list();
    const bool cannotWait = cannotWaitFor(self);
    py::object current = moduleAttr("threading").attr("current_thread")();
    for (py::handle t : threads) {
        if (t.is(current)) continue;  // a close from the listener's own thread
        for (int attempt = 0; attempt < kAttempts && !cannotWait && isAlive(t); ++attempt) t.attr("join")(kJoinWait);
    }
}

py::object initCallbackIp(py::object address) {
    py::object socketMod = moduleAttr("socket");
    py::object sock = socketMod.attr("socket")(socketMod.attr("AF_INET"), socketMod.attr("SOCK_DGRAM"));
    try {
        sock.attr("connect")(py::make_tuple(address, 80));
        py::object ip = sock.attr("getsockname")()[py::int_(0)];
        sock.attr("close")();
        return ip;
    } catch (py::error_already_set &) {
        sock.attr("close")();
        throw;
    }
}

// Whether a connection from `peer` (an address pair or text) may stop the listener at
// `netAddr`: only the host itself may, from the listener's own address or loopback.
bool fromOwnHost(py::object netAddr, py::object peer) {
    py::object ip = py::isinstance<py::str>(peer) ? peer : py::object(peer[py::int_(0)]);
    if (net::str(ip) == net::str(netAddr[py::int_(0)])) return true;
    try {
        return net::truthy(moduleAttr("ipaddress").attr("ip_address")(ip).attr("is_loopback"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

}  // namespace

// TcpListenerBaseDriver: listener threads per local address and port.
void addTcpListenerOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&listenerInit, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0, "timeout"_a = 5.0);
    cls.method("_startListener", &startListener, "Starts listener if not started and adds port to listener",
               "address"_a, "port"_a, "netAddr"_a, "name"_a, "threadList"_a, "portAdr"_a, "portList"_a,
               "subscribedPorts"_a, "listener"_a, "dtMs"_a = none, "dtMsAdr"_a = none, "listenerDtMs"_a = none,
               "shared"_a = false);
    cls.method("_stopListener", &stopListener, "Removes port from listener and stops listener if nothing to listen",
               "address"_a, "port"_a, "netAddr"_a, "name"_a, "threadList"_a, "portAdr"_a, "portList"_a,
               "subscribedPorts"_a, "dtMsAdr"_a = none, "listenerDtMs"_a = none, "shared"_a = none);
    cls.method("_settleListener", &settleListener,
               "Forgets an ended or ending listener, waiting for it to end; whether a listener runs", "netAddr"_a,
               "name"_a, "threadList"_a);
    cls.method("_giveUpListener", &giveUpListener,
               "Forgets the listener that a start opened and took back, which ends at once", "netAddr"_a,
               "threadList"_a);
    cls.method("_endListeners", &endListeners,
               "Ends every listener thread the driver started, whatever is registered (its close)", "threadList"_a,
               "forget"_a = true);
    cls.staticmethod("_initCallbackIp", &initCallbackIp, "address"_a);
    cls.staticmethod("_fromOwnHost", &fromOwnHost, "netAddr"_a, "peer"_a);
}

}  // namespace corvanebase

// ifm over IP: the registry of the callback listeners (event subscriptions per local
// listener address) and the listener thread that reads the masters' chunked posts.
#include "_Corvane/assembly/vendor.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "_Corvane/ifm/callback_message.hh"
#include "_Corvane/ifm/ifm.hpp"
#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {

constexpr double kReadTimeout = 0.5;
constexpr double kReadyWait = 5.0;
constexpr int kReadSize = 64 * 1024;

void log(const char *level, const std::string &msg) {
    O logger = kx::apiLogger();
    if (!logger.is_none()) logger.attr(level)(msg);
}

}  // namespace

py::list sharedRegistries(O self) {
    py::list lists;
    lists.append(self.attr("_eventListenerPorts"));
    lists.append(self.attr("_smobListenerPorts"));
    lists.append(self.attr("_timerListenerAdrs"));
    return lists;
}

// The master addresses registered at `netAddr` in any of the three registries, published
// as one frozen set for the listener thread.
void updatePeers(O self, O netAddr) {
    py::set peers;
    for (py::handle reg : sharedRegistries(self)) {
        O entries = reg.attr("get")(netAddr);
        if (entries.is_none()) continue;
        for (py::handle entry : entries) peers.add(entry[py::int_(0)]);
    }
    py::dict(self.attr("_listenerPeers"))[netAddr] = py::reinterpret_borrow<O>((PyObject *)&PyFrozenSet_Type)(peers);
}

namespace {

// Settles the listener at `netAddr` (one whose thread has ended, or that an interrupted stop
// left ending, is waited for and forgotten: TcpListenerBaseDriver) and notes whether one runs
// there; when none does, the event that the new listener sets once it listens.
O readyEvent(O self, O netAddr, bool &wasRunning, const char *kind) {
    wasRunning = kx::truthy(self.attr("_settleListener")(netAddr, kind, self.attr("_eventListenerThreads")));
    if (wasRunning) return py::none();
    O ready = kx::hostModule("threading").attr("Event")();
    py::dict(self.attr("_listenerReady"))[netAddr] = ready;
    return ready;
}

// The thread listens before a start returns, so that a master posting right after its
// subscription is never refused.
void awaitListening(O self, O netAddr, bool wasRunning, O ready) {
    updatePeers(self, netAddr);
    if (!wasRunning && !ready.is_none()) ready.attr("wait")(kReadyWait);
    if (!wasRunning) py::dict(self.attr("_listenerReady")).attr("pop")(netAddr, py::none());
}

// A registry entry as a start found it: a list is copied, and put back into the list that the
// entry holds then.
struct Entry {
    py::dict table;
    O key;
    bool had;
    O value;

    Entry(O tableObj, O keyObj) : table(tableObj), key(std::move(keyObj)), had(table.contains(key)) {
        value = had ? O(table[key]) : O(py::none());
        if (had && PyList_Check(value.ptr())) {
            value = py::reinterpret_steal<O>(PySequence_List(value.ptr()));  // a copy (py::list() would not copy)
            if (!value) throw py::error_already_set();
        }
    }

    void restore() const {
        if (!had) {
            table.attr("pop")(key, py::none());
            return;
        }
        O now = table.attr("get")(key);
        if (PyList_Check(value.ptr()) && PyList_Check(now.ptr())) {
            if (PyList_SetSlice(now.ptr(), 0, PY_SSIZE_T_MAX, value.ptr()) != 0) throw py::error_already_set();
        } else {
            table[key] = value;
        }
    }
};

}  // namespace

void startAt(O self, O netAddr, const char *kind, const std::vector<std::pair<O, O>> &entries,
             const std::function<void()> &registers) {
    bool running;
    O ready = readyEvent(self, netAddr, running, kind);
    std::vector<Entry> before;
    for (const auto &[table, key] : entries) before.emplace_back(table, key);
    try {
        registers();
        awaitListening(self, netAddr, running, ready);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Taken back at once, without a wait that a further signal could interrupt; a failure
        // of its own leaves the start's exception to go on (a request to stop raised in it
        // goes on in its place).
        try {
            for (auto it = before.rbegin(); it != before.rend(); ++it) it->restore();
            if (!running) {
                self.attr("_giveUpListener")(netAddr, self.attr("_eventListenerThreads"));
                py::dict readyAt = self.attr("_listenerReady");
                if (!ready.is_none() && O(readyAt.attr("get")(netAddr)).is(ready)) readyAt.attr("pop")(netAddr);
            }
            updatePeers(self, netAddr);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();
        }
        throw;
    }
}

O getEventListenerAddrPorts(O self, O netAddr) { return self.attr("_eventListenerPorts").attr("get")(netAddr); }

O hasSubscribedPort(O address, O port, O portList) {
    py::dict d = portList;
    if (!d.contains(address)) return py::bool_(false);
    return py::bool_(py::list(d[address]).contains(port));
}

O hasEventSubscribedPort(O self, O address, O port) {
    return hasSubscribedPort(address, port, self.attr("_eventSubscribedPorts"));
}

O startEventListener(O self, O address, O port, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    // One registration per port: a second start for a registered port changes nothing.
    py::list regs = py::dict(self.attr("_eventListenerPorts")).attr("get")(netAddr, py::list());
    if (regs.contains(py::make_tuple(address, port))) return py::none();
    startAt(self, netAddr, "event", {{self.attr("_eventListenerPorts"), netAddr}, {self.attr("_eventSubscribedPorts"), address}},
            [&] {
                self.attr("_startListener")(address, port, netAddr, "event", self.attr("_eventListenerThreads"),
                                            py::make_tuple(address, port), self.attr("_eventListenerPorts"),
                                            self.attr("_eventSubscribedPorts"), self.attr("_eventListener"),
                                            "shared"_a = true);
            });
    return py::none();
}

O settleEventListener(O self, O netAddr, O kind) {
    // From inside a registry operation of this thread (a signal handler's stop that interrupted
    // one) the listener is left to the next one.
    O lock = self.attr("_registryLock");
    if (kx::heldHere(lock)) return py::bool_(py::dict(self.attr("_eventListenerThreads")).contains(netAddr));
    kx::HeldLock registryHeld(lock);
    return self.attr("_settleListener")(netAddr, kind, self.attr("_eventListenerThreads"));
}

O stopEventListener(O self, O address, O port, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    O portAdr = py::make_tuple(address, port);
    py::dict regs = self.attr("_eventListenerPorts");
    self.attr("_stopListener")(address, port, netAddr, "event", self.attr("_eventListenerThreads"), portAdr, regs,
                               self.attr("_eventSubscribedPorts"), "shared"_a = sharedRegistries(self));
    updatePeers(self, netAddr);
    return py::none();
}

namespace {

// The entries of `address` in the list of a registry at one callback address (None: none).
py::list entriesOf(O list, O address) {
    py::list out;
    if (list.is_none()) return out;
    for (py::handle entry : kx::listCopy(list))
        if (O(entry[py::int_(0)]).equal(address)) out.append(entry);
    return out;
}

}  // namespace

void releaseListenerEntries(O master) {
    O base = master.attr("baseDrv");
    O address = master.attr("address");
    O netAddr = master.attr("_getEventCallbackAddr")();
    // Each step is tried whatever the others meet: a registration left behind would keep the
    // listener alive for ever.
    auto attempt = [&](const char *what, auto &&step) {
        try {
            step();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            py::error_already_set e = kx::anyFailure();
            log("debug", "ifm " + kx::toStr(address) + ": failed to release its " + what +
                             " at the callback listener: " + kx::toStr(e.value()));
        }
    };
    for (py::handle entry : entriesOf(base.attr("_getEventListenerAddrPorts")(netAddr), address))
        attempt("event registration", [&] { base.attr("_stopEventListener")(address, entry[py::int_(1)], netAddr); });
    py::list smobPorts;
    for (py::handle entry : entriesOf(base.attr("_getSmobListenerAddrPorts")(netAddr), address))
        smobPorts.append(entry[py::int_(1)]);
    if (py::len(smobPorts))
        attempt("SMOB registration", [&] { base.attr("_stopSmobListener")(address, smobPorts, netAddr); });
    py::dict timers;  // timer index -> its data addresses
    for (py::handle entry : entriesOf(base.attr("_getTimerListenerAddrAdrs")(netAddr), address)) {
        O tmr = entry[py::int_(1)];
        if (!timers.contains(tmr)) timers[tmr] = py::list();
        py::list(timers[tmr]).append(entry[py::int_(2)]);
    }
    for (auto item : timers) {
        O tmr = py::reinterpret_borrow<O>(item.first), adrs = py::reinterpret_borrow<O>(item.second);
        attempt("timer registration", [&] { base.attr("_stopTimerListener")(address, tmr, adrs, netAddr); });
    }
}

void endListeners(O self) {
    O lock = self.attr("_registryLock");
    O threads = self.attr("_eventListenerThreads");
    if (kx::heldHere(lock)) {
        // Inside a registry operation of this thread (a signal handler's close interrupted
        // it): the listeners end, and the registries stay for that operation, which goes on
        // once the handler returns and finds them ended; a start's wait for its listener
        // ends at once.
        self.attr("_endListeners")(threads, "forget"_a = false);
        for (auto item : py::dict(self.attr("_listenerReady"))) item.second.attr("set")();
        return;
    }
    kx::HeldLock registryHeld(lock);
    self.attr("_endListeners")(threads);
    for (const char *name : {"_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs", "_smobListenerDtMs",
                             "_timerListenerDtMs", "_eventSubscribedPorts", "_timerSubscribedPorts", "_listenerPeers",
                             "_listenerReady"})
        py::dict(self.attr(name)).clear();
}

// ---- the listener thread ---------------------------------------------------------------

// A stop that cannot wait for the listener (from a thread that holds the base driver's lock,
// or with the listener's queue full) marks the listener's thread stopped (see
// TcpListenerBaseDriver's stop): the listener looks at the mark after each post and once it
// has the lock that a post needs, so that it ends as soon as it can, however many posts wait
// in its queue. Any other stop lets it serve its queue up to the stop command.
bool listenerStopped() {
    O current = kx::hostModule("threading").attr("current_thread")();
    return kx::truthy(py::getattr(current, "_kxListenerStopped", py::bool_(false)));
}

namespace {

void handleMessage(O self, O netAddr, const ::ifm::CallbackParser &parser, const std::string &addr) {
    const std::string &body = parser.body();
    O evdata = py::none();
    if (parser.headersOk() && !body.empty()) {
        try {
            evdata = kx::hostModule("json").attr("loads")(py::bytes(body));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            evdata = py::none();
        }
    }
    if (evdata.is_none() || !kx::truthy(evdata) || !PyDict_Check(evdata.ptr())) {
        log("warning", "ifm failed to process event for " + addr + ": " +
                           py::repr(py::bytes(body)).cast<std::string>());
        return;
    }
    py::dict msg = evdata;
    O cid = msg.attr("get")("cid");
    O adr = msg.attr("get")("adr");
    O peers = py::dict(self.attr("_listenerPeers")).attr("get")(netAddr, py::tuple());
    bool own = cid.equal(self.attr("_cid")) && adr.equal(self.attr("_cbAdr"));
    if (!own || !peers.contains(py::str(addr))) {
        log("debugPeriodic", "ifm event listener " + addr + ": foreign event discarded (cid " + kx::toStr(cid) +
                                 ", adr " + kx::toStr(adr) + ")");
        return;
    }
    O event = msg["data"];
    O evnum = kx::pyInt(event["eventno"]);
    py::list parts = O(event["srcurl"]).attr("split")("/", 1);
    std::string srcadr = kx::toStr(parts[1]);
    O pload = event["payload"];
    if (srcadr.rfind("timer[", 0) == 0) {
        self.attr("_processTimer")(evnum, pload, py::str(addr));
        return;
    }
    std::string suffix = "/" + kx::toStr(moduleAttr("IfmMasterDriver").attr("STR_IOLINK_EVENT"));
    for (auto [keyObj, value] : py::reinterpret_borrow<py::dict>(pload)) {
        std::string key = kx::toStr(keyObj);
        O code = value[py::str("code")];
        if (!code.equal(py::int_(200))) {
            log("warning", "ifm received event with error code " + kx::toStr(code) + " from " + addr);
            continue;
        }
        O evret = py::reinterpret_borrow<O>((PyObject *)&PyBytes_Type).attr("fromhex")(value[py::str("data")]);
        O port = py::none();
        if (key.rfind("/iolinkmaster/port[", 0) == 0)
            port = moduleAttr("IfmMasterDriver").attr("_parseAdrPort")(keyObj, 19);
        if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
            kx::HeldLock held(self.attr("_threadLock"));
            if (listenerStopped()) return;  // stopped while it waited: nobody takes the post
            self.attr("_processEvent")(port, evret, py::str(addr), moduleAttr("CommDriver").attr("_parseTmgRawEvent"));
        } else {
            log("warning", "ifm received unknown event type from " + addr + ": " + key);
        }
    }
}

void logStopped(O netAddr) {
    log("debug",
        "ifm stopped event listener at " + kx::toStr(netAddr[py::int_(0)]) + ":" + kx::toStr(netAddr[py::int_(1)]));
}

}  // namespace

O eventListener(O self, O netAddr, O sock) {
    try {
        sock.attr("listen")(self.attr("_eventListenerMaxConnections"));
    } catch (py::error_already_set &) {
        // The interpreter exits (its exit stop ended the socket), or the start that opened the
        // listener was given up (a Ctrl-C interrupted it) and its clean-up ended the socket:
        // an ended listener, which has served nothing.
        if (!kx::exiting() && !listenerStopped()) throw;
        sock.attr("close")();
        logStopped(netAddr);
        return py::none();
    }
    // A listener that its start gave up leaves the ready event of the address alone: it may be
    // the next start's already.
    O ready = py::none();
    if (!listenerStopped()) ready = py::dict(self.attr("_listenerReady")).attr("pop")(netAddr, py::none());
    if (!ready.is_none()) ready.attr("set")();
    O socketTimeout = kx::hostModule("socket").attr("timeout");
    // The connections served so far, kept on the thread: a stop that waits for the stop
    // command waits for as long as the count goes up.
    O current = kx::hostModule("threading").attr("current_thread")();
    long long served = 0;
    ::ifm::CallbackParser parser;
    bool stop = false;
    while (!stop && !listenerStopped()) {
        py::tuple accepted;
        try {
            accepted = sock.attr("accept")();
        } catch (py::error_already_set &) {
            // The interpreter exits (its exit stop ended the socket), or a stop that could not
            // reach the listener ended it, or the clean-up of the start that opened the
            // listener did (the start was interrupted while the thread began).
            if (!kx::exiting() && !listenerStopped()) throw;
            break;
        }
        O conn = accepted[0];
        kx::endAtExit(conn, kx::ExitKind::Socket);
        std::string addr = kx::toStr(accepted[1][py::int_(0)]);
        int events = 0;
        try {
            conn.attr("settimeout")(kReadTimeout);
            parser.reset();
            while (true) {
                auto status = parser.buffered() ? parser.feed("") : ::ifm::CallbackParser::Status::NeedMore;
                bool ended = false;  // the peer fell silent or closed before the message was complete
                while (status == ::ifm::CallbackParser::Status::NeedMore) {
                    std::string bytes;
                    try {
                        bytes = py::bytes(conn.attr("recv")(kReadSize)).cast<std::string>();
                    } catch (py::error_already_set &e) {
                        if (!e.matches(socketTimeout)) throw;
                    }
                    if (bytes.empty()) {
                        ended = true;
                        break;
                    }
                    status = parser.feed(bytes);
                }
                if (ended) {
                    // A post whose last chunk never comes is still handled with what was read.
                    if (parser.started() || parser.buffered()) {
                        ++events;
                        handleMessage(self, netAddr, parser, addr);
                    }
                    break;
                }
                if (status == ::ifm::CallbackParser::Status::Stop) {
                    if (kx::truthy(self.attr("_fromOwnHost")(netAddr, py::str(addr)))) stop = true;
                    else log("debugPeriodic", "ifm event listener " + addr + ": stop command from another host dropped");
                    break;
                }
                if (status == ::ifm::CallbackParser::Status::Invalid) {
                    const std::string &why = parser.error();
                    if (why.rfind("ifm event invalid chunk length", 0) == 0) log("warning", why);
                    else log("error", "ifm failed to process received event from " + addr + ": " + why);
                    break;
                }
                ++events;
                handleMessage(self, netAddr, parser, addr);
                parser.next();
                if (!parser.buffered() || listenerStopped()) break;
            }
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            std::optional<py::error_already_set> failure = kx::caughtFailure();
            if (!failure) {
                conn.attr("close")();
                throw;
            }
            py::error_already_set &e = *failure;
            if (!e.matches(socketTimeout) && !e.matches(PyExc_OSError))
                log("error", "ifm failed to process received event from " + addr + ": " + kx::toStr(e.value()));
        }
        conn.attr("close")();
        current.attr("_kxListenerServed") = py::int_(++served);
        if (events) log("debugPeriodic", "ifm event listener " + addr + ": " + std::to_string(events) + " events processed");
    }
    sock.attr("close")();
    logStopped(netAddr);
    return py::none();
}

}  // namespace corvane::ifm::ip

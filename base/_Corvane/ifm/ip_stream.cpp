// ifm over IP: hardware process-data streaming. The timer and SMOB listener registries
// of the base driver, the samples that timer posts bring (queued per master), and the
// master's stream start and stop over a master timer or the SMOB function.
#include "_Corvane/assembly/vendor.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "common/held_lock.hpp"

using namespace pybind11::literals;

namespace corvane::ifm::ip {

namespace {

O logger() { return kx::apiLogger(); }
// Takes the level as the name of a logger method, such as "debug" or "info". With no logger
// configured the message is dropped, so callers need no check of their own.
void log(const char *level, const std::string &msg) {
    O l = logger();
    if (!l.is_none()) l.attr(level)(msg);
}
// Queue() without a size is unbounded, so put() on the listener's side does not block when the
// reader falls behind.
O newQueue() { return kx::hostModule("queue").attr("Queue")(); }
O masterClass() { return moduleAttr("IfmMasterDriver"); }
// rfind with position 0 can match at the very start only, so a long key is not scanned to its end.
bool startsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string &s, const std::string &e) {
    // The size test comes first because the subtraction is unsigned: for a text of 2 and an ending
    // of 3 characters, 2 - 3 would wrap to a huge position and compare would throw.
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Whether any listener address still holds an entry of `address` (and `tmr`) in `reg`.
bool registered(O reg, O address, O tmr) {
    // reinterpret_borrow neither checks nor copies, so `reg` must be a real dict. Its keys are
    // listener addresses and its values hold tuples that begin with the master address, then the
    // timer index.
    for (auto [netAddr, entries] : py::reinterpret_borrow<py::dict>(reg))
        for (py::handle e : entries)
            if (O(e[py::int_(0)]).equal(address) && (tmr.is_none() || O(e[py::int_(1)]).equal(tmr))) return true;
    return false;
}

}  // namespace

// ---- registries -----------------------------------------------------------------------------

O getSmobListenerAddrPorts(O self, O netAddr) { return self.attr("_smobListenerPorts").attr("get")(netAddr); }

// The default 0 stands for "no SMOB stream at this master": startPdListener takes a falsy interval
// as leave to configure a new one.
O getSmobListenerDtMs(O self, O address) { return self.attr("_smobListenerDtMs").attr("get")(address, 0); }

// Registers all ports under one hold of the registry lock, so another thread that takes the lock
// sees the whole start or none of it. The pairs given to startAt name the registry entries this
// start touches, which it takes back when the start fails part way. Entries have the form
// (address, port), the form stopPdListener looks up.
O startSmobListener(O self, O address, O ports, O dtMs, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    startAt(self, netAddr, "smob", {{self.attr("_smobListenerPorts"), netAddr}, {self.attr("_smobListenerDtMs"), address}},
            [&] {
                for (py::handle port : ports)
                    self.attr("_startListener")(address, port, netAddr, "smob", self.attr("_eventListenerThreads"),
                                                py::make_tuple(address, port), self.attr("_smobListenerPorts"),
                                                py::none(), self.attr("_eventListener"), dtMs, address,
                                                self.attr("_smobListenerDtMs"), true);
            });
    return py::none();
}

// Drops the entries of the given ports one by one, then calls updatePeers once, still under the
// registry lock, so that no other start or stop taking that lock comes between the two.
O stopSmobListener(O self, O address, O ports, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    for (py::handle port : ports)
        self.attr("_stopListener")(address, port, netAddr, "smob", self.attr("_eventListenerThreads"),
                                   py::make_tuple(address, port), self.attr("_smobListenerPorts"), py::none(), address,
                                   self.attr("_smobListenerDtMs"), sharedRegistries(self));
    updatePeers(self, netAddr);
    return py::none();
}

// Gives None, not an empty list, for a listener address without entries. Callers have to test for
// that before they iterate or search.
O getTimerListenerAddrAdrs(O self, O netAddr) { return self.attr("_timerListenerAdrs").attr("get")(netAddr); }

// The key is (address, tmr), the reverse of the parameter order. Swapping the two would find
// nothing and return 0, which reads as an idle timer.
O getTimerListenerDtMs(O self, O tmr, O address) {
    return self.attr("_timerListenerDtMs").attr("get")(py::make_tuple(address, tmr), 0);
}

// Collects the timers that run for one master, leaving out those with a zero period. For example
// {(A, 1): 100, (A, 2): 0, (B, 1): 50} gives [1] for A. The list is newly built, so a caller may
// stop timers while it walks through it.
O getTimerActiveIndexes(O self, O address) {
    py::list out;
    for (auto [key, period] : py::reinterpret_borrow<py::dict>(self.attr("_timerListenerDtMs"))) {
        O tmr = key[py::int_(1)];
        if (!out.contains(tmr) && kx::truthy(period) && O(key[py::int_(0)]).equal(address)) out.append(tmr);
    }
    return out;
}

O hasTimerSubscribedPort(O self, O address, O port) {
    return hasSubscribedPort(address, port, self.attr("_timerSubscribedPorts"));
}

// Works like startSmobListener but spans three registries: the addresses per listener, the
// subscribed ports per master, and the period per (address, tmr). Each element address becomes its
// own entry (address, tmr, adr), so two timers of one master can be stopped independently of each
// other.
O startTimerListener(O self, O address, O tmr, O adrs, O dtMs, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    startAt(self, netAddr, "timer",
            {{self.attr("_timerListenerAdrs"), netAddr},
             {self.attr("_timerSubscribedPorts"), address},
             {self.attr("_timerListenerDtMs"), py::make_tuple(address, tmr)}},
            [&] {
                for (py::handle adr : adrs)
                    self.attr("_startListener")(address, adr, netAddr, "timer", self.attr("_eventListenerThreads"),
                                                py::make_tuple(address, tmr, adr), self.attr("_timerListenerAdrs"),
                                                self.attr("_timerSubscribedPorts"), self.attr("_eventListener"), dtMs,
                                                py::make_tuple(address, tmr), self.attr("_timerListenerDtMs"), true);
            });
    return py::none();
}

// The keys have to be built exactly as in startTimerListener, or the entries would not be found
// again. The master is told nothing here; removeTimerListener does that beforehand.
O stopTimerListener(O self, O address, O tmr, O adrs, O netAddr) {
    kx::HeldLock registryHeld(self.attr("_registryLock"));
    for (py::handle adr : adrs)
        self.attr("_stopListener")(address, adr, netAddr, "timer", self.attr("_eventListenerThreads"),
                                   py::make_tuple(address, tmr, adr), self.attr("_timerListenerAdrs"),
                                   self.attr("_timerSubscribedPorts"), py::make_tuple(address, tmr),
                                   self.attr("_timerListenerDtMs"), sharedRegistries(self));
    updatePeers(self, netAddr);
    return py::none();
}

// ---- samples ----------------------------------------------------------------------------------

O processTimer(O self, O evnum, O pload, O addr) {
    // This local hides the helper function of the same name, so messages below go to the logger
    // object directly. It may be None and is handed on to _timerPush, which checks it again.
    O log = logger();
    // Both stay None when the post carries no counter element, and the sample is then queued with
    // None in their places.
    O tmr = py::none(), counter = py::none();
    py::dict pdIn, data;
    for (auto [keyObj, item] : py::reinterpret_borrow<py::dict>(pload)) {
        std::string key = kx::toStr(keyObj);
        O code = item[py::str("code")];
        // An element with an error code is left out by itself; the remaining elements of the same
        // post are still decoded and queued.
        if (!code.equal(py::int_(200))) {
            if (!log.is_none())
                log.attr("warning")("ifm received stream data with error code " + kx::toStr(code) + " at " + key +
                                    " from " + kx::toStr(addr));
            continue;
        }
        O value = item[py::str("data")];
        if (startsWith(key, "/timer[") && endsWith(key, "/counter")) {
            counter = value;
            // The prefix "/timer[" has 7 characters. From "/timer[2]/counter" the remainder is
            // "2]/counter", and cutting at the bracket leaves "2", which becomes the integer 2.
            std::string rest = key.substr(7);
            tmr = kx::pyInt(py::str(rest.substr(0, rest.find(']'))));
            continue;
        }
        // The value arrives as hex text, so "01ff" becomes two bytes. Malformed text raises here,
        // before anything is queued, so a post is not stored in part.
        O bytes = py::reinterpret_borrow<O>((PyObject *)&PyBytes_Type).attr("fromhex")(value);
        // Process data is keyed by port number, which parseStream relies on. Everything else keeps
        // its full element address as the key.
        if (endsWith(key, "/iolinkdevice/pdin")) pdIn[masterClass().attr("_parseAdrPort")(keyObj, 19)] = bytes;
        else data[keyObj] = bytes;
    }
    // Decoding is finished before the lock is taken, which keeps the hold short. The stop test has
    // to follow the lock: tested earlier, a stop during the wait would go unnoticed and a late
    // sample would reach the queue.
    kx::HeldLock held(self.attr("_threadLock"));
    if (listenerStopped()) return py::none();  // the listener was stopped while it waited
    self.attr("_timerPush")(addr, evnum, tmr, counter, pdIn, data, log);
    return py::none();
}

// Queues process data and other data separately, each as (tmr, counter, values), so one post can
// yield an entry in both buffers. The event number is not used. A queue is not created here:
// samples of a master without one are dropped with a warning.
O timerPush(O self, O addr, O, O tmr, O counter, O pdIn, O data, O log) {
    if (py::len(pdIn)) {
        py::dict buffers = self.attr("_pdStreamBuffer");
        if (buffers.contains(addr)) buffers[addr].attr("put")(py::make_tuple(tmr, counter, pdIn));
        else if (!log.is_none())
            log.attr("warning")("ifm ignore received stream process data for " + kx::toStr(addr) + " (timer " +
                                kx::toStr(tmr) + "): not registered");
    }
    if (py::len(data)) {
        py::dict buffers = self.attr("_dataStreamBuffer");
        if (buffers.contains(addr)) buffers[addr].attr("put")(py::make_tuple(tmr, counter, data));
        else if (!log.is_none())
            log.attr("warning")("ifm ignore received stream data for " + kx::toStr(addr) + " (timer " + kx::toStr(tmr) +
                                "): not registered");
    }
    return py::none();
}

// ---- master side --------------------------------------------------------------------------------

O clearStreamBuffer(O self) {
    // Converting a real dict to py::dict shares the object, so this assignment reaches the base
    // driver's registry. The queue is replaced, not drained; code that still holds the former
    // queue sees no new samples, so readers should fetch it anew through getStreamBuffer.
    py::dict(self.attr("baseDrv").attr("_pdStreamBuffer"))[self.attr("address")] = newQueue();
    return py::none();
}

O getStreamBuffer(O self) { return py::dict(self.attr("baseDrv").attr("_pdStreamBuffer"))[self.attr("address")]; }

// Polls without blocking and takes at most one sample off the queue, so a reader has to call it
// repeatedly to catch up.
O hasData(O self) {
    O q = self.attr("getStreamBuffer")();
    try {
        return py::make_tuple(3, q.attr("get_nowait")());
    } catch (py::error_already_set &e) {
        // Just the queue's Empty exception means "no sample yet"; other errors, such as a failed
        // lookup, go on to the caller.
        if (!e.matches(kx::hostModule("queue").attr("Empty"))) throw;
        return py::make_tuple(0, py::bytes(""));
    }
}

// Picks this device's bytes out of a sample that timerPush queued, where index 2 is the dict by
// port. A sample from which this port was left out, for instance because its element had an error
// code, raises a lookup error here.
O parseStream(O self, O data, O) {
    if (data.is_none() || !kx::truthy(data)) return py::none();
    py::tuple sample = kx::unpack(data, 3);
    return sample[2][self.attr("_pdPort")];
}

O streamStop(O self) {
    py::list ports;
    ports.append(self.attr("_pdPort"));
    self.attr("_stopPdListener")(ports);
    return py::none();
}

// Searches all listener addresses, not just this master's current callback address. Passing None
// as the index asks for a listener on any timer.
O hasTimerListener(O self, O idx) {
    return py::bool_(registered(self.attr("baseDrv").attr("_timerListenerAdrs"), self.attr("address"), idx));
}

// Sends the master the complete element list of a timer, computed from the registry plus or minus
// the given addresses. With A and B registered, adding C sends A, B, C, and removing A sends B.
// Without add and remove it repeats what is registered, which addTimerListener uses to take back a
// subscription. The registry itself is not changed; that is the caller's part.
O resubscribeTimer(O self, O idx, O netAddr, O add, O remove) {
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    O addrAdrs = base.attr("_getTimerListenerAddrAdrs")(netAddr);
    py::list tmrAdrs;
    if (!addrAdrs.is_none())
        for (py::handle e : addrAdrs)
            if (O(e[py::int_(0)]).equal(address) && O(e[py::int_(1)]).equal(idx)) tmrAdrs.append(e[py::int_(2)]);
    if (!add.is_none() && kx::truthy(add)) {
        // All additions are checked before the first is appended, so that an address is compared
        // with the registered ones and not with the additions themselves. A clash raises before
        // any request goes out.
        for (py::handle a : add)
            if (tmrAdrs.contains(a))
                kx::raiseTarvosk("DriverException",
                                 "ifm timer cannot add elements: already registered for timer " + kx::toStr(idx));
        for (py::handle a : add) tmrAdrs.append(a);
    }
    if (!remove.is_none() && kx::truthy(remove)) {
        for (py::handle a : remove) {
            if (!tmrAdrs.contains(a))
                kx::raiseTarvosk("DriverException",
                                 "ifm timer cannot remove elements: not registered for timer " + kx::toStr(idx));
            // Works on the local list, so an exception for a later address leaves both the
            // registry and the master as they were.
            tmrAdrs.attr("remove")(a);
        }
    }
    O stat = self.attr("_getStat")(-1);
    // An empty list ends the subscription as a whole, as when the last address is removed or a
    // take-back finds nothing registered.
    if (py::len(tmrAdrs)) self.attr("_subscribeTimer")(idx, py::none(), tmrAdrs, stat, "cid"_a = base.attr("_cid"));
    else self.attr("_unsubscribeTimer")(idx, py::none(), stat, "cid"_a = base.attr("_cid"));
    return py::none();
}

// True when the timer subscription and its registration both succeeded; a failure is
// logged, and a subscription the master got before the registration failed is taken
// back by sending the registry's list again. A start that Ctrl-C or SystemExit ends
// (anything that is no failure) takes it back as well, whether or not its request had come
// back (it may have reached the master), and goes on: the registration took itself back
// already (startAt), so the master is told the list without this start's addresses, within
// the take-back's short bound (TakeBack: a master that answers late holds the script no
// longer), and a take-back that fails or runs out of time leaves nothing registered, so that
// the next start subscribes again.
O addTimerListener(O self, O idx, O adrs, O dtMs, O netAddr) {
    bool subscribed = false;
    try {
        // Subscribing has to come before registering: _resubscribeTimer builds its list from the
        // registry and would refuse these addresses as already registered if they were entered
        // first.
        self.attr("_resubscribeTimer")(idx, netAddr, "add"_a = adrs);
        subscribed = true;
        self.attr("baseDrv").attr("_startTimerListener")(self.attr("address"), idx, adrs, dtMs, netAddr);
        return py::bool_(true);
    } catch (abi::__forced_unwind &) {
        // A forced unwind is how the C++ runtime ends a cancelled thread. It must be passed on,
        // because a catch-all that swallows it aborts the process.
        throw;
    } catch (...) {
        std::optional<py::error_already_set> failure = kx::caughtFailure();
        // An empty result marks a request to stop, not a failure. That path ends in a rethrow, so
        // the polling message and the false result below are for ordinary failures.
        if (!failure) {
            try {
                TakeBack bounded;
                self.attr("_resubscribeTimer")(idx, netAddr);
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                // The start's request to stop goes on, or a later one raised in the take-back.
                kx::anyFailure();
            }
            throw;
        }
        log("debug", "ifm failed to subscribe timer " + kx::toStr(idx) + " at " + kx::toStr(self.attr("address")) +
                         ": callback " + kx::toStr(netAddr[py::int_(0)]) + ":" + kx::toStr(netAddr[py::int_(1)]) +
                         ": " + kx::toStr(failure->value()) + ". Use polling instead...");
    }
    // If the subscription request itself failed, nothing more is sent, so a silent master does not
    // cost a second time-out.
    if (subscribed) {
        try {
            self.attr("_resubscribeTimer")(idx, netAddr);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            kx::anyFailure();
        }
    }
    return py::bool_(false);
}

// The master is told first. If it refuses, the exception leaves the registry entries in place, so
// that the stop can be repeated. The reverse order would also fail in _resubscribeTimer, which
// rejects addresses that are no longer registered.
O removeTimerListener(O self, O idx, O adrs, O netAddr) {
    self.attr("_resubscribeTimer")(idx, netAddr, "remove"_a = adrs);
    self.attr("baseDrv").attr("_stopTimerListener")(self.attr("address"), idx, adrs, netAddr);
    return py::none();
}

// Reads the SMOB switch of all ports in one combined request and then writes just to those that
// are on, which spares a request for each idle port. Ports count from 0 to numPorts - 1.
O disableSmobAll(O self, O stat) {
    py::list adrs;
    long long n = kx::toInt<long long>(self.attr("numPorts"));
    for (long long p = 0; p < n; ++p)
        adrs.append(py::str(kx::toStr(masterClass().attr("_getPortAdr")(p)) + "senddatatosmob"));
    py::dict ret = self.attr("_getTlgMulti")(adrs, stat, "strip"_a = masterClass().attr("STR_IOLINK_MASTER"));
    py::list disPorts;
    // None, an element without an answer, is treated like a switch that is off.
    for (auto [key, val] : ret)
        if (!val.is_none() && kx::truthy(val)) disPorts.append(masterClass().attr("_parseAdrPort")(key, 5));
    if (py::len(disPorts)) {
        log("info", "ifm disable all smobs: " + kx::toStr(self.attr("address")) + " ports " + kx::toStr(disPorts));
        for (py::handle port : disPorts) self.attr("_disableSmobPort")(port, stat);
    }
    // Done even when no port was switched on, since a subscription of the SMOB timer can remain
    // without active ports.
    self.attr("_unsubscribeSmobTimer")();
    return py::none();
}

// Chooses the stream's transport by interval. From 500 ms the SMOB function is taken if it is
// enabled and idle or already at this interval; otherwise, from 50 ms, a master timer. So 1000 ms
// beside a SMOB stream at 500 ms goes to a timer, and 20 ms starts nothing. Returns (0, interval)
// on success and (-1, interval) when no transport was found or a timer could not be subscribed.
O startPdListener(O self, O ports, O dtMsIn) {
    O dtMs = kx::pyInt(dtMsIn);
    long long dt = kx::toInt<long long>(dtMs);
    O netAddr = self.attr("_getEventCallbackAddr")();
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    O stat = self.attr("_getStat")(-1);
    auto smobDt = [&]() { return O(base.attr("_getSmobListenerDtMs")(address)); };
    bool ok = kx::truthy(base.attr("_smobEnabled")) && dt >= 500 &&
              (!kx::truthy(smobDt()) || smobDt().equal(dtMs));
    if (ok) {
        if (!kx::truthy(smobDt())) {
            // Target address and interval are set before a port is enabled, so that the first
            // posts already go to this host at the requested rate.
            self.attr("_setSmobAddr")(self.attr("_netip"), stat);
            self.attr("_setSmobInterval")(dtMs, stat);
            if (kx::truthy(base.attr("_smobUseTimer0"))) {
                // Runs ahead of the new subscription because it ends by unsubscribing the SMOB
                // timer, which is the same timer index 0 that is subscribed next.
                self.attr("_disableSmobAll")(stat);
                O adrs = masterClass().attr("_getPdInAdrs")(ports);
                ok = kx::truthy(self.attr("_addTimerListener")(0, adrs, dtMs, netAddr));
            } else {
                // The listener is registered before the ports are switched on, so that posts
                // arriving at once find it.
                base.attr("_startSmobListener")(address, ports, dtMs, netAddr);
                try {
                    for (py::handle port : ports) self.attr("_enableSmobPort")(port, stat);
                } catch (abi::__forced_unwind &) {
                    throw;
                } catch (...) {
                    // A start that does not complete (a refused port, Ctrl-C, SystemExit) leaves
                    // no registration without its stream: the entries go first, then every port
                    // is switched off again, as far as the master can be told; after anything
                    // but the master's refusal within the take-back's short bound (TakeBack), so
                    // that a master that answers late does not hold a Ctrl-C.
                    std::optional<TakeBack> bounded;
                    {
                        // The inner block releases the caught exception object before the cleanup
                        // starts; what remains is whether the bound applies.
                        std::optional<py::error_already_set> failure = kx::caughtFailure();
                        if (!failure || !failure->matches(kx::tarvosk().attr("VelmiraException"))) bounded.emplace();
                    }
                    // Each port gets its own step, so that one failed switch-off does not keep the
                    // others from being tried.
                    kx::CleanupSteps cleanup;
                    cleanup.run([&] { base.attr("_stopSmobListener")(address, ports, netAddr); });
                    for (py::handle port : ports) cleanup.run([&] { self.attr("_disableSmobPort")(port, stat); });
                    cleanup.finish();
                    throw;
                }
            }
        }
    } else if (dt >= 50) {
        py::list withIntervals = self.attr("_timerWithIntervals");
        // Takes the first enabled timer with an adjustable interval that is idle or already at the
        // wanted period. For 100 ms with timer 1 at 50 ms and timer 2 idle, timer 1 is passed over
        // and timer 2 is set to 100.
        for (py::handle tmr : base.attr("_timersEnabled")) {
            O period = base.attr("_getTimerListenerDtMs")(tmr, address);
            ok = withIntervals.contains(tmr) && (!kx::truthy(period) || period.equal(dtMs));
            if (ok) {
                // A running timer already has the right period at this point, so its interval is
                // not written again.
                if (!kx::truthy(period)) self.attr("_setTimerInterval")(tmr, dtMs, stat);
                O adrs = masterClass().attr("_getPdInAdrs")(ports);
                ok = kx::truthy(self.attr("_addTimerListener")(tmr, adrs, dtMs, netAddr));
                // The search ends with the first suitable timer even if its subscription failed;
                // `ok` is then false and the result is -1.
                break;
            }
        }
    }
    return py::make_tuple(ok ? 0 : -1, dtMs);
}

// Does not know which transport the start chose, so it looks for the ports in the SMOB registry
// and among all active timers, and stops whatever it finds. Ports without entries cause no error.
O stopPdListener(O self, O ports) {
    O base = self.attr("baseDrv");
    O address = self.attr("address");
    O netAddr = self.attr("_getEventCallbackAddr")();
    O smob = base.attr("_getSmobListenerAddrPorts")(netAddr);
    py::list smobPorts;
    for (py::handle port : ports)
        if (!smob.is_none() && smob.contains(py::make_tuple(address, port))) smobPorts.append(port);
    // The entries go first, so that a refused switch-off leaves none behind; then every
    // requested port is switched off, listed or not.
    if (py::len(smobPorts)) {
        base.attr("_stopSmobListener")(address, smobPorts, netAddr);
        for (py::handle port : ports) self.attr("_disableSmobPort")(port, self.attr("_getStat")(port));
    }
    O pdAdrs = masterClass().attr("_getPdInAdrs")(ports);
    for (py::handle tmr : py::list(base.attr("_getTimerActiveIndexes")(address))) {
        // Read again for each timer, because the removal for the previous one may have changed the
        // entries or dropped them altogether.
        O reg = base.attr("_getTimerListenerAddrAdrs")(netAddr);
        py::list adrs;
        if (!reg.is_none())
            for (py::handle a : pdAdrs)
                if (reg.contains(py::make_tuple(address, tmr, a))) adrs.append(a);
        // Only addresses registered for this timer are handed over, since _resubscribeTimer raises
        // for one that is not.
        if (py::len(adrs)) self.attr("_removeTimerListener")(tmr, adrs, netAddr);
    }
    // A listener that an interrupted stop of this stream left ending still hands over what the
    // master posted before that stop: this stop waits for it (tells it to end first, where that
    // stop had not), so that its finishing read finds those samples, and forgets it.
    base.attr("_settleEventListener")(netAddr, "timer");
    return py::none();
}

// Returns (0, interval) when the hardware stream runs and (-1, interval) when the caller has to
// sample by itself. The interval is multiplied by the scale from _checkStreamSetup in either case.
O streamStart(O self, O port, O sampleTimeMs, O timedSampling) {
    py::tuple spec = kx::unpack(self.attr("getStreamingSpec")(), 4);
    py::tuple setup = kx::unpack(
        self.attr("_checkStreamSetup")(sampleTimeMs, spec[1], spec[0], spec[2], spec[3], timedSampling), 3);
    O dt = setup[0], scale = setup[1];
    // The setup check already decided for timed sampling, so neither the buffer nor the master is
    // touched.
    if (kx::truthy(setup[2])) return py::make_tuple(-1, dt * scale);
    // Has to precede the start: timerPush drops samples of a master without a queue, and leftovers
    // of an earlier stream would be read as new ones.
    self.attr("clearStreamBuffer")();
    py::list ports;
    ports.append(port);
    py::tuple ret = kx::unpack(self.attr("_startPdListener")(ports, sampleTimeMs), 2);
    // With None the choice was left open, so a failed start falls back and the interval is worked
    // out again for timed sampling. An explicit choice gets the -1 through the last return,
    // without the new calculation.
    if (timedSampling.is_none() && !O(ret[0]).equal(py::int_(0))) {
        py::tuple timed =
            kx::unpack(self.attr("_checkStreamSetup")(sampleTimeMs, spec[1], spec[0], spec[2], spec[3], true), 3);
        log("info", kx::toStr(self.attr("address")) + ": PD streaming not possible, switch to timed sampling");
        return py::make_tuple(-1, O(timed[0]) * O(timed[1]));
    }
    return py::make_tuple(ret[0], O(ret[1]) * scale);
}

}  // namespace corvane::ifm::ip

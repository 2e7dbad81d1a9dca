// Turck over IP: events polled from the master's event history (ring walk, record
// conversion, new-entry bookkeeping per port), the status query, the master event table
// and the lost-device rule of the Turck master events.
#include "_Corvane/turck/event_ring.hh"
#include "_Corvane/turck/turck.hpp"

using namespace pybind11::literals;

namespace corvane::turck::master {
namespace {

namespace er = ::turck::event_ring;

// These two codes set and clear a port's entry in the lostDevice mapping; see
// processMasterEventsState.
constexpr long kLostDevice = 0xFF22;
constexpr long kDeviceBack = 0xFF21;

py::object builtins() { return py::module_::import("builtins"); }

std::string raw(py::handle b) { return bytesOf(b); }

// The position of the newest entry of `list` whose record bytes equal `ret`, or -1.
// Compared by the record alone: the time flag of an entry may change between readings.
long newestMatch(py::list list, py::object ret) {
    // Searching from the end matters when the same record occurs twice: the later one marks the
    // place reached, so entries before it are not reported again. The -1 for no match lets the
    // caller add 1 and start at index 0.
    for (long i = static_cast<long>(py::len(list)) - 1; i >= 0; --i)
        if (py::object(py::tuple(list[static_cast<std::size_t>(i)])[1]).equal(ret)) return i;
    return -1;
}

// The data must be the triple (offset, time flag, record bytes), because parseRawEvent, passed
// along here as the parser, unpacks exactly three values.
py::object handOver(py::object self, py::object port, py::object data) {
    py::object base = self.attr("baseDrv");
    return base.attr("_processEvent")(port, data, self.attr("address"), masterClass().attr("_parseRawEvent"),
                                      "processMasterEvents"_a = base.attr("_processMasterEventsState"),
                                      "store"_a = false);
}

void queueFront(py::dict queues, py::object port, py::object data) {
    // A queue is created just before its first insertion and removed when its last entry is taken.
    // The presence of a port in the dict therefore means that an event is waiting, and
    // getStatusEventAvailableDirect relies on that.
    if (!queues.contains(port)) queues[port] = py::list();
    // New entries go in at the front and pop() takes from the end, so the oldest event leaves
    // first.
    py::list(queues[port]).insert(0, data);
}

}  // namespace

py::object parseEventHist(py::object now, py::object t, py::object r) {
    // The difference between host time and master clock, both in milliseconds, later turns record
    // stamps into wall-clock time. Host 1700000005000 and master 5000 give 1700000000000, so a
    // stamp of 3000 becomes 1700000003000.
    py::object ts = builtins().attr("int")(now.attr("timestamp")() * py::int_(1000));
    py::object systime = builtins().attr("int").attr("from_bytes")(builtins().attr("bytes")(t), "little");
    std::string ring = raw(r);
    er::History h = er::walk({reinterpret_cast<const std::uint8_t *>(ring.data()), ring.size()});
    if (h.error == er::Error::OffsetOutOfRange)
        kx::raiseTarvosk("DriverException", "Invalid event history: write offset past the records: " + reprOf(r));
    py::dict history;
    for (const auto &[key, entries] : h.ports) {
        py::list list;
        for (const er::Entry &e : entries) list.append(py::make_tuple(py::bool_(e.ists), toBytes(f::View(e.ret))));
        history[py::int_(key)] = list;
    }
    return py::make_tuple(ts - systime, history);
}

// Returns the event with the low three qualifier bits, the master flag and the port. It also
// changes the caller's eventCounters in place, so each call on the same record counts again.
py::object parseRawEvent(py::object data, py::object port, py::object /*address*/, py::object eventCounters) {
    py::tuple d = kx::unpack(data, 3);
    py::object offset = d[0], ists = d[1];
    std::string ret = raw(d[2]);
    // Bytes 0 to 3 are the stamp, 4 is the qualifier, and 5 and 6 are the code; the checks-free
    // reads below depend on this length.
    if (ret.size() < 7) kx::raiseTarvosk("DriverException", "Invalid event record: " + reprOf(d[2]));
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(ret[i]); };
    std::uint32_t stamp = u(0) | (u(1) << 8) | (u(2) << 16) | (static_cast<std::uint32_t>(u(3)) << 24);
    py::object dt = moduleAttr("datetime");
    py::object time;
    if (kx::truthy(ists)) {
        // Flagged records get a local date and time, with milliseconds scaled to the seconds
        // fromtimestamp expects. Others get a timedelta of the bare stamp, so the type of this
        // field depends on the flag.
        time = dt.attr("datetime").attr("fromtimestamp")((offset + py::int_(stamp)) * py::float_(0.001));
    } else {
        time = dt.attr("timedelta")("milliseconds"_a = stamp);
    }
    std::uint8_t quali = u(4);
    py::object common = moduleAttr("CommonMasterDriver");
    py::object type = common.attr("_evTypeFromRaw")(quali & 0x30);
    py::object mode = common.attr("_evModeFromRaw")(quali & 0xC0);
    bool fromMaster = (quali & 0x08) != 0;
    // The code has its high byte first, unlike the stamp: FF 22 gives 0xFF22.
    int code = (u(5) << 8) | u(6);
    py::object count = eventCounters.attr("get")(port, 0);
    // A port not yet in the mapping starts at 0, so its first event carries the count 1.
    eventCounters[port] = count + py::int_(1);
    py::object source = moduleAttr("Corvane").attr("EventSource").attr("fromSimple")(fromMaster);
    py::tuple event = py::make_tuple(code, type, mode, source, eventCounters[port], time, py::none());
    return py::make_tuple(event, quali & 0x07, fromMaster, port);
}

// The result is one flat list with six numbers per record, not a list of tuples, so readers must
// step through it by six.
py::object readEventsActive(py::object self) {
    py::object stat = self.attr("_getStat")(-1);
    std::string t = raw(self.attr("_readGom")(py::bytes("\x1D\x00\x3C", 3), stat));
    py::list out;
    // Records of four bytes start at offset 2. A reply of 10 bytes holds two, at 2 and 6; an
    // incomplete last record is skipped.
    for (std::size_t a = 2; a + 3 < t.size(); a += 4) {
        auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
        // The qualifier splits into its bit fields: 0x7C gives 4, then 1, 3 and 1.
        std::uint8_t quali = u(a);
        out.append(u(a + 1) & 0x0F);
        out.append(quali & 7);
        out.append((quali >> 3) & 1);
        out.append((quali >> 4) & 3);
        out.append((quali >> 6) & 3);
        out.append((u(a + 2) << 8) | u(a + 3));
    }
    return std::move(out);
}

py::object readEventHist(py::object self) {
    // Taken just before the master clock is read. Time that passes between the two goes into the
    // offset, and so into the time of every flagged event.
    py::object now = moduleAttr("datetime").attr("datetime").attr("now")();
    py::object stat = self.attr("_getStat")(-1);
    py::object t = self.attr("_readGom")(py::bytes("\x05\x00\x1C", 3), stat);
    py::object r = self.attr("_readGom")(py::bytes("\x18\x00\x3C", 3), stat);
    return masterClass().attr("_parseEventHist")(now, t, r);
}

// The next event of the selection. One poll (selection, queue take or history reading,
// bookkeeping and hand-over) is one step under the master's `_eventLock`, so concurrent
// pollers neither lose nor repeat an event.
py::object readEventFromHistory(py::object self, py::object port, py::object /*stat*/, py::object store) {
    py::object none3 = py::make_tuple(py::none(), py::none(), false);
    // With an event timer set, the buffer is asked first, and a hit returns before the lock is
    // taken. An empty buffer falls through to the queues and the history.
    if (!self.attr("_eventTimer").is_none()) {
        py::tuple buffered = self.attr("baseDrv").attr("_readEventBuffer")(self.attr("address"), port);
        if (!buffered[1].is_none()) return py::make_tuple(buffered[0], buffered[1], false);
    }
    HeldLock held(self.attr("_eventLock"));
    py::dict queues = self.attr("_statusEvents");
    py::list selection;
    // With no port given and events queued, the selection shrinks to the first key of the dict.
    // Dicts keep insertion order, so this is the queue created first, and the branch below serves
    // it without reading from the master.
    if (port.is_none() && py::len(queues) > 0) {
        for (auto item : queues) {  // the oldest queue
            selection.append(item.first);
            break;
        }
    } else {
        selection = self.attr("_parsePorts")(port);
    }
    if (py::len(selection) == 1 && queues.contains(selection[0])) {
        py::object p = selection[0];
        py::list q = queues[p];
        py::object data = q.attr("pop")();
        // Drops the emptied queue, so that a port's presence in the dict keeps meaning that an
        // event waits.
        if (py::len(q) == 0) queues.attr("pop")(p);
        py::object event = handOver(self, p, data);
        if (event.is_none()) return none3;
        return py::make_tuple(p, event, false);
    }
    py::tuple hist = self.attr("_readEventHist")();
    py::object offset = hist[0];
    py::dict history = hist[1];
    py::dict last = self.attr("_lastEvent");
    bool keep = kx::truthy(store);
    for (py::handle ph : selection) {
        py::object p = py::reinterpret_borrow<py::object>(ph);
        if (!history.contains(p)) continue;
        py::list list = history[p];
        if (py::len(list) == 0) continue;
        long i0 = 0;
        // Resumes after the last entry seen on this port. If the ring has since overwritten that
        // record, newestMatch gives -1 and i0 becomes 0, so the whole list counts as new.
        if (last.contains(p)) i0 = newestMatch(list, py::tuple(last[p])[1]) + 1;
        py::object first = py::none();
        for (long i = i0; i < static_cast<long>(py::len(list)); ++i) {
            py::tuple e = list[static_cast<std::size_t>(i)];
            // For new entries A, B, C without store, A is returned and the queue becomes [C, B],
            // so B is next. With store, A is queued as well, giving [C, B, A], and a later read
            // still delivers it. The test must run before first is set, or A would always be
            // queued.
            if (!first.is_none() || keep) queueFront(queues, p, py::make_tuple(offset, e[0], e[1]));
            if (first.is_none()) first = e;
        }
        if (first.is_none()) continue;
        // Marks the newest entry, not the one returned, because those in between are now queued;
        // otherwise the next reading would queue them a second time.
        last[p] = list[py::len(list) - 1];
        py::tuple fe = first;
        py::object event = handOver(self, p, py::make_tuple(offset, fe[0], fe[1]));
        if (event.is_none()) return none3;
        // The first port with news ends the call. Ports later in the selection keep their
        // _lastEvent mark, so their entries are found by a later call.
        return py::make_tuple(p, event, false);
    }
    return none3;
}

// A list or tuple gives a list of bools in the same order, None gives one per port, and a single
// port gives a bare bool.
py::object getStatusEventAvailableDirect(py::object self, py::object port) {
    py::list selection;
    bool single = false;
    if (py::isinstance<py::list>(port) || py::isinstance<py::tuple>(port)) {
        selection = kx::listCopy(port);
    } else if (port.is_none()) {
        long n = toLong(self.attr("numPorts"));
        for (long i = 0; i < n; ++i) selection.append(i);
    } else {
        selection.append(port);
        single = true;
    }
    py::list has;
    py::object modes = self.attr("_portModes");
    for (py::handle p : selection) {
        bool ok = false;
        // Ports that are not activated report False without any reading of the history.
        if (kx::truthy(modes[p].attr("activated")())) {
            ok = self.attr("_statusEvents").contains(p);
            // With store set, the event found stays in the queue, so asking for the status does
            // not consume it.
            if (!ok) ok = !py::tuple(self.attr("readEvent")(p, "store"_a = true))[1].is_none();
        }
        has.append(ok);
    }
    if (single) return has[0];
    return std::move(has);
}

py::object getStatusEventAvailable(py::object self, py::object port) {
    if (!self.attr("_eventTimer").is_none())
        return self.attr("baseDrv").attr("_getStatusEventAvailableFromBuffer")(self.attr("address"), port,
                                                                               self.attr("numPorts"));
    return self.attr("_getStatusEventAvailableDirect")(port);
}

py::object readEvent(py::object self, py::object port, py::object stat, py::object /*timeout*/, py::object store) {
    return self.attr("_readEventFromHistory")(port, stat, store);
}

py::object isMasterEventCode(py::object /*self*/, py::object code) {
    long c = toLong(code);
    // The top four bits decide: 0xC123 and 0xD001 are master events at once, while 0xFF22 depends
    // on the table lookup below.
    if ((c & 0xF000) == 0xC000 || (c & 0xF000) == 0xD000) return py::bool_(true);
    return py::bool_(masterClass().attr("_masterEventsOwn")[py::int_(0)].contains(code));
}

py::object getMasterEventName(py::object /*self*/, py::object code, py::object mode) {
    return moduleAttr("IoddMasterDriver").attr("getMasterEventNameEx")(masterClass().attr("getMasterEventDef")(), code,
                                                                        mode);
}

void eventCheckingNoop(py::object /*self*/) {}

void processMasterEventsState(py::object /*mode*/, py::object code, py::object /*instance*/, py::object /*address*/,
                              py::object port, py::object /*wrongDevice*/, py::object lostDevice) {
    // Other codes leave the entry untouched, so a port stays marked as lost until 0xFF21 arrives.
    long c = toLong(code);
    if (c == kLostDevice) lostDevice[port] = true;
    if (c == kDeviceBack) lostDevice[port] = false;
}

py::object getMasterEventDef() { return masterClass().attr("_masterEventsOwn"); }

}  // namespace corvane::turck::master

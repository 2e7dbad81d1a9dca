"""Every call its own reply on a USB master's serial line (TMG-USB, ifm-USB, IQ2-USB).

An exchange that ends without its reply (a SIGALRM handler's exception or Ctrl-C while the
master answers late, or its time-out) leaves its line owing that reply; the next calls on the
master (another index, another port, process data, data storage) still return their own
values, never the late reply of the call before. The handler's exception reaches the script
as itself, not as pySerial's SerialException, and the request is not sent again. A close of the base driver from another thread
beside a reader and a data-storage loop fails them with DriverException only. A read ended after
its time-out, before it sends again (IQ2-USB) or after it read again (TMG-USB), leaves its reply
owed for one more time-out: the reads after it get their own values. A garbled reply (a stray
byte at a reply's head, a header without its payload) fails its read, and owes nothing: the
read after it gets its own value at once.

The scripts run in a child interpreter (signals); the fake masters are served by the test. The
read ended after its time-out runs in the test's own process: the script's Python code that ends
it there (a logger line, a statistics figure) raises what a handler would."""
import contextlib
import json
import threading
import time

import pytest
import serial.tools.list_ports

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V
from support.exit_script import OUTCOME, PRELUDE, SETUP_LIMIT, reports_of, run_all, script_run, selected

registry = V.IoddBaseDriver.commonDrivers

LATE = 1.5      # an interrupted call's master answers this late ...
ALARM = 0.4     # ... and the handler ends the call this soon
SHORT = 0.5     # the time-out of the plain time-out's case ...
OVERDUE = 0.8   # ... and how late its master answers
LONG = 8.0      # the time-out where the handler ends the call


class Family:
    """A USB family: its fake (made by `peer()`, with distinct values at the indexes A and B of
    two ports where it has two), `late(peer, seconds)` makes it answer late, the base driver
    class and the calls of the script (`OTHER`: another port, or None)."""

    def __init__(self, name, peer, late, base, other, storage, sent, read_telegrams):
        self.name, self.peer, self.late, self.base, self.other, self.storage = name, peer, late, base, other, storage
        self.sent, self.read_telegrams = sent, read_telegrams  # what reached the master; telegrams of a read

    def __repr__(self):
        return self.name


A, B = 0x18, 0x19


def tmg_peer():
    from peers.tmg_usb.master import TmgUsbPeer

    peer = TmgUsbPeer()
    for port in (0, 1):
        peer.params[(port, A)] = b"A of port %d" % port
        peer.params[(port, B)] = b"B of port %d" % port
    return peer


def ifm_peer():
    from peers.ifm.model import IfmMasterModel
    from peers.ifm.usb import IfmUsbPeer

    model = IfmMasterModel()
    for port in (0, 1):
        model.isdu[port][A] = b"A of port %d" % port
        model.isdu[port][B] = b"B of port %d" % port
    return IfmUsbPeer(model)


def iq2_peer():
    from peers.iq2.master import Iq2PtyMaster

    peer = Iq2PtyMaster()
    peer.model.isdu[(A, 0)] = b"A of port 0"
    peer.model.isdu[(B, 0)] = b"B of port 0"
    return peer


def set_delay(peer, seconds):
    peer.delay = seconds


def set_late(peer, seconds):
    peer.lateBy = seconds


FAMILIES = {
    "tmg-usb": Family("tmg-usb", tmg_peer, set_delay, "TmgUsbSerialBaseDriver", 1, True, lambda p: len(p.requests), 1),
    "ifm-usb": Family("ifm-usb", ifm_peer, set_delay, "IfmUsbSerialBaseDriver", 1, True, lambda p: len(p.frames), 1),
    "iq2-usb": Family("iq2-usb", iq2_peer, set_late, "Iq2UsbSerialBaseDriver", None, False, lambda p: p.writes, None),
}

# The master `m` of the family on the fake, with the time-out ARGS["timeout"].
MASTER = r'''
comports((ARGS["device"], ARGS["usb"]))
base = getattr(C, ARGS["base"])()
m = base.getMaster(ARGS["device"], {"timeout": ARGS["timeout"], "receiveRetries": 0, "eventCheckPeriod": 0,
                                    "eventCollectionSize": 0, "checkDevSetPortRepeats": 0}, connect=True)
A, B, PORT = ARGS["A"], ARGS["B"], 0
'''

# The calls after the one that ends without its reply: each must return what it returns with
# a prompt master (taken before the fault).
NEXT_CALLS = r'''
calls = [("read B", lambda: m.read(PORT, B)), ("read A", lambda: m.read(PORT, A)),
         ("process data", lambda: m.readProcessData(PORT, None))]
if ARGS["other"] is not None:
    calls.append(("read A other port", lambda: m.read(ARGS["other"], A)))
if ARGS["base"] == "TmgUsbSerialBaseDriver":  # an image of several chunks to upload
    m.setDataStorage(ARGS["other"], 0x1234, 0x56789A, 0xCAFE, [(0x18, 0), (0x40, 1)],
                     {0x18: {0: b"application tag"}, 0x40: {1: bytes(range(40))}}, 0)
if ARGS["storage"]:
    calls.append(("data storage", lambda: m.getDataStorage(ARGS["other"])))
calls.append(("read B again", lambda: m.read(PORT, B)))
expected = {name: outcome(call) for name, call in calls}
'''

INTERRUPTED = PRELUDE + OUTCOME + MASTER + NEXT_CALLS + r'''
import signal

def handler(*args):
    raise {"TimeoutError": TimeoutError, "KeyboardInterrupt": KeyboardInterrupt}[ARGS["raises"]]()

first = {"read": lambda: m.read(PORT, A),
         "write": lambda: m.write(PORT, A, 0, b"A of port 0", m._getStat(PORT)),
         "data storage": lambda: m.getDataStorage(ARGS["other"])}[ARGS["first"]]
signal.signal(signal.SIGALRM, handler)
ready()  # the master answers late from now on
if ARGS["raises"]:
    signal.setitimer(signal.ITIMER_REAL, ARGS["alarm"])
try:
    first()
    ended = "returned"
except BaseException as e:
    ended = type(e).__name__
signal.setitimer(signal.ITIMER_REAL, 0)
say("FIRST", json.dumps(ended))
ready()  # the master answers at once again (the late reply is still on its way)
for name, call in calls:
    report(name, call)
say("EXPECTED", json.dumps(expected))
say("END")
'''


@contextlib.contextmanager
def served(family):
    peer = family.peer()
    try:
        yield peer
    finally:
        peer.close()


def args_of(family, peer, **more):
    base = {"device": peer.device, "usb": peer.usb, "base": family.base, "A": A, "B": B, "other": family.other,
            "storage": family.storage}
    base.update(more)
    return base


class Ending:
    """How the first call ends without its reply: by the handler's exception `raises` (None: its
    own time-out), with the master's time-out and lateness."""

    def __init__(self, raises, timeout, late, alarm=ALARM):
        self.raises, self.timeout, self.late, self.alarm = raises, timeout, late, alarm


ENDINGS = {
    "TimeoutError": Ending("TimeoutError", LONG, LATE),
    "KeyboardInterrupt": Ending("KeyboardInterrupt", LONG, LATE),
    "time-out": Ending(None, SHORT, OVERDUE),
}

CASES = {(f, e, first): (FAMILIES[f], ENDINGS[e], first)
         for f in FAMILIES for e in ENDINGS for first in ("read", "write", "data storage")
         if first != "data storage" or FAMILIES[f].storage}


def run_case(case):
    family, ending, first = case
    with served(family) as peer:
        args = args_of(family, peer, timeout=ending.timeout, raises=ending.raises, alarm=ending.alarm, first=first)
        with script_run(INTERRUPTED, args) as run:
            run.expect("READY", SETUP_LIMIT)
            family.late(peer, ending.late)
            before = family.sent(peer)
            run.tell()
            ended = json.loads(run.expect("FIRST", SETUP_LIMIT))
            time.sleep(0.1)  # a request sent again would be on the line by now
            sent = family.sent(peer) - before
            family.late(peer, 0.0)
            run.tell()
            expected = json.loads(run.expect("EXPECTED", 3 * SETUP_LIMIT))
            run.expect("END", SETUP_LIMIT)
            run.proc.wait(SETUP_LIMIT)
            reports = reports_of(run.seen)
            return ended, sent, expected, reports, run.errors()


@pytest.fixture(scope="module")
def outcomes(request):
    return run_all(CASES, selected(request, "case"), run=run_case)


def plain(got):
    return {key: value for key, value in got.items() if key != "took"}


@pytest.mark.parametrize("case", list(CASES), ids=["-".join(c) for c in CASES])
def test_the_next_calls_get_their_own_replies(outcomes, case):
    family, ending, first = CASES[case]
    ended, sent, expected, reports, errors = outcomes[case].result()
    assert all("ok" in got for got in expected.values()), expected
    if first == "read" and family.read_telegrams is not None:
        assert sent == family.read_telegrams, "the first read was sent again"
    # The handler's exception leaves the first call as itself (not pySerial's SerialException);
    # a time-out fails it. The next calls get what they get from a prompt master.
    got = {"first call": ended, **{name: plain(outcome) for name, outcome in reports.items()}}
    want = {"first call": ending.raises or (ended if ended != "returned" else "a time-out"),
            **{name: plain(outcome) for name, outcome in expected.items()}}
    assert got == want, errors


# ---- a close of the base driver beside a reader and a data-storage loop -----------------------

@contextlib.contextmanager
def family_master(monkeypatch, family):
    peer = family.peer()
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: [peer.record()])
    if family.name == "tmg-usb":
        # Connecting reads the vendor table into the master class; it is put back after the test.
        monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
        monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
    base = getattr(V, family.base)()
    try:
        master = base.getMaster(peer.device, {"timeout": 1.0, "receiveRetries": 0, "eventCheckPeriod": 0,
                                              "eventCollectionSize": 0, "checkDevSetPortRepeats": 0}, True)
        yield base, master, peer
    finally:
        try:
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is base and registry.checkActiveMasterDriver(address):
                    registry.removeActiveMasterDriver(address, True)
        finally:
            if base._active:
                base.close()
            peer.close()


# What a call on a closed base driver may raise: the family's exception, or the one its Part
# names (a data-storage call on a master that is not connected).
FAMILY_ERRORS = (Tarvosk.DriverException, Tarvosk.MasterNotConnectedException)


def loop(call, failures, stop):
    while not stop.is_set():
        try:
            call()
        except FAMILY_ERRORS:
            pass
        except Exception as e:  # noqa: BLE001 - every other failure is what the test looks for
            failures.append(e)


# Where the close comes in the loops (seconds after they began): the loops' calls are at many
# points of their exchanges then.
CLOSE_AT = [0.02, 0.05, 0.09, 0.13, 0.2, 0.31]


@pytest.mark.parametrize("family", list(FAMILIES.values()), ids=repr)
def test_a_close_beside_a_reader_and_a_data_storage_loop_gives_driver_exceptions(monkeypatch, family):
    failures = []
    for at in CLOSE_AT:
        with family_master(monkeypatch, family) as (base, master, peer):
            stop = threading.Event()
            calls = [lambda: master.read(0, A), lambda: master.readProcessData(0, None)]
            if family.storage:
                calls.append(lambda: master.getDataStorage(1))
            threads = [threading.Thread(target=loop, args=(call, failures, stop), name="usb reader %d" % i)
                       for i, call in enumerate(calls)]
            for t in threads:
                t.start()
            try:
                time.sleep(at)
                base.close()
                time.sleep(0.3)  # the loops go on against the closed base driver
            finally:
                stop.set()
                for t in threads:
                    t.join(30)
            assert not any(t.is_alive() for t in threads)
    assert failures == [], ["%s: %s (cause %r)" % (type(e).__name__, e, e.__cause__) for e in failures]


# ---- a read ended after its time-out, before it goes on --------------------------------------
#
# A read whose master answers LATE s late times out; before it goes on (IQ2-USB sends it again,
# TMG-USB has read again and gives its figures to the statistics object of the read), Python code
# of its own runs: there the signal handler's exception (Ctrl-C, a time limit) ends it. The reply
# is still owed until one time-out after the time-out: another thread's read, waiting for the line
# meanwhile, and the read after it get their own values, never the late read's.

WINDOW_TIMEOUT = 0.5
WINDOW_ROUNDS = 4


class Window:
    """Where the family's read runs Python code between its time-out and its next step (`hook`),
    its options, how late the master answers that read (`late_once(peer, seconds)` makes it answer
    the next request so late), and `read(m, which, stat)`, a read of one exchange: `which` is
    "late" or "other", two values of the master (or the device on port 0) that differ."""

    def __init__(self, hook, options, late, late_once, read):
        self.hook, self.options, self.late, self.late_once, self.read = hook, options, late, late_once, read


def iq2_parameter(m, which, stat=None):
    return m._readParam({"late": 5, "other": 16}[which], stat)


def tmg_isdu(m, which, stat=None):
    return m.read(0, {"late": A, "other": B}[which], 0, stat)


WINDOWS = {
    # Sent three times at most: the logger's line of the repeat's send.
    "iq2-usb": Window("repeat's send line", {"receiveRetries": 3}, 0.7, lambda peer, s: peer.paces.append(s),
                      iq2_parameter),
    # Read twice: the receive figure after the second read timed out.
    "tmg-usb": Window("receive figure", {"receiveRetries": 2}, 1.2, lambda peer, s: peer.delays.append(s),
                      tmg_isdu),
}


def outcome(call):
    """What `call` returns, or the exception it raises (its class and text)."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - a read that fails took what was not its own
        return "%s: %s" % (type(e).__name__, e)


class Trap:
    """Raises `raises` once it is armed, at `hook`, as a signal handler's exception would come out
    of that Python code: the API logger's send line of a request already sent (its repeat), or the
    receive figure of the statistics object given to the read."""

    def __init__(self, hook, raises):
        self.hook, self.raises, self.armed, self.sent = hook, raises, False, None

    def fire(self):
        self.armed = False
        raise self.raises()

    def line(self, text):
        if ": send " in text:
            if self.armed and self.hook == "repeat's send line" and text == self.sent:
                self.fire()
            self.sent = text

    def __getattr__(self, name):
        trap = self

        class Figure:
            def add(self, value):
                if trap.armed and trap.hook == "receive figure" and name == "receiveDuration":
                    trap.fire()

        return Figure()


@pytest.mark.parametrize("raises", [KeyboardInterrupt, TimeoutError], ids=["Ctrl-C", "TimeoutError"])
@pytest.mark.parametrize("family", [FAMILIES[f] for f in WINDOWS], ids=repr)
def test_a_read_ended_between_its_time_out_and_its_next_step_leaves_its_reply_owed(monkeypatch, api, family,
                                                                                   raises):
    window = WINDOWS[family.name]
    trap = Trap(window.hook, raises)

    class TrapLogger(Tarvosk.Logger):
        def debugSendRecv(self, msg, *args):
            trap.line(msg % args if args else msg)

    api._logger = TrapLogger(11)
    with family_master(monkeypatch, family) as (base, m, peer):
        m.refreshOptions(dict(window.options, timeout=WINDOW_TIMEOUT))
        own = {which: window.read(m, which) for which in ("late", "other")}
        assert own["late"] != own["other"]
        for n in range(WINDOW_ROUNDS):
            got = {}
            sent = family.sent(peer)
            window.late_once(peer, window.late)

            def beside():
                # Once the late read is on the line, another thread reads: it waits for the line
                # and comes next.
                deadline = time.monotonic() + 5
                while family.sent(peer) == sent and time.monotonic() < deadline:
                    time.sleep(0.002)
                got["beside"] = outcome(lambda: window.read(m, "other"))

            thread = threading.Thread(target=beside, name="USB read beside a late one")
            thread.start()
            try:
                trap.armed = True
                with pytest.raises(raises):
                    window.read(m, "late", trap)
            finally:
                thread.join(10)
            assert not trap.armed, "round %d: the read was not ended at its hook" % n
            got["after"] = outcome(lambda: window.read(m, "other"))
            assert got == {"beside": own["other"], "after": own["other"]}, "round %d: a read took the late reply" % n


# ---- a garbled reply -------------------------------------------------------------------------
#
# A reply that came in part (its rest never comes, or a stray byte took the place of its start)
# fails its read; that read took its reply off the line, garbled as it was, so the line owes
# nothing for it and the read after it gets its own value at once.

GARBLED_TIMEOUT = 0.4
PROMPT = 0.1


def ifm_header_alone(peer):
    from peers.ifm.usb import frame

    peer.raw = frame(b"x" * 40)[:12]  # a header announcing 40 bytes that never come


class Garbled:
    """How the master garbles its replies from now on (`spoil(peer)`; `mend(peer)` stops it), and
    what the reads after it give until the garbled one has failed: "own" for the read's own value,
    else the failure's text."""

    def __init__(self, spoil, reads, mend=lambda peer: None):
        self.spoil, self.reads, self.mend = spoil, reads, mend


GARBLED = {
    # A stray byte behind a reply: the next read takes it for the start of its own reply.
    "tmg-usb": Garbled(lambda peer: setattr(peer, "after", b"\x00"), ["own", "not enough data received"]),
    # A reply's header without its payload.
    "ifm-usb": Garbled(ifm_header_alone, ["timed out"], lambda peer: setattr(peer, "raw", None)),
}


@pytest.mark.parametrize("family", [FAMILIES[f] for f in GARBLED], ids=repr)
def test_the_read_after_a_garbled_reply_waits_for_nothing(monkeypatch, family):
    garbled = GARBLED[family.name]
    with family_master(monkeypatch, family) as (base, m, peer):
        m.refreshOptions({"timeout": GARBLED_TIMEOUT})
        own = m.read(0, B)
        garbled.spoil(peer)
        got = [outcome(lambda: m.read(0, B)) for _ in garbled.reads]
        garbled.mend(peer)
        got = ["own" if value == own else value for value in got]
        assert all(want in value for want, value in zip(garbled.reads, got)), got
        t0 = time.monotonic()
        assert m.read(0, B) == own
        assert time.monotonic() - t0 < PROMPT


# ---- a reply whose rest comes after its read's time-out ------------------------------------
#
# The master sends the first part of read A's reply at once and the rest PART_LATE s later, after
# A's time-out, then answers the next requests a little late (NEXT_LATE: the next read's clearing
# and send come before its reply); the script reads A, B and C one after the other. A may fail,
# and so may the read after it, but no read ever returns another read's value.

PART_TIMEOUT = 0.5
PART_LATE = 0.6
NEXT_LATE = 0.05
PART_ROUNDS = 40
QUIET = 0.2
C_INDEX = 0x1A

# The bytes of a reply's head (up to its payload) in each family: the TMG telegram's length,
# kind, code and port; the ifm frame's start and length field; the IQ2 length byte, channel and
# code.
REPLY_HEAD = {"tmg-usb": 5, "ifm-usb": 12, "iq2-usb": 3}

# What comes at once of read A's reply (given the family and the reply): the rest comes late.
PARTS = {
    "header now, payload late": lambda family, reply: REPLY_HEAD[family.name],
    "half now, rest late": lambda family, reply: len(reply) // 2,
}


def third_value(family, peer):
    """The master's value at C_INDEX on port 0 (a value of its own)."""
    if family.name == "tmg-usb":
        peer.params[(0, C_INDEX)] = b"C of port 0"
    elif family.name == "ifm-usb":
        peer.model.isdu[0][C_INDEX] = b"C of port 0"
    else:
        peer.model.isdu[(C_INDEX, 0)] = b"C of port 0"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("part", list(PARTS))
@pytest.mark.parametrize("family", list(FAMILIES.values()), ids=repr)
def test_a_reply_whose_rest_comes_late_is_never_another_reads(monkeypatch, family, part):
    with family_master(monkeypatch, family) as (base, m, peer):
        third_value(family, peer)
        m.refreshOptions({"timeout": PART_TIMEOUT, "receiveRetries": 1})
        indexes = {"A": A, "B": B, "C": C_INDEX}
        own = {name: m.read(0, index) for name, index in indexes.items()}
        assert len(set(map(bytes, own.values()))) == 3, own
        crossed, got = [], []
        for n in range(PART_ROUNDS):
            family.late(peer, NEXT_LATE)
            peer.parted.append((lambda reply: PARTS[part](family, reply), PART_LATE))
            for name, index in indexes.items():
                value = outcome(lambda: m.read(0, index))
                got.append((n, name, value if isinstance(value, str) else "own" if value == own[name] else value))
                if not isinstance(value, str) and value != own[name]:
                    crossed.append((n, name, value))
            family.late(peer, 0.0)
            time.sleep(QUIET)  # the line is quiet before the next round: every reply has come
        assert crossed == [], got

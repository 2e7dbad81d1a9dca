"""Every call its own reply on a USB master's serial line (TMG-USB, ifm-USB, IQ2-USB).

An exchange that ends without its reply (a SIGALRM handler's exception or Ctrl-C while the
master answers late, or its time-out) leaves its line owing that reply; the next calls on the
master (another index, another port, process data, data storage) still return their own
values, never the late reply of the call before. The handler's exception reaches the script
as itself, not as pySerial's SerialException, and the request is not sent again. A close of the base driver from another thread
beside a reader and a data-storage loop fails them with DriverException only.

The scripts run in a child interpreter (signals); the fake masters are served by the test."""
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

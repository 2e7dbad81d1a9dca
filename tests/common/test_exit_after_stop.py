"""What an atexit handler of the script's own may still do after the package's exit stop
(it is registered before the package's import, so it runs after the stop, on the exit's own
thread): nothing runs after it that could stop a thread it starts, so

- a call whose threads end before it returns (an address scan's probes) works as usual;
- a call that would leave a thread of the package running past it (a timer's start, a
  stream's start, a listener) fails at once with DriverException saying that the
  interpreter is exiting, before it sends anything to a master; it never reports success
  while doing nothing. So does every family's master connect that would start its event
  check (or Turck's connection refresh timer): the master is left as it was, not
  connected and not registered as active;
- turning a check off starts nothing and works;
- a disconnect or a stream stop returns as quickly as ever, although the stop has ended the
  listener it would stop.

Each row runs a script in a subprocess against fakes served by the test process, with the
exit scripts' runner and prelude (support.exit_script); the handler reports its calls."""
import contextlib
import time

import pytest

from peers import HttpPeer
from support.exit_script import (
    FAMILY_FAKES, HANDLER_FIRST, IFM_IP_LISTENER, OUTCOME, PRELUDE, SETUP_LIMIT, STATE, Fake, exit_of, ifm_ip_fake,
    master, namespace, plain_end, script_run)
from support.transport import info_reply, master_info

QUICK = 1.0  # a call that fails at once, or a disconnect, takes less than this

SCAN_NET = {"addr": "127.0.2.73", "netmask": "/29"}  # 127.0.2.72 .. 127.0.2.79
SCAN_MASTERS = ["127.0.2.74", "127.0.2.77"]


@contextlib.contextmanager
def scan_masters():
    """Two HTTP masters in SCAN_NET, on one port; the other hosts refuse."""
    first = HttpPeer(SCAN_MASTERS[0], handler=lambda r: info_reply(r, master_info("P74", "S74")))
    try:
        with HttpPeer(SCAN_MASTERS[1], first.port, handler=lambda r: info_reply(r, master_info("P77", "S77"))):
            yield Fake({"port": first.port, "net": SCAN_NET}, lambda info: None)
    finally:
        first.stop()


@contextlib.contextmanager
def no_master():
    yield Fake({}, lambda info: None)


@contextlib.contextmanager
def ifm_master():
    """The ifm-IP fake; `sent()` counts the requests it has had so far."""
    with ifm_ip_fake() as fake:
        fake.sent = lambda: len(fake.peer.http.requests)
        yield fake


# A master disconnected before the stop; the handler connects it again (its event check, or
# with none Turck's connection refresh timer, would start), then tries once more.
CONNECT_AGAIN = STATE + r'''
m.disconnect()
ready()

def after_stop():
    report("connect", m.connect)
    report("state", state)
    report("retry", m.connect)
'''

# A REST base driver; the handler makes a master of it with connect, which reads the master
# information (for the master's command set) before it connects.
REST_CONSTRUCT = r'''
base = C.RestIpBaseDriver(options={"interfaces": ARGS["host"], "timeout": 60})
ready()

def after_stop():
    report("connect", base.getMaster, ARGS["target"], {"REST-IP": {"eventCheckPeriod": 1}}, True)
    drivers = C.IoddBaseDriver.commonDrivers
    report("registered", lambda: drivers.getMasterAddresses() + drivers.getActiveMasterAddresses())
'''

SIM_CONNECT = r'''
from kestrix.base import _Quellin
m = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 1}).getSimMasterDrivers("sim")
m.connect()
''' + CONNECT_AGAIN

# A Turck master connected with its event check (whose first poll would come long after the
# script's end: nothing reaches the master meanwhile); the handler turns the check off
# (`off`, its period or the collection of every port), which would start the connection
# refresh timer.
def turck_check_off(off):
    return master("turck", 600) + STATE + r'''
ready()

def timers():
    return [t.name for t in threading.enumerate() if isinstance(t, Tarvosk.RepeatTimer) and t.is_alive()]

def after_stop():
    report("off", %s)
    report("state", state)
    report("timers", timers)
''' % off


SCAN = r'''
import kestrix.base._CorvaneBase as CB
from support.transport import FakeHttpDriver
CB.icmplib.ping = lambda address, **kwargs: type("Host", (), {"is_alive": True})()
drv = FakeHttpDriver({"interfaces": [ARGS["net"]]})
drv.httpPort = ARGS["port"]
ready()

def after_stop():
    report("discover", lambda: sorted(r.address for r in drv.discover()))
'''

TIMER = r'''
ready()

def after_stop():
    ticks = []
    report("start", Tarvosk.RepeatTimer("late timer", 0.05, lambda: ticks.append(1)).start)
    time.sleep(0.5)
    say("REPORT", json.dumps(["ticks", len(ticks)]))
'''

SIM_STREAM = r'''
from kestrix.base import _Quellin
from support.device_description import builtin_device
simBase = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0})
sim = simBase.getSimMasterDrivers("sim")
sim.connect()
builtin_device().createSim(sim, 1).connect({})
ready()

def after_stop():
    calls = []
    report("start", lambda: sim.streamProcessDataStart(1, sampleTimeMs=50, callback=lambda *a: calls.append(a)))
    time.sleep(0.6)
    say("REPORT", json.dumps(["callbacks", len(calls)]))
'''

# An ifm-IP master with a device; the handler connects it, which would start the event
# listener.
IFM_CONNECT = master("ifm-ip", 0) + r'''
from support.device_description import DeviceDescription
dev = C.IfmIp(m, 0, DeviceDescription())
ready()

def after_stop():
    report("connect", dev.connect)
'''

# The event listener waits (the stop ends it); the handler disconnects the device.
IFM_DISCONNECT = IFM_IP_LISTENER + r'''
def after_stop():
    report("disconnect", dev.disconnect)
'''

# A stream of an ifm-IP master (its timer listener waits); the handler stops it.
IFM_STREAM_STOP = master("ifm-ip", 0) + r'''
m.streamProcessDataStart(0, sampleTimeMs=100)
ready()

def after_stop():
    report("stop", m.streamProcessDataStop, 0)
'''


def works(got, fake, sent):
    assert got["discover"] == {"ok": repr(SCAN_MASTERS), "took": got["discover"]["took"]}


def refused(name):
    def check(got, fake, sent):
        outcome = got[name]
        assert outcome.get("driverException") and "exiting" in outcome["error"], got
        assert outcome["took"] < QUICK, got
        if fake.sent is not None:
            assert fake.sent() == sent, "the refused call sent %d request(s)" % (fake.sent() - sent)
    return check


def and_then(*checks):
    def check(got, fake, sent):
        for c in checks:
            c(got, fake, sent)
    return check


def connect_refused(got, fake, sent):
    refused("connect")(got, fake, sent)
    refused("retry")(got, fake, sent)  # the refused connect left nothing half done
    assert got["state"] == {"ok": "[False, False]", "took": got["state"]["took"]}, got


def none_registered(got, fake, sent):
    assert got["registered"] == {"ok": "[]", "took": got["registered"]["took"]}, got


def turned_off(got, fake, sent):
    quick("off")(got, fake, sent)
    assert got["state"] == {"ok": "[True, True]", "took": got["state"]["took"]}, got
    assert got["timers"] == {"ok": "[]", "took": got["timers"]["took"]}, got
    assert fake.sent() == sent, "turning the check off sent %d request(s)" % (fake.sent() - sent)


def quick(name):
    def check(got, fake, sent):
        assert "ok" in got[name] and got[name]["took"] < QUICK, got
    return check


def none_of(name):
    def check(got, fake, sent):
        assert got[name] == 0, got
    return check


# name: (fake, in a network namespace, the script, check(reports, fake, requests at READY))
ROWS = {
    "an address scan finds both masters": (scan_masters, False, SCAN, works),
    "a RepeatTimer's start fails": (no_master, False, TIMER, and_then(refused("start"), none_of("ticks"))),
    "a simulator stream's start fails": (no_master, False, SIM_STREAM,
                                         and_then(refused("start"), none_of("callbacks"))),
    "an ifm-IP connect with its listener fails": (ifm_master, True, IFM_CONNECT, refused("connect")),
    "an ifm-IP disconnect is quick": (ifm_master, True, IFM_DISCONNECT, quick("disconnect")),
    "an ifm-IP stream stop is quick": (ifm_master, True, IFM_STREAM_STOP, quick("stop")),
    "a REST master's construction with connect fails": (
        *FAMILY_FAKES["rest"], REST_CONSTRUCT, and_then(refused("connect"), none_registered)),
    "the connect of a simulator master with its event check fails": (no_master, False, SIM_CONNECT, connect_refused),
    "a Turck event check's period set to 0 works": (
        *FAMILY_FAKES["turck"], turck_check_off("lambda: setattr(m, 'eventCheckPeriod', 0)"), turned_off),
    "a Turck event collection's size set to 0 works": (
        *FAMILY_FAKES["turck"], turck_check_off("m.setEventCollectionSize, None, 0"), turned_off),
}
NAMES = {"rest": "REST", "tmg-ip": "TMG-IP", "balluff": "Balluff", "turck": "Turck", "iq2-ip": "IQ2-IP",
         "ifm-ip": "ifm-IP", "tmg-usb": "TMG-USB", "ifm-usb": "ifm-USB", "iq2-usb": "IQ2-USB"}
ROWS.update({"the connect of a %s master with its event check fails" % NAMES[family]:
             (*FAMILY_FAKES[family], master(family, 1) + CONNECT_AGAIN, connect_refused) for family in FAMILY_FAKES})
ROWS["the connect of a Turck master with its connection refresh timer fails"] = (
    *FAMILY_FAKES["turck"], master("turck", 0) + CONNECT_AGAIN, connect_refused)


@pytest.mark.parametrize("row", list(ROWS))
def test_an_atexit_handler_after_the_stop(row):
    make, netns, script, check = ROWS[row]
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(make())
        if not hasattr(fake, "sent"):
            fake.sent = None
        run = stack.enter_context(script_run(HANDLER_FIRST + PRELUDE + OUTCOME + script + plain_end(0.1), fake.args))
        run.expect("READY", SETUP_LIMIT)
        sent = fake.sent() if fake.sent else 0
        run.tell()
        run.expect("END", SETUP_LIMIT)
        ended = exit_of(run, time.monotonic())
    ended.check_clean()
    try:
        check(ended.reports, fake, sent)
    except (AssertionError, KeyError) as e:
        raise AssertionError("%r\nreports: %s\nstderr:\n%s" % (e, ended.reports, ended.errors)) from None

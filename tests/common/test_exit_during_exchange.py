"""The interpreter exits cleanly, and soon, while threads of the package are inside an
exchange with a master that has stopped answering: a process-data stream, an event check,
a RepeatTimer reading data, a listener taking a connection.

Each case runs a script in a subprocess against a fake master served by the test process
(so the fake's threads are not the script's): the script connects and starts its
background work, the fake then goes slow or silent, the script ends (plainly, by Ctrl-C,
or with a module-level object whose finalisation takes a while). The process must exit
with code 0, print no fatal error, and end within EXIT_LIMIT seconds of the script's last
line, well before the drivers' time-outs and the fakes' late replies."""
import contextlib
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LATE = 20.0        # a slow master's reply comes this late (the drivers wait up to LONG)
LONG = 60          # the drivers' time-outs
SETTLE = 0.6       # the script's last moments, in which its threads enter their exchanges
FINALISER = 2.8    # how long the finaliser of the script's module-level object takes
EXIT_LIMIT = 8.0   # the process is gone this soon after the script's last line
SETUP_LIMIT = 40.0  # imports and connects on a busy machine

FATAL = ("Fatal Python error", "terminate called", "Segmentation fault", "Aborted")

PRELUDE = r'''
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
ARGS = json.loads(sys.argv[2])
import atexit

def left():
    """The package's threads still alive once its own exit hook (registered later, so run
    earlier) has returned: none may be, since finalisation begins next."""
    tarvosk = sys.modules["kestrix.base.Tarvosk"]
    own = [t.name for t in threading.enumerate() if t is not threading.current_thread() and
           (isinstance(t, tarvosk.RepeatTimer) or getattr(t, "_kxJoinAtExit", False))]
    print("LEFT", json.dumps(own), flush=True)

atexit.register(left)
import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C
from support.api import install_api
install_api(0)
C.IoddBaseDriver.globalStat = Tarvosk.Statistics(C.driverlist)

def say(*words):
    print(*words, flush=True)

def ready(**info):
    """Hands over to the test, which makes the master slow, and waits for its word."""
    say("READY", json.dumps(info))
    sys.stdin.readline()

def comports(*records):
    """pySerial's port list holding the fake USB masters on pseudo-terminals."""
    import serial.tools.list_ports
    from serial.tools.list_ports_common import ListPortInfo

    def listing():
        out = []
        for device, usb in records:
            entry = ListPortInfo(device, skip_link_detection=True)
            for key, value in usb.items():
                setattr(entry, key, value)
            out.append(entry)
        return out
    serial.tools.list_ports.comports = listing
'''

# A finalisation that takes a while (a driver closed by its __del__ does the same): threads
# that wake while it runs meet a finalising interpreter. The object is held by a module of
# its own, which the interpreter drops while it finalises (the script's own namespace may
# stay alive then, held by a blocked thread's callable).
FINALISER_CODE = r"""
import types

class Slow:
    def __del__(self, sleep=time.sleep, write=os.write, delay=%r):
        write(1, b"FINALISING\n")
        sleep(delay)

holder = types.ModuleType("slow_finaliser")
holder.keep = Slow()
sys.modules[holder.__name__] = holder
del holder
""" % FINALISER

PLAIN_END = r'''
time.sleep(%r)
say("END")
''' % SETTLE

CTRL_C_END = r'''
time.sleep(%r)
try:
    say("WAITING")  # the signal may come as soon as this is out
    time.sleep(60)
except KeyboardInterrupt:
    say("END")
''' % SETTLE


class Run:
    """The running script: its output lines in a queue, its error output in a file."""

    def __init__(self, script, args, env):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.lines = queue.Queue()
        self.seen = []  # every output line, in order
        self.proc = subprocess.Popen([sys.executable, "-P", "-c", script, TESTS, json.dumps(args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
                                     env=env)
        self.reader = threading.Thread(target=self._read, name="script output", daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.seen.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, word, timeout):
        """The words after `word` on the first output line that starts with it."""
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                pytest.fail("no %s from the script within %s s; stderr:\n%s" % (word, timeout, self.errors()))
            if line is None:
                self.proc.wait(5)
                pytest.fail("the script ended (code %s) before %s; stderr:\n%s"
                            % (self.proc.returncode, word, self.errors()))
            if line.split(" ", 1)[0] == word:
                return line[len(word) + 1:]

    def tell(self, text="go"):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.reader.join(10)
        for f in (self.proc.stdin, self.proc.stdout):
            with contextlib.suppress(OSError):
                f.close()
        self.stderr.close()


# ---- fakes: each yields the script's arguments and the call that makes the master slow ----

class Fake:
    def __init__(self, args, slow, in_finaliser=None):
        self.args, self.slow, self.in_finaliser = args, slow, in_finaliser


@contextlib.contextmanager
def rest_fake(late):
    from peers.rest import FakeRestMaster

    with FakeRestMaster("127.0.20.40") as fake:
        fake.store["masters/1/capabilities"] = {"numberOfPorts": 2}
        fake.setup_port(1)
        fake.setup_port(2)
        yield Fake({"target": fake.target, "host": fake.host},
                   lambda info: fake.peer.script(*[("delay", late)] * 100000))


REST_MASTER = r'''
base = C.RestIpBaseDriver(options={"interfaces": ARGS["host"], "timeout": %d})
m = base.getMaster(ARGS["target"], {"REST-IP": {"eventCheckPeriod": %%s}}, connect=True)
''' % LONG

REST_STREAM = REST_MASTER % "0.1" + r'''
m.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=True)
ready()
'''

# A RepeatTimer of the script's own reading from the master (the read given as text).
READER = r'''
def read():
    try:
        %s
    except Exception:
        pass
Tarvosk.RepeatTimer("reader", 0.05, read).start()
ready()
'''

REST_TIMER = REST_MASTER % "0" + READER % "m.readProcessData(0, None)"


@contextlib.contextmanager
def ifm_usb_fake():
    from peers.ifm.model import IfmMasterModel
    from peers.ifm.usb import IfmUsbPeer

    peer = IfmUsbPeer(IfmMasterModel())
    try:
        yield Fake({"device": peer.device, "usb": peer.usb}, lambda info: setattr(peer, "silent", True))
    finally:
        peer.close()


IFM_USB_STREAM = r"""
import kestrix.base._CorvaneBase as CB
CB.IoddBaseDriver.globalStat = Tarvosk.Statistics([C.IfmUsbSerial])
comports((ARGS["device"], ARGS["usb"]))
base = C.IfmUsbSerialBaseDriver()
m = base.getMaster(ARGS["device"], {"timeout": %d, "receiveRetries": 0, "eventCheckPeriod": 0}, connect=True)
m.streamProcessDataStart(0, sampleTimeMs=20)
ready()
""" % LONG


@contextlib.contextmanager
def iq2_usb_fake():
    from peers.iq2.master import Iq2PtyMaster

    pty = Iq2PtyMaster()
    try:
        yield Fake({"device": pty.device, "usb": pty.usb}, lambda info: setattr(pty, "lateBy", LATE))
    finally:
        pty.close()


IQ2_USB_EVENTS = r"""
comports((ARGS["device"], ARGS["usb"]))
base = C.Iq2UsbSerialBaseDriver()
m = base.getMaster(ARGS["device"], {"timeout": %d, "eventCheckPeriod": 0.25, "checkDevSetPortRepeats": 0},
                   connect=True)
ready()
""" % LONG


@contextlib.contextmanager
def tmg_ip_fake():
    from peers.tmg.fake_master import FakeTmgMaster

    with FakeTmgMaster("127.0.10.1") as fake:
        yield Fake({"host": fake.host}, lambda info: fake.rule(None, "drop", times=10 ** 6))


TMG_IP_MASTER = r"""
base = C.TmgIpBaseDriver(options={"timeout": %d, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
m = C.TmgIpMasterDriver(base, ARGS["host"], {"timeout": %d, "eventCheckPeriod": %%s}, connect=True)
""" % (LONG, LONG)

TMG_IP_EVENTS = TMG_IP_MASTER % "0.5" + r"""
ready()
"""

TMG_IP_TIMER = TMG_IP_MASTER % "0" + r"""
dev = C.TmgIp(m, 1, None)
dev.connect()
""" + READER % "dev.read(0x10, simAccessRightsCheck=False)"


@contextlib.contextmanager
def turck_fake():
    from peers.turck import FakeTurckMaster

    with FakeTurckMaster("127.0.40.2") as fake:
        yield Fake({"host": fake.host}, lambda info: fake.script(*["drop"] * 100000))


TURCK_STREAM = r"""
Tarvosk.CommonDriverManager.iodd._getIndexVar = lambda index: {"name": "index%%d" %% index}
base = C.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
m = base.getMaster(ARGS["host"], {"general": {"eventCheckPeriod": 0, "tcpTimeout": %d}}, connect=True)
m.streamProcessDataStart(0, sampleTimeMs=20, timedSampling=True)
ready()
""" % LONG


@contextlib.contextmanager
def ifm_ip_fake():
    from peers import netns
    from peers.ifm.ip import IfmHttpPeer, callback_body, chunked_post, event_payload, send_callback
    from peers.ifm.model import IfmMasterModel, tmg_raw_event

    netns.add_address("lo:1", "127.0.30.254", "255.255.255.0")
    peer = IfmHttpPeer(IfmMasterModel(), "127.0.30.1")

    def post(info):  # an event posted by the master while the script finalises (a listener
        # already closed refuses it, which is as good)
        with contextlib.suppress(OSError):
            send_callback(peer.host, tuple(info["listener"]),
                          [chunked_post(callback_body(event_payload(0, tmg_raw_event(0x1234))))])
    try:
        yield Fake({"host": peer.host}, lambda info: None, in_finaliser=post)
    finally:
        peer.close()


IFM_IP_LISTENER = r"""
from support.device_description import DeviceDescription
base = C.IfmIpBaseDriver(None, {"eventListenerPort": 8080, "timeout": %d})
m = base.getMaster(ARGS["host"], {"ifm-IP": {"eventCheckPeriod": 0}}, True)
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
ready(listener=[m._netip, m._netport])
""" % LONG


SHORT_WAY = {"KX_HTTP_SHORT_WAY": None}
URLLIB3_WAY = {"KX_HTTP_SHORT_WAY": "0"}


class Case:
    def __init__(self, fake, script, end=PLAIN_END, finaliser=False, env=SHORT_WAY, netns=False):
        self.fake, self.script, self.end, self.finaliser, self.env, self.netns = \
            fake, script, end, finaliser, env, netns


CASES = {
    # ---- REST ----
    "rest stream and events, plain end, short way": Case(lambda: rest_fake(LATE), REST_STREAM),
    "rest stream and events, plain end, urllib3 way": Case(lambda: rest_fake(LATE), REST_STREAM, env=URLLIB3_WAY),
    "rest stream and events, Ctrl-C, short way": Case(lambda: rest_fake(LATE), REST_STREAM, end=CTRL_C_END),
    "rest stream and events, Ctrl-C, urllib3 way": Case(lambda: rest_fake(LATE), REST_STREAM, end=CTRL_C_END,
                                                        env=URLLIB3_WAY),
    "rest timer reading, slow finaliser, short way": Case(lambda: rest_fake(3.0), REST_TIMER, finaliser=True),
    "rest timer reading, slow finaliser, urllib3 way": Case(lambda: rest_fake(3.0), REST_TIMER, finaliser=True,
                                                           env=URLLIB3_WAY),
    # ---- ifm ----
    "ifm-usb stream, plain end": Case(ifm_usb_fake, IFM_USB_STREAM),
    "ifm-usb stream, Ctrl-C": Case(ifm_usb_fake, IFM_USB_STREAM, end=CTRL_C_END),
    "ifm-ip event listener, connection during a slow finaliser": Case(ifm_ip_fake, IFM_IP_LISTENER, finaliser=True,
                                                                      netns=True),
    # ---- IQ2 ----
    "iq2-usb events, slow finaliser": Case(iq2_usb_fake, IQ2_USB_EVENTS, finaliser=True),
    # ---- TMG-IP ----
    "tmg-ip events, slow finaliser": Case(tmg_ip_fake, TMG_IP_EVENTS, finaliser=True, netns=True),
    "tmg-ip timer reading ISDU, slow finaliser": Case(tmg_ip_fake, TMG_IP_TIMER, finaliser=True, netns=True),
    # ---- Turck ----
    "turck stream, slow finaliser": Case(turck_fake, TURCK_STREAM, finaliser=True, netns=True),
}


def environment(changes):
    env = dict(os.environ)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_case(case):
    with contextlib.ExitStack() as stack:
        if case.netns:  # fixed ports: the fake is served in a namespace of the test's own, and the
            # script, started from this thread, runs in it too
            from peers import netns

            stack.enter_context(contextlib.contextmanager(netns.namespace_or_skip)())
        fake = stack.enter_context(case.fake())
        script = PRELUDE + (FINALISER_CODE if case.finaliser else "") + case.script + case.end
        run = Run(script, fake.args, environment(case.env))
        stack.callback(run.close)
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        fake.slow(info)
        run.tell()
        if case.end is CTRL_C_END:
            run.expect("WAITING", SETUP_LIMIT)
            run.proc.send_signal(signal.SIGINT)
        run.expect("END", SETUP_LIMIT)
        ended = time.monotonic()
        if fake.in_finaliser is not None:
            run.expect("FINALISING", EXIT_LIMIT)
            fake.in_finaliser(info)
        try:
            code = run.proc.wait(max(0.0, ended + EXIT_LIMIT - time.monotonic()))
        except subprocess.TimeoutExpired:
            run.proc.kill()
            pytest.fail("the process still ran %s s after the script's end; stderr:\n%s"
                        % (EXIT_LIMIT, run.errors()))
        took = time.monotonic() - ended
        errors = run.errors()
        run.reader.join(10)
        left = [json.loads(line[5:]) for line in run.seen if line.startswith("LEFT ")]
        return code, took, errors, left


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_exit_while_a_master_is_slow(case):
    code, took, errors, left = run_case(case)
    assert code == 0, "exit code %s after %.1f s; stderr:\n%s" % (code, took, errors)
    assert not [word for word in FATAL if word in errors], errors
    # the exchanges were ended, not waited out: no thread of the package is left when the
    # interpreter begins to finalise
    assert left == [[]], "threads left at finalisation: %s; stderr:\n%s" % (left, errors)

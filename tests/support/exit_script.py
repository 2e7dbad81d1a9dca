"""A script that a test runs in a child interpreter and lets end while threads are inside
the package's exchanges with a master that has gone silent or answers late, or that goes on
using the package around the package's exit stop.

The child connects to a fake master that the test process serves (so the fake's threads
are not the child's), says READY and waits; the test makes the master slow and says go;
the child starts what is to be caught at the exit and ends (plainly, by Ctrl-C, or with a
module-level object whose finalisation takes a while). `run_to_exit` returns how the
process ended. Its pieces:

- PRELUDE: imports, the API stand-in, `say`, `ready`, `comports`, and an exit hook that
  lists the package's threads still alive once the package's own exit hook has returned;
- HANDLER_FIRST, put before the prelude: an exit handler of the script's own, `after_stop()`,
  that runs after the package's exit stop; OUTCOME: `outcome` and `report`, a call's outcome
  for the test;
- FINALISER_CODE: the module-level object with a slow `__del__`;
- `plain_end(settle)`, CTRL_C_END: the script's last lines;
- `run_to_exit(case)` runs one case, `run_all(cases, names)` many at once (a table's
  tests take their outcomes from the module fixture that `table_outcomes(cases)` makes);
  a test that steps through a script itself runs it with `script_run` and waits for its
  end with `exit_of`, which gives an Ended as `run_to_exit` does:

      with script_run(HANDLER_FIRST + PRELUDE + ..., args) as run:
          run.expect("READY", SETUP_LIMIT)
          ...
          ended = exit_of(run, since)

- MASTERS and `master(family, check)`: each family's master set-up, giving `m` (and
  `PORT`, a port with a device); REST_TIMER and IFM_IP_LISTENER: a REST master read by a
  RepeatTimer of the script's, an ifm-IP master whose event listener waits;
- the fakes, one per family, each made with the way its master answers once slow:
  SILENT (never) or a number of seconds late (`sim_fake`: the simulator's lateness, handed
  to the script); FAMILY_FAKES: each family's fake with
  `sent()`, what has reached the master so far, and whether it needs a network namespace;
  `answering(family, fake)`: a fake that answers the indexes OWN_READS of readers with values
  of their own (`set_values`, `own_values`);
  `step(run, word, limit, what)`: a step of a script within its bound, or the row fails with
  the script's threads;
- DEVICES: each family's device driver class; `made(family, ...)`: base drivers of a family
  made on its fake in the test's own process (`in_process_fake`), closed afterwards;
  `go_silent(family, fake)`: the master stops answering; `package_threads(before)`: the
  package's threads (timers, callback listeners) alive now that were not `before`;
  STATE: `state()`, whether `m` is connected and registered as active.
"""
import concurrent.futures
import contextlib
import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from support.child import command, environment

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LATE = 20.0        # a slow master's reply comes this late (the drivers wait up to LONG)
LONG = 60          # the drivers' time-outs
SILENT = None      # a slow master that never answers
SILENT_FOR = 3600  # ... a fake that has to hold the answer back does so this long (it gives up when stopped)
SETTLE = 0.6       # the script's last moments, in which its threads enter their exchanges
FINALISER = 2.8    # how long the finaliser of the script's module-level object takes
EXIT_LIMIT = 8.0   # the process is gone this soon after the script's last line
SETUP_LIMIT = 40.0  # imports and connects on a busy machine
WORKERS = 6        # scripts of a table that run at once

SHORT_WAY = {"KX_HTTP_SHORT_WAY": None}  # the HTTP families' requests take the short way where they can
URLLIB3_WAY = {"KX_HTTP_SHORT_WAY": "0"}  # ... or always urllib3's own path

# What a crash leaves in the error output (the last: a report of AddressSanitizer, when the
# modules were built with it, scripts/sanitize.sh --modules).
FATAL = ("Fatal Python error", "terminate called", "Segmentation fault", "Aborted", "ERROR: AddressSanitizer")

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
    # One write per line: threads that report at once must not interleave their words.
    sys.stdout.write(" ".join(map(str, words)) + "\n")
    sys.stdout.flush()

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

# The script's own atexit handler, registered before the package's import: it runs after the
# package's exit stop, in the exit's own thread. The script defines `after_stop()`.
HANDLER_FIRST = r'''
import atexit
atexit.register(lambda: after_stop())
'''

# The outcome of one call, for the test: {"ok": repr} or {"error": "Type: text",
# "driverException": whether it is one}, and the seconds it took; `report` hands it over
# as a REPORT line (Ended.reports).
OUTCOME = r'''
def outcome(call, *args):
    start = time.monotonic()
    try:
        got = {"ok": repr(call(*args))}
    except Exception as e:
        got = {"error": "%s: %s" % (type(e).__name__, e),
               "driverException": isinstance(e, Tarvosk.DriverException)}
    got["took"] = round(time.monotonic() - start, 2)
    return got

def report(name, call, *args):
    say("REPORT", json.dumps([name, outcome(call, *args)]))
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


def plain_end(settle=SETTLE):
    return r'''
time.sleep(%r)
say("END")
''' % settle


PLAIN_END = plain_end()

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
        self.proc = subprocess.Popen(command(script, TESTS, json.dumps(args)), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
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


def reports_of(seen):
    """{name: outcome} of the REPORT lines among a script's output lines `seen`."""
    return dict(json.loads(line[len("REPORT "):]) for line in seen if line.startswith("REPORT "))


class Ended:
    """How the script's process ended: its exit code, the seconds from the script's last
    line to its end, its error output, its output lines, the LEFT lists of its exit hook
    and {name: outcome} of its REPORT lines."""

    def __init__(self, code, took, errors, seen):
        self.code, self.took, self.errors, self.seen = code, took, errors, seen
        self.left = [json.loads(line[len("LEFT "):]) for line in seen if line.startswith("LEFT ")]
        self.reports = reports_of(seen)

    def fatal(self):
        return [word for word in FATAL if word in self.errors]

    def check_clean(self):
        """Fails the test unless the process ended with code 0 and no fatal error."""
        assert self.code == 0, "exit code %s after %.1f s; stderr:\n%s" % (self.code, self.took, self.errors)
        assert not self.fatal(), self.errors


class Case:
    """A script to run against a fake: `fake()` makes the fake (a context manager that
    yields a Fake), `script` its lines after the prelude, `end` its last lines; with
    `finaliser` the slow module-level object is in it, `env` changes the environment, with
    `netns` fake and script run in a network namespace of the test's own, `limit` is how
    soon after the script's last line its process must be gone, and `first` lines go before
    the prelude (HANDLER_FIRST)."""

    def __init__(self, fake, script, end=PLAIN_END, finaliser=False, env=None, netns=False, limit=EXIT_LIMIT,
                 first=""):
        self.fake, self.script, self.end, self.finaliser, self.env, self.netns = \
            fake, script, end, finaliser, env or {}, netns
        self.limit, self.first = limit, first


@contextlib.contextmanager
def namespace():
    """A network namespace of the test's own (fixed ports), or a skip where the machine
    cannot make one; the fakes served and the scripts started from the calling thread
    meanwhile are in it."""
    from peers import netns

    yield from netns.namespace_or_skip()


@contextlib.contextmanager
def script_run(script, args, env=SHORT_WAY):
    """The script running in a child interpreter with the arguments `args` and the
    environment changed by `env`; killed if still running at the end."""
    run = Run(script, args, environment(env))
    try:
        yield run
    finally:
        run.close()


def exit_of(run, since, limit=EXIT_LIMIT):
    """How the script's process ended (an Ended), once it has; fails the test when it still
    runs `limit` seconds after `since` (monotonic), the script's end."""
    try:
        code = run.proc.wait(max(0.0, since + limit - time.monotonic()))
    except subprocess.TimeoutExpired:
        run.proc.kill()
        pytest.fail("the process still ran %s s after the script's end; stderr:\n%s" % (limit, run.errors()))
    took = time.monotonic() - since
    run.reader.join(10)
    return Ended(code, took, run.errors(), list(run.seen))


def run_to_exit(case):
    """Runs the case's script until its process is gone; returns an Ended. Fails the test
    when the script does not come as far as its end, or when its process outlives
    EXIT_LIMIT after that."""
    with contextlib.ExitStack() as stack:
        if case.netns:  # fixed ports: the fake and the script, started from this thread, are in it
            stack.enter_context(namespace())
        fake = stack.enter_context(case.fake())
        script = case.first + PRELUDE + (FINALISER_CODE if case.finaliser else "") + case.script + case.end
        run = stack.enter_context(script_run(script, fake.args, case.env))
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
        return exit_of(run, ended, case.limit)


def run_all(cases, names, run=None, workers=WORKERS):
    """Runs the scripts of the cases `names` (keys of `cases`) at once, `workers` at a time,
    each in a thread of its own (a network namespace is the thread's), with `run(case)`
    (run_to_exit when not given); returns a future per name whose result is what the run
    returned, or raises what the case's run raised (a failure or a skip of the test). Fails
    when a thread started meanwhile (a fake's) is still running a moment after the last
    run, as the suite's stray-thread check would."""
    run = run or run_to_exit
    before = set(threading.enumerate())
    with concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="exit script") as pool:
        futures = {name: pool.submit(run, cases[name]) for name in names}
    deadline = time.monotonic() + 2.5
    while True:
        extra = [t.name for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra:
            return futures
        if time.monotonic() > deadline:
            pytest.fail("threads left running: %s" % extra)
        time.sleep(0.05)


def selected(request, param):
    """The values of the parameter `param` of the tests that this session runs from the
    module of `request` (after -k and the like), in their order."""
    values = []
    for item in request.session.items:
        callspec = getattr(item, "callspec", None)
        if getattr(item, "module", None) is request.module and callspec is not None and param in callspec.params:
            values.append(callspec.params[param])
    return values


def table_outcomes(cases, param="name", run=None, workers=WORKERS):
    """The module fixture `outcomes` of a table of `cases`, whose tests take the case's key
    as `param`: runs the scripts of the tests that this session runs from the module (with
    `run_all`, `run` and `workers`) and gives their futures by key. Assign it to `outcomes`
    in the module."""
    @pytest.fixture(scope="module")
    def outcomes(request):
        return run_all(cases, selected(request, param), run, workers)
    return outcomes


# ---- the masters of each family: the lines that connect `m` to the fake --------------------
# %(check)s is the event-check period; PORT is a port with a device (for reads).

# The ifm-USB base driver (`base`) of the fake master, for a master made without connecting.
IFM_USB_BASE = r'''
import kestrix.base._CorvaneBase as CB
CB.IoddBaseDriver.globalStat = Tarvosk.Statistics([C.IfmUsbSerial])
comports((ARGS["device"], ARGS["usb"]))
base = C.IfmUsbSerialBaseDriver()
'''

MASTERS = {
    # The simulator: no wire; a master with a simulated device on port 1.
    "simulator": r'''
from kestrix.base import _Quellin
from support.device_description import builtin_device
base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": %(check)s})
m = base.getSimMasterDrivers("sim")
m.connect()
builtin_device().createSim(m, 1).connect({})
PORT = 1
''',
    "rest": r'''
base = C.RestIpBaseDriver(options={"interfaces": ARGS["host"], "timeout": %(long)d})
m = base.getMaster(ARGS["target"], {"REST-IP": {"eventCheckPeriod": %(check)s}}, connect=True)
PORT = 0
''',
    "tmg-ip": r'''
base = C.TmgIpBaseDriver(options={"timeout": %(long)d, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
m = C.TmgIpMasterDriver(base, ARGS["host"], {"timeout": %(long)d, "eventCheckPeriod": %(check)s}, connect=True)
PORT = 0
''',
    "balluff": r'''
base = C.TmgIpBaseDriver(options={"timeout": %(long)d, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}]})
m = base.getMaster(ARGS["host"], {"TMG-IP": {"timeout": %(long)d, "httpTimeout": %(long)d,
                                             "eventCheckPeriod": %(check)s}}, connect=True)
assert type(m) is C.BalluffMasterDriver, type(m)
PORT = 0
''',
    "tmg-usb": r'''
comports((ARGS["device"], ARGS["usb"]))
base = C.TmgUsbSerialBaseDriver()
m = base.getMaster(ARGS["device"], {"timeout": %(long)d, "receiveRetries": 0, "eventCheckPeriod": %(check)s},
                   connect=True)
PORT = 0
''',
    "ifm-ip": r'''
base = C.IfmIpBaseDriver(None, {"eventListenerPort": 8080, "timeout": %(long)d})
m = base.getMaster(ARGS["host"], {"ifm-IP": {"eventCheckPeriod": %(check)s}}, True)
PORT = 0
''',
    "ifm-usb": IFM_USB_BASE + r'''
m = base.getMaster(ARGS["device"], {"timeout": %(long)d, "receiveRetries": 0, "eventCheckPeriod": %(check)s},
                   connect=True)
PORT = 0
''',
    "turck": r'''
Tarvosk.CommonDriverManager.iodd._getIndexVar = lambda index: {"name": "index%%d" %% index}
base = C.TurckIpBaseDriver(options={"interfaces": [{"addr": "127.0.40.1", "netmask": "/24"}]})
m = base.getMaster(ARGS["host"], {"general": {"eventCheckPeriod": %(check)s, "tcpTimeout": %(long)d}}, connect=True)
PORT = 0
''',
    "iq2-ip": r'''
base = C.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
m = base.getMaster(ARGS["host"], {"IQ2-IP": {"eventCheckPeriod": %(check)s, "tcpTimeout": %(long)d,
                                            "checkDevSetPortRepeats": 0}}, connect=True)
PORT = 0
''',
    "iq2-usb": r'''
comports((ARGS["device"], ARGS["usb"]))
base = C.Iq2UsbSerialBaseDriver()
m = base.getMaster(ARGS["device"], {"timeout": %(long)d, "eventCheckPeriod": %(check)s, "checkDevSetPortRepeats": 0},
                   connect=True)
PORT = 0
''',
}


def master(family, check):
    """The set-up lines of a master of `family` with the event-check period `check`."""
    return MASTERS[family] % {"check": check, "long": LONG}


USB_PORTS = 'comports((ARGS["device"], ARGS["usb"]))'


def two_masters(name, check=0):
    """The set-up of the family's `m` (ARGS) and a second master `m2` of the same base driver
    (ARGS2, the script's ARGS["second"], made the way `m` is)."""
    lines = master(name, check)
    m2 = lines[lines.index("\nm = ") + 1:lines.index("\nPORT")].replace("ARGS[", "ARGS2[").replace("m = ", "m2 = ", 1)
    lines = lines.replace(USB_PORTS, USB_PORTS[:-1] + ', (ARGS2["device"], ARGS2["usb"]))')
    return 'ARGS2 = ARGS["second"]\n' + lines + m2 + "\n"


# `op()`, a multi-data read of the HTTP families' masters (`m`, PORT). ifm: the collection
# is the caller's.
MULTI_IFM = r'''
F = C.MultiDataFunc

def op():
    pd, g = m.prepareMultiData(F.READ_PROCESS_DATA, "g", [0, 1])
    m.readMultiData([(F.READ_PROCESS_DATA, pd)], g)
'''

# REST: parameters of one port in one block.
MULTI_REST = r'''
F = C.MultiDataFunc

def op():
    coll = None
    for index in (16, 17):
        _, coll = m.prepareMultiData(F.READ, coll, PORT, index, 0)
    m.readMultiData([], coll)
'''


# A RepeatTimer of the script's own reading from the master (the read given as text).
TIMER_READER = r'''
def read():
    try:
        %s
    except Exception:
        pass
Tarvosk.RepeatTimer("reader", 0.05, read).start()
ready()
'''

# A REST master read by a RepeatTimer of the script's.
REST_TIMER = master("rest", 0) + TIMER_READER % "m.readProcessData(0, None)"

# An ifm-IP master with a device: the driver's event listener waits for the master's
# posts; READY tells its address.
IFM_IP_LISTENER = master("ifm-ip", 0) + r"""
from support.device_description import DeviceDescription
dev = C.IfmIp(m, 0, DeviceDescription())
dev.connect()
ready(listener=[m._netip, m._netport])
"""


# The end of an ifm-IP stream script (`m`, PORT, a connected device `dev`, `new`: what the new
# stream did so far, EVENT_WAIT): IFM_LISTENERS, `listeners()`, the registered listeners and
# whether each one's thread runs; IFM_EVENT_THEN_END says POST with the master's address, waits
# (EVENT_WAIT s at most) for the event the test posts then, notes it and the listeners in `new`
# and reports it, stops the new stream, disconnects the device, closes and says END.
IFM_LISTENERS = r'''
def listeners():
    """The registered listeners: whether each one's thread runs."""
    return {"%s:%s" % netAddr: thread.is_alive() for netAddr, thread in list(base._eventListenerThreads.items())}
'''

IFM_EVENT_THEN_END = r'''
say("POST", json.dumps([m._netip, m._netport]))
sys.stdin.readline()
event, end = None, time.monotonic() + EVENT_WAIT
while event is None and time.monotonic() < end:
    event = base._readEventBuffer(m.address, 0)[1]
    time.sleep(0.02)
new["event"] = None if event is None else event[0]
new["listeners after the event"] = listeners()
say("REPORT", json.dumps(["new", new]))
report("new stream's stop", m.streamProcessDataStop, PORT)
report("device's disconnect", dev.disconnect)
report("close", base.close)
say("END")
'''

# A signal raised on the main thread from inside an exchange, at the script's own hook
# (ARGS["hook"]): the API object's logger at its receive line ("logger"), or the figure of that
# name of `stat`, the statistics object that the script gives to its call ("receiveDuration",
# "sendReceiveDuration"); any other hook fires nothing. ARGS["kind"] is the signal's exception:
# KeyboardInterrupt (SIGINT) or the script's SIGALRM handler's TimeoutError. `armed[0] = True`
# arms it, for once.
TRAPS = r'''
import signal

HOOK, KIND = ARGS["hook"], ARGS["kind"]
armed = [False]

def on_alarm(*args):
    raise TimeoutError("the script's time limit")

signal.signal(signal.SIGALRM, on_alarm)

def fire():
    armed[0] = False
    signal.raise_signal(signal.SIGINT if KIND == "KeyboardInterrupt" else signal.SIGALRM)

class TrapLogger(Tarvosk.Logger):
    # The API object's logger at the send-receive level; writes nothing.
    def debugSendRecv(self, msg, *args):
        if armed[0] and HOOK == "logger" and ": recv " in (msg % args if args else msg):
            fire()

Tarvosk.CommonDriverManager.iodd._logger = TrapLogger(11)

class Figure:
    def __init__(self, name):
        self.name = name

    def add(self, value):
        if armed[0] and self.name == HOOK:
            fire()

class TrapStatistics:
    # The statistics object of the call: every figure takes its values.
    def __getattr__(self, name):
        return Figure(name)

stat = TrapStatistics() if HOOK.endswith("Duration") else None
'''

# ---- fakes: each yields the script's arguments and the call that makes the master slow ----

class Fake:
    """`args` for the script, `slow(info)` that makes the master slow (`info` is what the
    script's READY said), `in_finaliser(info)` the fake's part while the script finalises,
    `peer`, the fake master itself, for a test that looks at what it received, and `prompt()`,
    which makes the master answer at once again (for the requests from then on)."""

    def __init__(self, args, slow, in_finaliser=None, peer=None, prompt=None):
        self.args, self.slow, self.in_finaliser, self.peer = args, slow, in_finaliser, peer
        self.prompt = prompt


def held_back(answer):
    """How long a fake that answers `answer` (SILENT or seconds late) holds each answer back."""
    return SILENT_FOR if answer is SILENT else answer


def dropped_or_late(answer):
    """The fault of a fake that drops each request (SILENT) or answers it `answer` s late."""
    return "drop" if answer is SILENT else ("delay", answer)


@contextlib.contextmanager
def rest_fake(answer=SILENT, host="127.0.20.40"):
    from peers.rest import FakeRestMaster

    with FakeRestMaster(host) as fake:
        fake.store["masters/1/capabilities"] = {"numberOfPorts": 2}
        fake.setup_port(1)
        fake.setup_port(2)
        yield Fake({"target": fake.target, "host": fake.host},
                   lambda info: fake.peer.script(*[("delay", held_back(answer))] * 100000), peer=fake,
                   prompt=fake.peer.faults.clear)


def _tmg_slow(fake, answer):
    if answer is SILENT:
        fake.rule(None, "drop", times=10 ** 6)
    else:
        fake.rule(None, "delay", answer, times=10 ** 6)


@contextlib.contextmanager
def tmg_ip_fake(answer):
    from peers.tmg.fake_master import FakeTmgMaster

    with FakeTmgMaster("127.0.10.1") as fake:
        yield Fake({"host": fake.host}, lambda info: _tmg_slow(fake, answer), peer=fake, prompt=fake.clear_rules)


@contextlib.contextmanager
def balluff_fake(answer):
    """A TMG master and the master's web server on one address; the web server keeps
    answering, the TMG master goes slow."""
    from peers.tmg.balluff_web import BalluffWeb
    from peers.tmg.fake_master import FakeTmgMaster

    host = "127.0.11.1"
    with FakeTmgMaster(host, vendor_id=888, device_id=5328962, mac="00:19:31:0A:B2:77", broadcast=False) as fake, \
            BalluffWeb(host) as web:
        made = Fake({"host": host}, lambda info: _tmg_slow(fake, answer), peer=fake, prompt=fake.clear_rules)
        made.web = web  # the web server, for a test that looks at its requests
        yield made


@contextlib.contextmanager
def tmg_ip_stream(fake):
    """The fake TMG-IP master streams as a master does, a sample every 50 ms once the
    driver has started its stream (the fake itself sends only a few at the start)."""
    from peers.tmg.fake_master import stream_telegram

    peer, stop = fake.peer, threading.Event()

    def feed():
        n = 0
        while not stop.wait(0.05):
            port = peer.streaming
            if port is not None:
                n += 1
                peer.send(stream_telegram(port, bytes([n & 0xFF]) + b"\x08"))

    feeder = threading.Thread(target=feed, name="stream feeder")
    feeder.start()
    try:
        yield
    finally:
        stop.set()
        feeder.join()


@contextlib.contextmanager
def _pty_fake(peer, slow, prompt=None):
    """A USB master on a pseudo-terminal (`peer`), closed at the end."""
    try:
        yield Fake({"device": peer.device, "usb": peer.usb}, slow, peer=peer, prompt=prompt)
    finally:
        peer.close()


def _serial_slow(peer, answer, silent):
    """Makes a USB peer with `silent` and `delay` settings silent (`silent` its value for
    that) or `answer` s late."""
    def slow(info):
        if answer is SILENT:
            peer.silent = silent
        else:
            peer.delay = answer
    return slow


def _serial_prompt(peer, silent):
    """Makes such a peer answer at once again (`silent` its value for not silent)."""
    def prompt():
        peer.silent, peer.delay = silent, 0.0
    return prompt


def tmg_usb_fake(answer):
    from peers.tmg_usb.master import TmgUsbPeer

    peer = TmgUsbPeer()
    return _pty_fake(peer, _serial_slow(peer, answer, 10 ** 6), _serial_prompt(peer, 0))


def ifm_usb_fake(answer):
    from peers.ifm.model import IfmMasterModel
    from peers.ifm.usb import IfmUsbPeer

    peer = IfmUsbPeer(IfmMasterModel())
    return _pty_fake(peer, _serial_slow(peer, answer, True), _serial_prompt(peer, False))


def iq2_usb_fake(answer):
    from peers.iq2.master import Iq2PtyMaster

    pty = Iq2PtyMaster()
    return _pty_fake(pty, lambda info: setattr(pty, "lateBy", held_back(answer)),
                     lambda: setattr(pty, "lateBy", 0.0))


@contextlib.contextmanager
def sim_fake(late):
    """The simulator has no wire: the script makes its simulated device `late` itself
    (ARGS["late"]), and there is nothing to make slow."""
    yield Fake({"late": late}, lambda info: None)


EVENT_CODE = 0x1234  # the event an ifm master posts


def post_event(host, listener, code=EVENT_CODE):
    """The ifm master at `host` posts the event `code` of port 0 to the driver's event
    listener at `listener` ([address, port]); OSError when the listener refuses it."""
    from peers.ifm.ip import callback_body, chunked_post, event_payload, send_callback
    from peers.ifm.model import tmg_raw_event

    send_callback(host, tuple(listener), [chunked_post(callback_body(event_payload(0, tmg_raw_event(code))))])


@contextlib.contextmanager
def ifm_ip_fake(answer=SILENT, post_in_finaliser=False, host="127.0.30.1"):
    """The ifm master on port 80 of `host` (in the test's namespace): slow as `answer`
    says; with `post_in_finaliser` it posts an event to the driver's listener while the
    script finalises (a listener already closed refuses it, which is as good)."""
    from peers import netns
    from peers.ifm.ip import IfmHttpPeer
    from peers.ifm.model import IfmMasterModel

    netns.add_address("lo:1", "127.0.30.254", "255.255.255.0")
    peer = IfmHttpPeer(IfmMasterModel(), host)

    def post(info):
        with contextlib.suppress(OSError):
            post_event(peer.host, info["listener"])
    try:
        yield Fake({"host": peer.host}, lambda info: peer.script(*[("delay", held_back(answer))] * 100000),
                   in_finaliser=post if post_in_finaliser else None, peer=peer, prompt=peer.http.faults.clear)
    finally:
        peer.close()


@contextlib.contextmanager
def turck_fake(answer=SILENT, host="127.0.40.2"):
    from peers.turck import FakeTurckMaster

    with FakeTurckMaster(host) as fake:
        yield Fake({"host": fake.host}, lambda info: fake.script(*[dropped_or_late(answer)] * 100000), peer=fake,
                   prompt=fake.peer.faults.clear)


@contextlib.contextmanager
def iq2_ip_fake(answer):
    from peers.iq2.master import serve_tcp

    with serve_tcp() as peer:
        yield Fake({"host": peer.host}, lambda info: peer.script(*[dropped_or_late(answer)] * 100000), peer=peer,
                   prompt=peer.faults.clear)


def counted(make, count):
    """The fake that `make()` gives, whose `sent()` counts what has reached the master so
    far (`count(fake)`: its requests, and the connections made to it where it takes some)."""
    @contextlib.contextmanager
    def fake():
        with make() as made:
            made.sent = lambda: count(made)
            yield made
    return fake


# The readers of a script, put into its %-formatted text (hence the doubled %): reader i reads
# the index READS[i] in a loop until `stopping` is set and counts the reads that gave its own
# value OWN[index] (read alone first); anything else but DriverException or REFUSED (a tuple of
# further refusals) goes to `foreign`. The script starts them.
OWN_VALUE_READERS = r'''
stopping = threading.Event()
foreign = []  # what a reader met that is neither its own value nor a refusal
values = [0] * len(READS)  # the values each reader got

def reads(i):
    index = READS[i]
    while not stopping.is_set():
        try:
            got = repr(m.read(PORT, index))
        except (Tarvosk.DriverException,) + REFUSED:  # a refusal (a closed master, a stopped wire)
            time.sleep(0.005)
            continue
        except Exception as e:
            foreign.append("reader %%d: %%s: %%s" %% (i, type(e).__name__, e))
            continue
        if got == OWN[index]:
            values[i] += 1
        else:
            foreign.append("reader %%d read %%s at index %%#x, not its own %%s" %% (i, got, index, OWN[index]))
'''

OWN_READS = (0x10, 0x11, 0x12, 0x13)  # reader i of a script reads the index OWN_READS[i]


def set_values(name, peer, values):
    """Makes the fake master `peer` of family `name` answer each index of `values` ({index:
    value}) on port 0 with its value. The REST and IQ2 masters, and the simulated device, have
    values of their own for them already (a script checks that they differ)."""
    port = 0
    for index, value in values.items():
        if name in ("tmg-ip", "balluff"):
            peer.params[(port, index, 0)] = value
        elif name == "tmg-usb":
            peer.params[(port, index)] = value
        elif name in ("ifm-ip", "ifm-usb"):
            peer.model.isdu[port][index] = value
        elif name == "turck":
            peer.devices[port].params[index] = value


def own_values(name, made, indexes=OWN_READS):
    """Makes the fake master `made` of family `name` answer each of `indexes` on port 0 with
    a value of its own (b"reader <i>"), so that a reader that reads an index of its own can
    tell its answer from another's (set_values)."""
    set_values(name, made.peer, {index: b"reader %d" % i for i, index in enumerate(indexes)})


def answering(name, fake):
    """The fake that `fake()` gives, answering the readers' indexes with values of their own
    (`own_values`)."""
    @contextlib.contextmanager
    def made():
        with fake() as made:
            own_values(name, made)
            yield made
    return made


# Each family's fake (fixed ports: in a network namespace or not) and what reached it.
FAMILY_FAKES = {
    "rest": (counted(rest_fake, lambda f: len(f.peer.requests())), False),
    "tmg-ip": (counted(lambda: tmg_ip_fake(SILENT), lambda f: len(f.peer.requests)), True),
    "balluff": (counted(lambda: balluff_fake(SILENT), lambda f: len(f.peer.requests) + len(f.web.requests)), True),
    "turck": (counted(turck_fake, lambda f: len(f.peer.log) + f.peer.connections), True),
    "iq2-ip": (counted(lambda: iq2_ip_fake(SILENT), lambda f: len(f.peer.model.log) + f.peer.accepted), False),
    "ifm-ip": (counted(ifm_ip_fake, lambda f: len(f.peer.http.requests)), True),
    "tmg-usb": (counted(lambda: tmg_usb_fake(SILENT), lambda f: len(f.peer.requests)), False),
    "ifm-usb": (counted(lambda: ifm_usb_fake(SILENT), lambda f: len(f.peer.frames)), False),
    "iq2-usb": (counted(lambda: iq2_usb_fake(SILENT), lambda f: f.peer.writes), False),
}


# Each family's device driver class (a name in _Corvane).
DEVICES = {
    "tmg-ip": "TmgIp", "balluff": "TmgIp", "tmg-usb": "TmgUsbSerial", "rest": "RestIp", "ifm-ip": "IfmIp",
    "ifm-usb": "IfmUsbSerial", "turck": "TurckIp", "iq2-ip": "Iq2Ip", "iq2-usb": "Iq2UsbSerial",
}


@contextlib.contextmanager
def made(name, monkeypatch, fake, long=LONG, check=0):
    """Makes base drivers of family `name` on `fake` in the test's own process with the drivers'
    time-outs `long` and the event-check period `check` (`make()`: the base driver, its master
    and the port with a device); ends the timers that a failed try left and closes every base
    driver it made."""
    import kestrix.base._Corvane as C
    import kestrix.base.Tarvosk as Tarvosk
    from support.comports import patch_comports
    from support.ifm_listeners import timers

    bases = []

    def make():
        ns = {"C": C, "Tarvosk": Tarvosk, "ARGS": fake.args,
              "comports": lambda *records: patch_comports(monkeypatch, records)}
        try:
            exec(MASTERS[name] % {"check": check, "long": long}, ns)
        finally:
            if "base" in ns:
                bases.append(ns["base"])
        return ns["base"], ns["m"], ns["PORT"]
    before = timers()
    try:
        yield make
    finally:
        for t in timers() - before:
            t.cancel()
            t.join(5)
        for base in bases:
            with contextlib.suppress(Exception):
                base.close()


# Each family's fake made with the way its master answers once slow (SILENT or seconds late).
FAKE_MAKERS = {"rest": rest_fake, "tmg-ip": tmg_ip_fake, "balluff": balluff_fake, "turck": turck_fake,
               "iq2-ip": iq2_ip_fake, "ifm-ip": ifm_ip_fake, "tmg-usb": tmg_usb_fake, "ifm-usb": ifm_usb_fake,
               "iq2-usb": iq2_usb_fake}


@contextlib.contextmanager
def in_process_fake(name, monkeypatch, answer=SILENT):
    """The fake master of family `name` for drivers run in the test's own process (in a
    network namespace of its own where the family needs one), with the class state that a
    connect changes put back afterwards; TMG-IP and Balluff fakes stream as a master does,
    until told to stop. Once slow it answers as `answer` says (SILENT or seconds late).
    Gives the fake."""
    import kestrix.base._Corvane as C
    import kestrix.base.Tarvosk as Tarvosk

    make, netns = FAMILY_FAKES[name]
    if answer is not SILENT:
        make = lambda: FAKE_MAKERS[name](answer)  # noqa: E731
    # A connect reads the vendor table into the class: the tests after this one expect it unread.
    monkeypatch.setattr(C.IoddMasterDriver, "_vendors", C.IoddMasterDriver._vendors)
    monkeypatch.setattr(C.IoddMasterDriver, "_vendorsVersion", C.IoddMasterDriver._vendorsVersion)
    monkeypatch.setattr(C.IoddBaseDriver, "globalStat", Tarvosk.Statistics(C.driverlist))
    with contextlib.ExitStack() as stack:
        if netns:
            stack.enter_context(namespace())
        C.IoddBaseDriver.clearMasterIps()
        stack.callback(C.IoddBaseDriver.clearMasterIps)
        fake = stack.enter_context(make())
        if name in ("tmg-ip", "balluff"):
            # The fake sends a few samples only; a master streams until it is told to stop.
            stack.enter_context(tmg_ip_stream(fake))
        yield fake


def outcome_of(call):
    """What `call()` came to: "ok", or the exception it raised (a request to stop goes on)."""
    try:
        call()
        return "ok"
    except Exception as e:  # the finding
        return e


def go_silent(name, fake):
    """Makes the master stop answering; gives what makes it answer at once again. The IQ2-USB
    fake answers nothing at all (its `paces`), rather than holding each reply back one after
    the other, so that it answers the next base driver at once."""
    if name == "iq2-usb":
        fake.peer.paces.extend([None] * 100000)
        return fake.peer.paces.clear
    fake.slow({})
    return fake.prompt


def package_threads(before):
    """The threads of the package alive now that were not alive `before`: its timers (streams,
    event checks) and callback listeners."""
    from support.ifm_listeners import listener_threads, timers

    return {t for t in timers() | set(listener_threads()) if t.is_alive()} - before


# Whether the master is connected and registered as active, for the handler's reports.
STATE = r'''
def state():
    return [m.connected(), m.address in C.IoddBaseDriver.commonDrivers.getActiveMasterAddresses()]
'''


def step(run, word, limit, what):
    """The words after `word` from the script within `limit` s; otherwise the script's threads
    are dumped (the script installs faulthandler on SIGUSR1), the script is killed and the row
    fails with `what` and the dump."""
    try:
        return run.expect(word, limit)
    except pytest.fail.Exception as e:
        missed = str(e).split(";", 1)[0]
    with contextlib.suppress(OSError):
        run.proc.send_signal(signal.SIGUSR1)  # faulthandler's dump of every thread
    time.sleep(1.0)
    run.proc.kill()
    pytest.fail("%s (%s); the script's threads and error output:\n%s" % (what, missed, run.errors()), pytrace=False)

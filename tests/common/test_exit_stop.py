"""The package's exit stop as a script around it sees it: a handler of the script's own that
runs after the stop still talks to its masters when the package's threads only waited; a
Ctrl-C during the stop ends it cleanly; a forked child's exit (and its disconnect or close
before it) leaves its parent's connections alone; a thread that calls in after the stop
fails at once.

Each case runs a script in a subprocess (`python -P`) against fake masters served by the
test process, with the exit scripts' runner, prelude, masters and fakes (support.exit_script)."""
import contextlib
import json
import signal
import time

import pytest

from support.exit_script import (
    FINALISER_CODE, HANDLER_FIRST, IFM_IP_LISTENER, IFM_USB_BASE, LONG, OUTCOME, PLAIN_END, PRELUDE, REST_TIMER,
    SETUP_LIMIT, SILENT, URLLIB3_WAY, exit_of, ifm_ip_fake, ifm_usb_fake, iq2_usb_fake, master, namespace, post_event,
    rest_fake, script_run, turck_fake)

STREAM_STOP = bytes.fromhex("0500021e01")   # TMG-IP: stop the stream of port 1
DISCONNECT = bytes.fromhex("0500029a00")    # TMG-IP: disconnect


def ended_plainly(run):
    """Lets the script go on past its READY and returns the moment it said END."""
    run.expect("READY", SETUP_LIMIT)
    run.tell()
    run.expect("END", SETUP_LIMIT)
    return time.monotonic()


# ---- threads that only wait cost no grace and end no connection -------------------------

# A TMG-IP master streams port 1 and an ifm-IP master's event listener waits in accept;
# the script's own handler, run after the package's stop, stops the stream and disconnects.
IDLE_LISTENER = HANDLER_FIRST + PRELUDE + OUTCOME + master("tmg-ip", 0) + r'''
tmg = m
tmg.streamProcessDataStart(1, sampleTimeMs=100, timedSampling=False)

def after_stop():
    report("stop", tmg.streamProcessDataStop, 1)
    report("disconnect", tmg.disconnect)

ARGS["host"] = ARGS["ifm"]  # the ifm master's address from here on
''' + IFM_IP_LISTENER + PLAIN_END


def test_a_later_handler_still_talks_to_its_master_beside_a_waiting_listener():
    from peers.tmg.fake_master import FakeTmgMaster

    with namespace(), FakeTmgMaster("127.0.10.1") as tmg, ifm_ip_fake() as ifm, \
            script_run(IDLE_LISTENER, {"host": tmg.host, "ifm": ifm.args["host"]}) as run:
        ended = exit_of(run, ended_plainly(run))
        wire = list(tmg.requests)
    ended.check_clean()
    assert STREAM_STOP in wire and DISCONNECT in wire, "the handler's calls: %s; stderr:\n%s" % (ended.reports,
                                                                                                   ended.errors)


# ---- Ctrl-C during the stop -----------------------------------------------------------------

def test_ctrl_c_during_the_exit_stop_ends_cleanly():
    # A RepeatTimer of the script reads a REST master that answers 2.5 s late (urllib3's
    # path); a module-level object takes 2.8 s to finalise; Ctrl-C comes 0.25 s after the
    # script's end, while the stop gives the read its grace.
    script = PRELUDE + FINALISER_CODE + REST_TIMER + PLAIN_END  # Ctrl-C is Python's own in any child
    with rest_fake(2.5) as fake, script_run(script, fake.args, URLLIB3_WAY) as run:
        run.expect("READY", SETUP_LIMIT)
        fake.slow(None)
        run.tell()
        run.expect("END", SETUP_LIMIT)
        ended = time.monotonic()
        time.sleep(0.25)
        run.proc.send_signal(signal.SIGINT)
        ended = exit_of(run, ended)
    ended.check_clean()
    # an interrupted stop is reported under its own name
    assert "pybind11_builtins" not in ended.errors, ended.errors
    ignored = [line for line in ended.errors.splitlines() if "Exception ignored in atexit callback" in line]
    assert all("stopAtExit" in line for line in ignored), ended.errors


# ---- a forked child's exit leaves its parent's connections alone ---------------------------

# The parent connects, starts its call in flight where the case has one (a thread of its
# own waits for a late reply) and, once the fake has the request, forks. The child starts
# a RepeatTimer whose callback is still running when the child's exit stop comes (so the
# stop cannot return at once) and ends with a normal interpreter exit, its atexit
# callbacks included. The parent goes on with its masters, then reports the child's exit
# code.
IN_FLIGHT = r"""
calls = {}

def in_flight(name, call, *args):
    def run():
        calls[name] = outcome(call, *args)
    caller = threading.Thread(target=run, name=name)
    caller.start()
    return caller

def landed(caller):
    caller.join()
    say("REPORT", json.dumps([caller.name, calls[caller.name]]))
"""

FORK = r"""
import warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)  # it is, on purpose
say("FORK")
sys.stdin.readline()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
%s    Tarvosk.RepeatTimer("child's slow timer", 0.01, lambda: time.sleep(1.0)).start()
    time.sleep(0.05)
    sys.exit(0)
"""

CHILD_GONE = r"""
say("REPORT", json.dumps(["child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])]))
"""


class ForkCase:
    """One family: its fake (a context manager yielding a support.exit_script Fake, whose
    `peer` is the fake master), the parent's connect (ending with ready()), its call in
    flight at the fork, what it does after the child has gone, and what the test checks."""
    netns = False
    before = ""   # the parent's code before the fork
    child = ""    # the child's code before its timer and its exit (lines indented by four)
    during = ""   # and after it, while the child exits
    after = ""    # and once the child has gone

    def fake(self):
        raise NotImplementedError

    def prepare(self, fake):
        """The fake's misbehaviour for the parent's call in flight."""

    def sent(self, fake):
        """Whether the fake has the parent's call in flight: then the parent forks."""
        return True

    def meanwhile(self, fake, run, info):
        """The test's part after the child has gone (returns what it saw); `info` is what
        the script's READY said."""
        return {}

    def check(self, fake, got):
        raise NotImplementedError


class RestPost(ForkCase):
    # The parent's POST waits for its reply (2 s late) on the connection made before the
    # fork while the child exits: it gets its reply, and the request went out once.
    connect = master("rest", 0) + "ready()\n"
    before = 'post = in_flight("post", m.writeProcessData, 0, b"\\x01\\x02", None)\n'
    during = "landed(post)\n"

    def fake(self):
        return rest_fake(host="127.0.20.41")

    def prepare(self, fake):
        fake.peer.peer.script(("delay", 2.0))  # the REST master's HTTP peer: the POST's reply only

    def sent(self, fake):
        return fake.peer.requests("POST")

    def check(self, fake, got):
        assert "ok" in got["post"]
        assert len(fake.peer.requests("POST")) == 1


class TurckSocket(ForkCase):
    # After the child's exit the parent's TCP connection is still open (no end of stream)
    # and its next exchange runs on it: the fake sees no second connection.
    netns = True
    connect = master("turck", 0) + "ready()\n"
    after = r"""
import select, socket

def at_end(sock):
    if not select.select([sock], [], [], 0.2)[0]:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)

say("REPORT", json.dumps(["end of stream", at_end(m.sock)]))
report("read", m.readProcessData, 0, None)
"""

    def fake(self):
        return turck_fake()

    def check(self, fake, got):
        assert got["end of stream"] is False
        assert "ok" in got["read"]
        assert fake.peer.connections == 1


class Iq2UsbWrite(ForkCase):
    # The parent's process-data write waits for its confirmation (1.5 s late) while the
    # child exits: it is confirmed, and it went out once.
    connect = master("iq2-usb", 0) + "ready()\n"
    before = 'write = in_flight("write", m.writeProcessData, 0, b"\\x05", None)\n'
    during = "landed(write)\n"
    SET_PD_OUT = 0x23

    def fake(self):
        return iq2_usb_fake(1.5)

    def prepare(self, fake):
        fake.slow(None)  # the confirmations come 1.5 s late

    def writes(self, fake):
        return [data for _, cmd, data in list(fake.peer.model.log) if cmd == self.SET_PD_OUT]

    def sent(self, fake):
        return self.writes(fake)

    def check(self, fake, got):
        assert self.writes(fake) == [b"\x05"]
        assert "ok" in got["write"]


class IfmIpListener(ForkCase):
    # The parent's event listener lives on after the child's exit: an event the master
    # posts then is taken and stored.
    netns = True
    connect = IFM_IP_LISTENER
    after = r"""
say("POST")
sys.stdin.readline()
event, end = None, time.monotonic() + 5
while event is None and time.monotonic() < end:
    event = base._readEventBuffer(m.address, 0)[1]
    time.sleep(0.02)
say("REPORT", json.dumps(["event", None if event is None else event[0]]))
"""
    CODE = 0x1234

    def fake(self):
        return ifm_ip_fake()

    def meanwhile(self, fake, run, info):
        run.expect("POST", SETUP_LIMIT)
        try:
            post_event(fake.args["host"], info["listener"], self.CODE)
            posted = "taken"
        except OSError as e:
            posted = "%s: %s" % (type(e).__name__, e)
        run.tell()
        return {"posted": posted}

    def check(self, fake, got):
        assert got["posted"] == "taken"
        assert got["event"] == self.CODE


class TurckChildDisconnect(TurckSocket):
    # The child disconnects the master before it exits: it releases only its own part, and
    # the parent's connection lives on.
    child = "    m.disconnect()\n"


class IfmIpListenerChildClose(IfmIpListener):
    # The child closes the base driver (the master and its device with it) before it
    # exits: the parent's event listener lives on, and the master still posts to it.
    child = "    base.close()\n"


FORK_CASES = {
    "rest: the parent's POST in flight": RestPost(),
    "turck: the parent's TCP connection": TurckSocket(),
    "turck: the child's disconnect": TurckChildDisconnect(),
    "iq2-usb: the parent's write in flight": Iq2UsbWrite(),
    "ifm-ip: the parent's event listener": IfmIpListener(),
    "ifm-ip: the child's close": IfmIpListenerChildClose(),
}


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            pytest.fail("the fake did not get the parent's call within %s s" % timeout)
        time.sleep(0.02)


@pytest.mark.parametrize("case", FORK_CASES.values(), ids=list(FORK_CASES))
def test_a_forked_childs_exit_leaves_the_parents_connections_alone(case):
    script = (PRELUDE + OUTCOME + IN_FLIGHT + case.connect + case.before + FORK % case.child + case.during + CHILD_GONE
              + case.after + PLAIN_END)
    with contextlib.ExitStack() as stack:
        if case.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(case.fake())
        run = stack.enter_context(script_run(script, fake.args))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        case.prepare(fake)
        run.tell()
        run.expect("FORK", SETUP_LIMIT)
        wait_for(lambda: case.sent(fake), SETUP_LIMIT)
        run.tell()
        seen = case.meanwhile(fake, run, info)
        run.expect("END", SETUP_LIMIT)
        ended = exit_of(run, time.monotonic())
        got = dict(ended.reports, **seen)
        ended.check_clean()
        assert got.get("child") == 0, "the child: %s; stderr:\n%s" % (got, ended.errors)
        try:
            case.check(fake, got)
        except AssertionError as e:
            raise AssertionError("%s\nreports: %s\nstderr:\n%s" % (e, got, ended.errors)) from None


# ---- a thread that calls in after the stop ---------------------------------------------------

# The script's own handler, run after the stop, starts a thread that connects an ifm-USB
# master and reads from it while the master is silent. The handler waits a moment for the
# thread's word but does not join it.
LATE_CALLER = HANDLER_FIRST + PRELUDE + OUTCOME + IFM_USB_BASE + r'''
m = C.IfmUsbSerialMasterDriver(base, ARGS["device"], {"timeout": %d, "receiveRetries": 0, "eventCheckPeriod": 0})
said = threading.Event()
ready()

def caller():
    report("connect", m.connect)
    report("readProcessData", m.readProcessData, 0, None)
    said.set()

def after_stop():
    threading.Thread(target=caller, name="late caller", daemon=True).start()
    said.wait(3)
''' % LONG + PLAIN_END


def test_a_thread_that_calls_in_after_the_stop_fails_at_once():
    with ifm_usb_fake(SILENT) as fake, script_run(LATE_CALLER, fake.args) as run:
        run.expect("READY", SETUP_LIMIT)
        fake.slow(None)  # the master answers no more
        run.tell()
        run.expect("END", SETUP_LIMIT)
        ended = exit_of(run, time.monotonic())
    got = ended.reports
    ended.check_clean()
    assert sorted(got) == ["connect", "readProcessData"], "the thread's calls: %s; stderr:\n%s" % (got, ended.errors)
    assert all(outcome.get("driverException") for outcome in got.values()), got

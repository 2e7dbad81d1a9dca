"""A SIGTERM handler that closes the base driver and exits, while the script reads one master
in a loop on three threads: the usual way to shut a service down,

    def on_term(*args):
        base.close()
        sys.exit(0)

The master has a device connected (on the families with a callback listener, its events are
subscribed there); two threads of the script's own and the main thread read the master in
a loop, each an index of its own that the master answers with a value of its own, going on
past the family's refusals (DriverException; the simulator's closed master:
MasterNotConnectedException) as a service's loop does. Every read of every thread gives its
own value or such a refusal, up to the end: never another thread's value (a reply crossed at
the close), never an exception of another kind.

The handler runs on the main thread wherever the signal finds it: inside an exchange, while
the main thread holds a lock of the master between two steps of its read, or between two
reads. Wherever that is, the close ends the calls in progress (the interrupted one too),
finishes its clean-up without waiting for what the interrupted call holds, and returns; the
handler's exit then ends the script with code 0 within GONE_WITHIN seconds of the signal. A
close that raised would leave the base driver open and the loop going on.

Each case runs a script in a child interpreter against the fake master of one family served
by the test process, answering at once or LATE s late; the test sends one SIGTERM INTO
seconds into the loop. An ifm-IP base driver also serialises a master's requests with a lock
of its own (`_masterThreadLocks`), which the close's own requests (the unsubscription of the
device's events) take too; the moment in which the main thread holds it outside the request
is too short for a signal from outside to find, so its rows also have the script send the
signal itself, from the main thread, in the API logger's line that the base driver writes
under that lock before the send, and the handler runs right there. A script that still runs
GONE_WITHIN seconds after the signal has its threads dumped and is killed, and the case fails
with the dump. The scripts of the table run a few at a time; each test checks its own
outcome."""
import contextlib
import json
import signal
import subprocess
import time

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, balluff_fake, exit_of,
                                 ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace, rest_fake,
                                 script_run, set_values, sim_fake, step, table_outcomes, tmg_ip_fake, tmg_usb_fake,
                                 turck_fake)

WORKERS = 4
LATE = 0.05        # a late master answers this late
READS = (0x10, 0x11, 0x12)  # the main thread's index, then the readers'
GONE_WITHIN = 20.0  # the process is gone this soon after the signal (a busy machine; a hang fails the case)
# The signal comes this long after the loop began (the script's own: at the main thread's first
# request after that).
INTO = (0.1, 0.35, 0.7)

# Each family's device driver, on PORT of the master `m`.
DEVICE = r'''
from support.device_description import DeviceDescription
dev = C.%s(m, PORT, DeviceDescription())
dev.connect()
'''

SIM = r'''
from kestrix.base import _Quellin
from support.device_description import builtin_device
base = _Quellin.SimBaseDriver(options={"eventCheckPeriod": 0})
m = base.getSimMasterDrivers("sim")
m.connect()
dev = builtin_device().createSim(m, 1)
dev.connect({})
PORT = 1
'''

# What a family's reads raise besides DriverException once the close has ended their exchange
# or the base driver is closed (the simulator's master: MasterNotConnectedException).
REFUSED = {"simulator": "Tarvosk.MasterNotConnectedException,"}

MAIN = r'''
import faulthandler, signal
faulthandler.register(signal.SIGUSR1, all_threads=True)  # the test dumps the threads of a script that hangs
READS = %(reads)r  # the main thread's index, then the readers'
OWN = {index: repr(m.read(PORT, index)) for index in READS}  # each thread's own value, read alone
if len(set(OWN.values())) < len(OWN):
    raise SystemExit("the threads' indexes are answered alike: %%r" %% OWN)
EXPECTED = (Tarvosk.DriverException, %(refused)s)  # a refusal of the closed base driver, or a cut reply
SIGNAL_AT = []  # when the main thread signals itself (the rows whose signal the script sends)

def on_term(*args):
    say("HANDLER", "in the request lock's hold" if IN_HOLD else "elsewhere")
    try:
        base.close()
    except BaseException as e:
        say("CLOSE FAILED", "%%s: %%s" %% (type(e).__name__, e))
        raise
    say("CLOSED")
    sys.exit(0)

foreign = {}  # thread -> what it met that is neither its own value nor a refusal

def tell(who, what):
    # Said at once (the thread may not outlive the exit), the first few of each thread.
    foreign[who] = foreign.get(who, 0) + 1
    if foreign[who] <= 3:
        say("FOREIGN", "%%s %%s" %% (who, what))

def read_own(who, index):
    # One read: its own value or a refusal; anything else (another thread's value, an
    # exception of another kind) is told.
    try:
        got = repr(m.read(PORT, index))
    except EXPECTED:
        return False
    except Exception as e:
        tell(who, "%%s: %%s" %% (type(e).__name__, e))
        return False
    if got != OWN[index]:
        tell(who, "read %%s at index %%#x, not its own %%s" %% (got, index, OWN[index]))
    return True

def reads(index):
    while True:
        if not read_own("reader %%#x" %% index, index):
            time.sleep(0.005)

IN_HOLD = False
%(hook)s
signal.signal(signal.SIGTERM, on_term)
ready()
for index in READS[1:]:
    threading.Thread(target=reads, args=(index,), name="reader %%#x" %% index, daemon=True).start()
if %(into)r is not None:
    SIGNAL_AT.append(time.monotonic() + %(into)r)
say("LOOPING")
while True:
    read_own("main", READS[0])
'''

# The rows whose signal the script sends itself: from the main thread, while it holds the
# master's request lock in its base driver outside the request (the API logger's line of the
# request, which its base driver writes under that lock before the send), once the loop has
# run SIGNAL_AT. The handler runs there, at the next step of Python code.
IN_REQUEST_LOCK = r'''
import types

def sending(logger, text, *args):
    global IN_HOLD
    if (not SIGNAL_AT or time.monotonic() < SIGNAL_AT[0] or threading.current_thread() is not threading.main_thread()
            or ": send " not in str(text) or not base._masterThreadLocks[m.address].locked()):
        return
    del SIGNAL_AT[:]
    say("SIGNALLING")
    IN_HOLD = True
    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
    for _ in range(3):  # steps of Python code: the handler runs at the first
        pass
    IN_HOLD = False
    say("NOT HANDLED")

Tarvosk.CommonDriverManager.iodd._logger.debugSendRecv = types.MethodType(sending,
                                                                         Tarvosk.CommonDriverManager.iodd._logger)
'''


class Family:
    def __init__(self, fake, script, netns=False, env=SHORT_WAY):
        self.fake, self.script, self.netns, self.env = fake, script, netns, env


def answering(name, fake):
    """`fake` whose master answers the readers' indexes on port 0 (the REST and IQ2 masters
    answer them already)."""
    @contextlib.contextmanager
    def made(late, n):
        with fake(late, n) as made:
            set_values(name, made.peer, {index: b"index %#x" % index for index in READS})
            yield made
    return made


def vendor(fake, name, device, netns=False, env=SHORT_WAY):
    return Family(answering(name, fake), master(name, 0) + DEVICE % device, netns, env)


FAMILIES = {
    "rest, short way": vendor(lambda late, n: rest_fake(late, "127.0.21.%d" % n), "rest", "RestIp"),
    "rest, urllib3's path": vendor(lambda late, n: rest_fake(late, "127.0.21.%d" % n), "rest", "RestIp",
                                   env=URLLIB3_WAY),
    "tmg-ip": vendor(lambda late, n: tmg_ip_fake(late), "tmg-ip", "TmgIp", netns=True),
    "balluff": vendor(lambda late, n: balluff_fake(late), "balluff", "TmgIp", netns=True),
    "tmg-usb": vendor(lambda late, n: tmg_usb_fake(late), "tmg-usb", "TmgUsbSerial"),
    "ifm-ip, short way": vendor(lambda late, n: ifm_ip_fake(late), "ifm-ip", "IfmIp", netns=True),
    "ifm-ip, urllib3's path": vendor(lambda late, n: ifm_ip_fake(late), "ifm-ip", "IfmIp", netns=True,
                                     env=URLLIB3_WAY),
    "ifm-usb": vendor(lambda late, n: ifm_usb_fake(late), "ifm-usb", "IfmUsbSerial"),
    "turck": vendor(lambda late, n: turck_fake(late), "turck", "TurckIp", netns=True),
    "iq2-ip": vendor(lambda late, n: iq2_ip_fake(late), "iq2-ip", "Iq2Ip"),
    "iq2-usb": vendor(lambda late, n: iq2_usb_fake(late), "iq2-usb", "Iq2UsbSerial"),
    "simulator": Family(lambda late, n: sim_fake(late), SIM),
}


def run_case(case):
    name, late, into, own, n = case
    family = FAMILIES[name]
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fake = stack.enter_context(family.fake(late, n))
        script = PRELUDE + OUTCOME + family.script + MAIN % {
            "reads": READS, "refused": REFUSED.get(name, ""), "hook": IN_REQUEST_LOCK if own else "",
            "into": into if own else None}
        run = stack.enter_context(script_run(script, fake.args, family.env))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        if late:
            fake.slow(info)
        run.tell()
        run.expect("LOOPING", SETUP_LIMIT)
        if own:
            step(run, "SIGNALLING", SETUP_LIMIT, "the main thread never sent a request after %s s" % into)
        else:
            time.sleep(into)
            run.proc.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        try:
            run.proc.wait(max(0.0, signalled + GONE_WITHIN - time.monotonic()))
            return exit_of(run, signalled)
        except subprocess.TimeoutExpired:
            pass
        with contextlib.suppress(OSError):
            run.proc.send_signal(signal.SIGUSR1)  # faulthandler's dump of every thread
        time.sleep(1.0)
        run.proc.kill()
        run.reader.join(10)
        pytest.fail("the script still ran %s s after the signal; output:\n%s\nits threads and error output:\n%s"
                    % (GONE_WITHIN, "\n".join(run.seen), run.errors()), pytrace=False)


# The families whose base driver serialises a master's requests with a lock of its own, held
# around the request and taken by the close's requests too: rows whose signal the script sends
# while the main thread holds it before its send.
REQUEST_LOCK = ("ifm-ip, short way", "ifm-ip, urllib3's path")

CASES = {}
for _name in FAMILIES:
    for _late in (0, LATE):
        for _into in INTO:
            CASES["%s; %s s late; SIGTERM at %.2f s" % (_name, _late, _into)] = (_name, _late, _into, False,
                                                                              len(CASES) + 1)
            if _name in REQUEST_LOCK:
                CASES["%s; %s s late; SIGTERM after %.2f s, holding the request lock before the send" % (
                    _name, _late, _into)] = (_name, _late, _into, True, len(CASES) + 1)

outcomes = table_outcomes(CASES, run=run_case, workers=WORKERS)


@pytest.mark.timeout(1200)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_handlers_close_beside_readers_closes_and_the_script_exits(outcomes, name):
    ended = outcomes[name].result()
    text = "output:\n%s\nstderr:\n%s" % ("\n".join(ended.seen), ended.errors)
    assert not [line for line in ended.seen if line.startswith("CLOSE FAILED")], text
    assert "CLOSED" in ended.seen, text
    assert ended.code == 0 and not ended.fatal(), text
    # Every read of every thread gave its own value or the family's refusal.
    assert not [line for line in ended.seen if line.startswith("FOREIGN")], text
    if CASES[name][3]:  # the handler ran where the script sent the signal
        assert "HANDLER in the request lock's hold" in ended.seen, text

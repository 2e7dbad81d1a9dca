"""A SIGTERM handler's close beside other threads' exchanges that end while the close is
busy ending them.

The arrangement: a thread of the script's own (reader A) is inside `m.read(PORT, 0x11)` of a
master that answers LATE_A s late, the main thread's `m.read(PORT, 0x10)` waits in line
behind it, and SIGTERM comes INTO s later; the handler calls `base.close()` and returns. In a
second set of rows a reader B of a second master of the same base driver is inside its read
too (begun before A's), its master answering LATE_B s late: its reply comes while the close
is at work. A handler's close waits a moment for the other threads' exchanges, then ends
their connections; ending one runs Python code (a line's cancel is pySerial's, a socket's
descriptor is asked of the socket), in which another thread may go on, its exchange end and
the record of that exchange, on its stack, go. The close must never touch such a record
again.

The window is made wide and certain by a stand-in for the connections (their class swapped
for a subclass in the script): the close's first Python call on a reader's connection ends
that connection itself (a line's cancel; a socket's shutdown, as the close does next) and
then waits until every reader's read has returned and its thread has been joined, so that
every other thread's exchange record is gone while the close is still inside that call. The
readers run on threads with stacks so large that the C library gives each back to the system
as its thread is joined (its stack is unmapped): a close that touched such a record afterwards
reads memory that is no longer there, and the process dies at once (built with
AddressSanitizer, scripts/sanitize.sh --modules, that is reported as such).

Each row checks that the close returns, that the main thread's waiting read and reader A's
read fail with DriverException (B gets its own value or DriverException), and that the
process ends with 0 and no fatal error. A busy machine may keep the close from its work
until B's reply has come (then B's exchange was over before the close looked, and the row
missed its moment): such a run runs again, TRIES times in all."""
import contextlib
import json
import time
import warnings

import pytest

from support.exit_script import (OUTCOME, PRELUDE, SETUP_LIMIT, SHORT_WAY, URLLIB3_WAY, answering, balluff_fake,
                                 exit_of, ifm_ip_fake, ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, namespace,
                                 rest_fake, script_run, step, table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake,
                                 two_masters)

# Its time bounds (fractions of a second around a late reply or a signal) need a machine
# that is not full of other tests: it runs in the serial pass of scripts/test.sh.
pytestmark = pytest.mark.serial

LATE_A = 10.0      # A's master answers this late (the close never waits for it)
LATE_B = 3.0       # B's master answers this late: after the close has looked, while it ends A's exchange
PAUSE = 0.2        # between B's read, A's and the main thread's (each is inside by then)
INTO = 0.5         # the signal comes this long after the main thread's read began
JOIN_WITHIN = 8.0  # the stand-in waits this long for the readers
ENDS_WITHIN = 30.0  # the script has come to its end this soon after it was told to go
WORKERS = 4
TRIES = 3
STACK = 256 << 20  # a reader's stack: beyond what the C library keeps for later threads

# The readers' and the main thread's indexes (answering() gives each a value of its own).
INDEXES = {"main": 0x10, "A": 0x11, "B": 0x12}

# The stand-in. It acts once, on the main thread, during the handler's close: on the first
# Python call that the close makes on a reader's connection.
STAND_IN = r'''
import signal, socket
import urllib3
CLOSING = False
readers = {}     # who -> thread
returned = set()  # the readers whose read has returned
JOIN_WITHIN = %(join)r

class Meanwhile:
    came = False

def meanwhile(end):
    """The close's first call on a reader's connection: `end` (the connection's own ending,
    done at once), then a wait until every reader's read has returned and its thread is gone."""
    if not CLOSING or Meanwhile.came or threading.current_thread() is not threading.main_thread():
        return False
    Meanwhile.came = True
    inFlight = sorted(who for who in readers if who not in returned)
    end()
    until = time.monotonic() + JOIN_WITHIN
    for thread in readers.values():
        thread.join(max(0.0, until - time.monotonic()))
    say("MEANWHILE", json.dumps({"inFlight": inFlight,
                                 "running": sorted(w for w, t in readers.items() if t.is_alive())}))
    return True

def end_socket(sock):
    """What the close does to a socket: a descriptor on which every call fails in its place,
    and the old connection shut down (its waiter wakes)."""
    fd = socket.socket.fileno(sock)
    if fd < 0:
        return
    old = socket.socket(fileno=os.dup(fd))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as dead:
        os.dup2(dead.fileno(), fd)
    try:
        old.shutdown(socket.SHUT_RDWR)
    except OSError:  # an unconnected UDP socket: shut down all the same
        pass
    old.close()

def stand_in(obj):
    """Swaps the class of a connection (a pySerial line or a socket) for the stand-in's."""
    cls = type(obj)
    if hasattr(obj, "cancel_read"):
        def cancel_read(self):
            if not meanwhile(lambda: cls.cancel_read(self)):
                cls.cancel_read(self)
        obj.__class__ = type("StandInLine", (cls,), {"cancel_read": cancel_read})
    else:
        def fileno(self):
            meanwhile(lambda: end_socket(self))
            return cls.fileno(self)
        obj.__class__ = type("StandInSocket", (cls,), {"__slots__": (), "fileno": fileno})

def connections(*owners):
    """The connections of `owners`: a USB master's line, a TCP master's socket, the socket
    of the TMG-IP base driver, the sockets of the kept-alive HTTP connections in the pools of
    an HTTP driver's pool managers."""
    for owner in owners:
        for name in ("handle", "sock", "_udp"):
            if getattr(owner, name, None) is not None:
                yield getattr(owner, name)
        for value in list(vars(owner).values()):
            if isinstance(value, urllib3.PoolManager):
                for pool in list(value.pools._container.values()):
                    for conn in list(pool.pool.queue if pool.pool is not None else ()):
                        if conn is not None and conn.sock is not None:
                            yield conn.sock
''' % {"join": JOIN_WITHIN}

MAIN = r'''
INDEXES, PAUSE, INTO, STACK = %(indexes)r, %(pause)r, %(into)r, %(stack)r
M2 = globals().get("m2")
OWN = {"A": repr(m.read(PORT, INDEXES["A"]))}
if M2 is not None:
    OWN["B"] = repr(M2.read(PORT, INDEXES["B"]))
say("REPORT", json.dumps(["own", OWN]))
for connection in list(connections(*[owner for owner in (base, m, M2) if owner is not None])):
    stand_in(connection)
ready()  # the test makes the masters late

def reading(who, M):
    report(who, M.read, PORT, INDEXES[who])
    returned.add(who)

def on_term(*args):
    global CLOSING
    CLOSING = True
    began = time.monotonic()
    try:
        base.close()
    except BaseException as e:
        say("CLOSE FAILED", "%%s: %%s" %% (type(e).__name__, e))
        raise
    say("REPORT", json.dumps(["close", round(time.monotonic() - began, 2)]))

def signal_main():
    time.sleep(INTO)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)

signal.signal(signal.SIGTERM, on_term)
if M2 is not None:
    readers["B"] = threading.Thread(target=reading, args=("B", M2), name="reader B")
readers["A"] = threading.Thread(target=reading, args=("A", m), name="reader A")
threading.stack_size(STACK)  # for the threads started from here on
for who in sorted(readers, reverse=True):  # B first: A's exchange is the later one
    readers[who].start()
    time.sleep(PAUSE)
threading.stack_size(0)
threading.Thread(target=signal_main, name="signal", daemon=True).start()
report("main", m.read, PORT, INDEXES["main"])
for thread in readers.values():
    thread.join()
say("END")
'''


class Family:
    """`fake(late, n)` a fake master answering `late` s late (n: the row's number, for an
    address of its own), `second(late, n)` the second master's fake (None: the rows of one
    reader only), in a network namespace or not, and the family's name for its values."""

    def __init__(self, name, fake, second=None, netns=False):
        self.name, self.fake, self.second, self.netns = name, fake, second, netns


FAMILIES = {
    "rest": Family("rest", lambda late, n: rest_fake(late, "127.0.21.%d" % (150 + 2 * n)),
                   lambda late, n: rest_fake(late, "127.0.21.%d" % (151 + 2 * n))),
    # The TMG-IP base driver makes one exchange at a time, whatever the master: no second
    # master's exchange is in flight beside A's (the rows of one reader only).
    "tmg-ip": Family("tmg-ip", lambda late, n: tmg_ip_fake(late), netns=True),
    "balluff": Family("balluff", lambda late, n: balluff_fake(late), netns=True),
    "tmg-usb": Family("tmg-usb", lambda late, n: tmg_usb_fake(late), lambda late, n: tmg_usb_fake(late)),
    "ifm-ip": Family("ifm-ip", lambda late, n: ifm_ip_fake(late),
                     lambda late, n: ifm_ip_fake(late, host="127.0.30.2"), netns=True),
    "ifm-usb": Family("ifm-usb", lambda late, n: ifm_usb_fake(late), lambda late, n: ifm_usb_fake(late)),
    # Turck's ISDU transfers of one base driver are one at a time too.
    "turck": Family("turck", lambda late, n: turck_fake(late), netns=True),
    "iq2-ip": Family("iq2-ip", lambda late, n: iq2_ip_fake(late), lambda late, n: iq2_ip_fake(late)),
    "iq2-usb": Family("iq2-usb", lambda late, n: iq2_usb_fake(late), lambda late, n: iq2_usb_fake(late)),
}
WAYS = {"rest": (SHORT_WAY, URLLIB3_WAY), "ifm-ip": (SHORT_WAY, URLLIB3_WAY)}


def values_of(family, fake, late, n):
    """`fake(late, n)` of `family`, answering the readers' indexes with values of their own."""
    return answering(family.name, lambda: fake(late, n))()


def script(family, two):
    setup = two_masters(family.name) if two else master(family.name, 0)
    return (PRELUDE + OUTCOME + STAND_IN + setup +
            MAIN % {"indexes": INDEXES, "pause": PAUSE, "into": INTO, "stack": STACK})


def missed(ended):
    """Whether the run missed its moment: a reader's read had returned before the close came
    to the stand-in (the close found its exchange over already)."""
    meanwhile = [line for line in ended.seen if line.startswith("MEANWHILE ")]
    if not meanwhile:
        return False
    inFlight = json.loads(meanwhile[0][len("MEANWHILE "):])["inFlight"]
    return sorted(inFlight) != sorted(who for who in ("A", "B") if who in ended.reports.get("own", {}))


def run_once(family, two, env, n):
    with contextlib.ExitStack() as stack:
        if family.netns:
            stack.enter_context(namespace())
        fakes = [stack.enter_context(values_of(family, family.fake, LATE_A, n))]
        if two:
            fakes.append(stack.enter_context(values_of(family, family.second, LATE_B, n)))
        args = dict(fakes[0].args, second=fakes[1].args) if two else fakes[0].args
        run = stack.enter_context(script_run(script(family, two), args, env))
        info = json.loads(run.expect("READY", SETUP_LIMIT) or "{}")
        for fake in fakes:
            fake.slow(info)
        run.tell()
        try:
            step(run, "END", ENDS_WITHIN, "the script did not come to its end")
        except pytest.fail.Exception as e:
            pytest.fail("%s\noutput:\n%s" % (e, "\n".join(run.seen)), pytrace=False)
        return exit_of(run, time.monotonic())


def run_row(row):
    name, two, env, n = row
    for tries in range(1, TRIES + 1):
        ended = run_once(FAMILIES[name], two, env, n)
        if not missed(ended):
            break
    return ended, tries


CASES = {}
for _name, _family in FAMILIES.items():
    for _two in (False, True) if _family.second else (False,):
        for _env in WAYS.get(_name, (SHORT_WAY,)):
            _way = "" if len(WAYS.get(_name, ())) < 2 else ", urllib3's path" if _env is URLLIB3_WAY else ", short way"
            _what = "readers A and B" if _two else "reader A"
            CASES["%s%s; %s" % (_name, _way, _what)] = (_name, _two, _env, len(CASES) + 1)

outcomes = table_outcomes(CASES, run=run_row, workers=WORKERS)


@pytest.mark.timeout(900)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_a_handlers_close_never_touches_an_exchange_that_ended_meanwhile(outcomes, name):
    ended, tries = outcomes[name].result()
    text = "output:\n%s\nstderr:\n%s" % ("\n".join(ended.seen), ended.errors)
    assert ended.code == 0 and not ended.fatal(), text
    assert not [line for line in ended.seen if line.startswith("CLOSE FAILED")], text
    assert "close" in ended.reports, text
    # The close went into the stand-in with every reader's exchange in flight, and left it
    # with every reader's read returned: the records of those exchanges were gone meanwhile.
    meanwhile = [json.loads(line[len("MEANWHILE "):]) for line in ended.seen if line.startswith("MEANWHILE ")]
    assert meanwhile and meanwhile[0]["running"] == [], text
    if missed(ended):
        pytest.fail("in each of %d runs a reader's read had returned before the close came to it; %s"
                    % (tries, text), pytrace=False)
    if tries > 1:
        warnings.warn("%s: ran %d times, the earlier runs missed their moment" % (name, tries))
    own = ended.reports["own"]
    for who in ("main", "A"):
        assert ended.reports[who].get("driverException"), (who, text)
    if "B" in own:
        got = ended.reports["B"]
        assert got.get("ok") == own["B"] or got.get("driverException"), text

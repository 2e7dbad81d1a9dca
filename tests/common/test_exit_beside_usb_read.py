"""A script ends while its USB master answers late and two threads of the package wait on
the master's one line (a read of the script's own and the event check's or the stream's
tick): the process ends with the script's own exit code within EXIT_LIMIT seconds of the
script's end, and no thread of the package is still in its code when the interpreter
finalises (the process died of SIGSEGV when one was).

Each row is a family crossed with an ending:
- a daemon thread of the script reads in a loop (its exceptions caught) beside the event
  check or a process-data stream, the master 1.5 s late, and the script returns while a
  read waits (an exchange that an earlier one left owing its reply waits for that reply
  first);
- the main thread reads in a loop beside a stream, the master 1.5 s late, and Ctrl-C comes
  while its own request waits for the reply, uncaught (the exit code a KeyboardInterrupt
  gives: killed by SIGINT); in one row once more as the interpreter's exit begins (the
  script's first exit handler says EXITING, and the package's exit stop comes next). The
  script counts the interrupts that reach it (its handler of SIGINT notes each, then raises
  KeyboardInterrupt as the default one does) and its last exit handler, after the stop,
  waits for the row's count (bounded) and tells it: each was delivered while it ran;
- the master turns 10 s late as the stream starts, the event check on, and the script
  returns 0.6 s later.

The scripts of the table run a few at a time (`run_all`); each test checks its own."""
import re
import signal
import time

import pytest

from support.exit_script import (HANDLER_FIRST, PRELUDE, SETUP_LIMIT, exit_of, ifm_usb_fake, iq2_usb_fake, master,
                                 plain_end, script_run, table_outcomes, tmg_usb_fake)

EXIT_LIMIT = 3.0   # the process is gone this soon after the script's end (it ends in about 0.6 s)
LATE_BY = 1.5      # the master's reply comes this long after the request
STALLED = 10.0     # ... or, once the stream has started, this long
TICK_MS = 100      # the stream's period
CHECK = 0.1        # the event check's period, where it is on
KILLED_BY_CTRL_C = -signal.SIGINT
SECOND_WAIT = 2.0  # how long the script's last exit handler waits for the row's interrupts

FAKES = {"ifm-usb": ifm_usb_fake, "iq2-usb": iq2_usb_fake, "tmg-usb": tmg_usb_fake}

STREAM = "m.streamProcessDataStart(PORT, sampleTimeMs=%d)\n" % TICK_MS

# A daemon thread of the script's own reads in a loop once the master is late; the script
# returns while a read waits.
DAEMON_READER = r'''
def reads():
    while True:
        try:
            m.read(PORT, 0x40)
        except Exception:
            pass
ready()
threading.Thread(target=reads, name="reader", daemon=True).start()
'''

# The main thread reads in a loop once the master is late; it says SENT as its request goes
# out (the line's write, wrapped), and Ctrl-C comes while it waits for the reply. Each SIGINT
# that reaches the script is noted before the default handler's KeyboardInterrupt (a note
# only: a write from a handler could meet the main thread's own); the first exit handler,
# run before the package's exit stop, says EXITING; the last one, run after it (registered
# before the package's import, HANDLER_FIRST), waits until SIGINTS (the row's count) have
# come, a later one caught there, and tells how many did.
MAIN_READER = r'''
import signal
sigints = []

def on_sigint(signum, frame):
    sigints.append(time.monotonic())
    signal.default_int_handler(signum, frame)

def after_stop():
    deadline = time.monotonic() + %(wait)r
    try:
        while len(sigints) < SIGINTS and time.monotonic() < deadline:
            time.sleep(0.01)
    except KeyboardInterrupt:
        pass
    say("SIGINTS", len(sigints))

signal.signal(signal.SIGINT, on_sigint)
atexit.register(say, "EXITING")
plain_write = m.handle.write
reading = False

def write(data):
    written = plain_write(data)
    if reading and threading.current_thread() is threading.main_thread():
        say("SENT")
    return written

m.handle.write = write
ready()
reading = True
while True:
    m.read(PORT, 0x40)
''' % {"wait": SECOND_WAIT}

# The master turns late (STALLED) as the stream starts; the event check waits for the line
# meanwhile.
STALL_AT_START = r'''
ready()
''' + STREAM

ENDINGS = {
    # name: (the event check's period, the script's start, middle and end, the master's
    # lateness, the Ctrl-Cs, the exit code)
    "daemon reader, event check": (CHECK, "", DAEMON_READER, plain_end(0.6), LATE_BY, 0, 0),
    "daemon reader, stream": (0, STREAM, DAEMON_READER, plain_end(0.6), LATE_BY, 0, 0),
    "uncaught Ctrl-C, stream": (0, STREAM, MAIN_READER, "", LATE_BY, 1, KILLED_BY_CTRL_C),
    "Ctrl-C twice, stream": (0, STREAM, MAIN_READER, "", LATE_BY, 2, KILLED_BY_CTRL_C),
    "master stalls as the stream starts": (CHECK, "", STALL_AT_START, plain_end(0.6), STALLED, 0, 0),
}


class Row:
    def __init__(self, family, ending):
        check, before, middle, end, self.late, self.sigints, self.code = ENDINGS[ending]
        self.fake = lambda: FAKES[family](self.late)
        counted = "SIGINTS = %d\n" % self.sigints if self.sigints else ""
        self.script = (HANDLER_FIRST if self.sigints else "") + PRELUDE + counted + master(family, check) + before + \
            middle + end


def run_row(row):
    """Runs the row's script to its end; an Ended, timed from the script's end (its END, or
    the first Ctrl-C)."""
    with row.fake() as fake, script_run(row.script, fake.args) as run:
        run.expect("READY", SETUP_LIMIT)
        fake.slow(None)
        run.tell()
        if row.sigints:
            run.expect("SENT", SETUP_LIMIT)
            time.sleep(LATE_BY / 5)  # the read waits for its reply
            ended = time.monotonic()
            run.proc.send_signal(signal.SIGINT)
            if row.sigints > 1:
                # Once more as the exit begins (the script waits for it at its end).
                run.expect("EXITING", EXIT_LIMIT)
                run.proc.send_signal(signal.SIGINT)
        else:
            run.expect("END", SETUP_LIMIT)
            ended = time.monotonic()
        return exit_of(run, ended, EXIT_LIMIT)


ROWS = {"%s; %s" % (family, ending): Row(family, ending) for family in FAKES for ending in ENDINGS}


outcomes = table_outcomes(ROWS, run=run_row, workers=4)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(ROWS))
def test_the_script_ends_with_its_own_code_beside_a_usb_read(outcomes, name):
    ended = outcomes[name].result()
    assert ended.code == ROWS[name].code, "exit code %s after %.1f s; stderr:\n%s" % (ended.code, ended.took,
                                                                                      ended.errors)
    assert not ended.fatal(), ended.errors
    if ROWS[name].sigints:
        # Each Ctrl-C reached the script while it ran. (The word may follow a line that an
        # interrupt cut short: the prelude's exit hook prints its words and its line's end apart.)
        told = re.findall(r"SIGINTS (\d+)", "\n".join(ended.seen))
        assert told == [str(ROWS[name].sigints)], "interrupts that reached the script: %s; stderr:\n%s" % (
            told, ended.errors)

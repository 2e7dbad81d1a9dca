"""A script reads a master from a daemon thread of its own (a common way to poll) and ends
while that thread is still inside the exchange: the interpreter exits cleanly, and soon,
for every family and for the simulator.

The table crosses the families with the way the master answers once the script has
started its reader (never, or 1.5 s late, so that the reply comes while the interpreter
exits) and with the way the script ends (plainly, or with a module-level object whose
finalisation takes about 3 s, during which the late reply comes or the reader wakes).
The master's event check is off, so that the reader is the one inside the exchange (IQ2
over IP streams its process data meanwhile, taking the master's lock in turns with the
reader). The process must exit with code 0, end within EXIT_LIMIT seconds of the
script's last line and print no fatal error. The reader's read may fail (the exit ended
its exchange) or be ended by the interpreter: its traceback, if any, is no failure.

The scripts of the table run at once, a few at a time (`run_all`); each test checks the
outcome of its own."""
import contextlib

import pytest

from support.exit_script import (SHORT_WAY, SILENT, URLLIB3_WAY, Case, Fake, balluff_fake, ifm_ip_fake,
                                 ifm_usb_fake, iq2_ip_fake, iq2_usb_fake, master, plain_end, rest_fake,
                                 table_outcomes, tmg_ip_fake, tmg_usb_fake, turck_fake)

LATE_BY = 1.5   # a late master's reply comes this long after the request
BLOCKED = 3.0   # a silent simulated device blocks each read this long
CHECK = 0       # the master's event-check period: none
SETTLE = 0.3    # the script's last moments after it started its reader

# The reader: a plain daemon thread of the script's own, started once the master is slow.
READER = r'''
ready()
threading.Thread(target=m.read, args=(PORT, 0x10), name="reader", daemon=True).start()
'''

# The simulator has no wire: its device's first step of a read, a check of the device,
# sleeps in C (as a device that takes long to answer).
SIM = "import functools\n" + master("simulator", CHECK) + r'''
m.core._getSimDev(PORT).checkValid = functools.partial(time.sleep, ARGS["blocked"])
'''


@contextlib.contextmanager
def sim_fake(answer):
    yield Fake({"blocked": BLOCKED if answer is SILENT else answer}, lambda info: None)


class Family:
    def __init__(self, fake, script, netns=False, env=None):
        self.fake, self.script, self.netns, self.env = fake, script, netns, env


FAMILIES = {
    "tmg-ip": Family(tmg_ip_fake, master("tmg-ip", CHECK), netns=True),
    "balluff": Family(balluff_fake, master("balluff", CHECK), netns=True),
    "tmg-usb": Family(tmg_usb_fake, master("tmg-usb", CHECK)),
    "rest, short way": Family(lambda answer: rest_fake(answer, "127.0.20.41"), master("rest", CHECK), env=SHORT_WAY),
    "rest, urllib3's path": Family(lambda answer: rest_fake(answer, "127.0.20.42"), master("rest", CHECK),
                                   env=URLLIB3_WAY),
    "ifm-ip, short way": Family(ifm_ip_fake, master("ifm-ip", CHECK), netns=True, env=SHORT_WAY),
    "ifm-ip, urllib3's path": Family(ifm_ip_fake, master("ifm-ip", CHECK), netns=True, env=URLLIB3_WAY),
    "ifm-usb": Family(ifm_usb_fake, master("ifm-usb", CHECK)),
    "turck": Family(turck_fake, master("turck", CHECK), netns=True),
    "iq2-ip": Family(iq2_ip_fake, master("iq2-ip", CHECK) + "m.streamProcessDataStart(0, sampleTimeMs=50)\n"),
    "iq2-usb": Family(iq2_usb_fake, master("iq2-usb", CHECK)),
    "simulator": Family(sim_fake, SIM),
}

ANSWERS = {"silent master": SILENT, "master %s s late" % LATE_BY: LATE_BY}
ENDS = {"plain end": False, "slow finaliser": True}


def case(family, answer, finaliser):
    return Case(lambda: family.fake(answer), family.script + READER, end=plain_end(SETTLE), finaliser=finaliser,
                env=family.env, netns=family.netns)


CASES = {"%s; %s; %s" % (name, how, end): case(family, answer, finaliser)
         for name, family in FAMILIES.items() for how, answer in ANSWERS.items() for end, finaliser in ENDS.items()}


outcomes = table_outcomes(CASES)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_exit_while_a_daemon_thread_of_the_script_reads(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()

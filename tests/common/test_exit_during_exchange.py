"""The interpreter exits cleanly, and soon, while threads of the package are inside an
exchange with a master that has stopped answering: a process-data stream, an event check,
a RepeatTimer reading data, a listener taking a connection.

Each case runs a script in a subprocess against a fake master served by the test process
(so the fake's threads are not the script's): the script connects and starts its
background work, the fake then goes slow or silent, the script ends (plainly, by Ctrl-C,
or with a module-level object whose finalisation takes a while). The process must exit
with code 0, print no fatal error, and end within EXIT_LIMIT seconds of the script's last
line, well before the drivers' time-outs and the fakes' late replies. The scripts of the
table run at once, a few at a time (`run_all`); each test checks the outcome of its own."""
import pytest

from support.exit_script import (CTRL_C_END, IFM_IP_LISTENER, LATE, REST_TIMER, SHORT_WAY, SILENT, TIMER_READER,
                                 URLLIB3_WAY, Case, ifm_ip_fake, ifm_usb_fake, iq2_usb_fake, master, rest_fake,
                                 table_outcomes, tmg_ip_fake, turck_fake)

REST_STREAM = master("rest", 0.1) + r'''
m.streamProcessDataStart(0, sampleTimeMs=50, timedSampling=True)
ready()
'''

IFM_USB_STREAM = master("ifm-usb", 0) + r"""
m.streamProcessDataStart(0, sampleTimeMs=20)
ready()
"""

IQ2_USB_EVENTS = master("iq2-usb", 0.25) + r"""
ready()
"""

TMG_IP_EVENTS = master("tmg-ip", 0.5) + r"""
ready()
"""

TMG_IP_TIMER = master("tmg-ip", 0) + r"""
dev = C.TmgIp(m, 1, None)
dev.connect()
""" + TIMER_READER % "dev.read(0x10, simAccessRightsCheck=False)"

TURCK_STREAM = master("turck", 0) + r"""
m.streamProcessDataStart(0, sampleTimeMs=20, timedSampling=True)
ready()
"""

CASES = {
    # ---- REST ----
    "rest stream and events, plain end, short way": Case(lambda: rest_fake(LATE), REST_STREAM, env=SHORT_WAY),
    "rest stream and events, plain end, urllib3 way": Case(lambda: rest_fake(LATE), REST_STREAM, env=URLLIB3_WAY),
    "rest stream and events, Ctrl-C, short way": Case(lambda: rest_fake(LATE), REST_STREAM, end=CTRL_C_END,
                                                      env=SHORT_WAY),
    "rest stream and events, Ctrl-C, urllib3 way": Case(lambda: rest_fake(LATE), REST_STREAM, end=CTRL_C_END,
                                                        env=URLLIB3_WAY),
    "rest timer reading, slow finaliser, short way": Case(lambda: rest_fake(3.0), REST_TIMER, finaliser=True,
                                                         env=SHORT_WAY),
    "rest timer reading, slow finaliser, urllib3 way": Case(lambda: rest_fake(3.0), REST_TIMER, finaliser=True,
                                                           env=URLLIB3_WAY),
    # ---- ifm ----
    "ifm-usb stream, plain end": Case(lambda: ifm_usb_fake(SILENT), IFM_USB_STREAM),
    "ifm-usb stream, Ctrl-C": Case(lambda: ifm_usb_fake(SILENT), IFM_USB_STREAM, end=CTRL_C_END),
    "ifm-ip event listener, connection during a slow finaliser": Case(
        lambda: ifm_ip_fake(post_in_finaliser=True), IFM_IP_LISTENER, finaliser=True, netns=True),
    # ---- IQ2 ----
    "iq2-usb events, slow finaliser": Case(lambda: iq2_usb_fake(LATE), IQ2_USB_EVENTS, finaliser=True),
    # ---- TMG-IP ----
    "tmg-ip events, slow finaliser": Case(lambda: tmg_ip_fake(SILENT), TMG_IP_EVENTS, finaliser=True, netns=True),
    "tmg-ip timer reading ISDU, slow finaliser": Case(lambda: tmg_ip_fake(SILENT), TMG_IP_TIMER, finaliser=True,
                                                      netns=True),
    # ---- Turck ----
    "turck stream, slow finaliser": Case(lambda: turck_fake(SILENT), TURCK_STREAM, finaliser=True, netns=True),
}


outcomes = table_outcomes(CASES)


@pytest.mark.timeout(600)  # the first test waits for the whole table
@pytest.mark.parametrize("name", list(CASES))
def test_exit_while_a_master_is_slow(outcomes, name):
    ended = outcomes[name].result()
    ended.check_clean()
    # the exchanges were ended, not waited out: no thread of the package is left when the
    # interpreter begins to finalise
    assert ended.left == [[]], "threads left at finalisation: %s; stderr:\n%s" % (ended.left, ended.errors)

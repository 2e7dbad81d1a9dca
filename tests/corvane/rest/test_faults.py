"""Fault table of the REST family against its fake master: a parameter read of a connected
master while the master is silent, drips, resets, splits, truncates, sends too much or a
corrupt byte, answers late or unasked, floods or drops the connection. Each gives the
right value or the transport's error within the configured time-out (times the client's
attempts) plus a margin; the next read gets the right value; no descriptor is left."""
import logging
import re
import time

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk

from peers.http_wire import SHORT_WAY
from support.descriptors import no_fd_left  # noqa: F401  (fixture)

from .test_master_driver import cleanup, opts, setup_fake

TIMEOUT = 0.4
# A busy machine's delay. A wait for the late reply (3 s) or for the whole drip would end the
# read without an error.
MARGIN = 1.5
ATTEMPTS = 4  # the client's default policy: the request and three retries


@pytest.fixture
def master(no_fd_left, base, fake, monkeypatch):
    # the client's retry lines would hold the timed-out connections until the test's end
    monkeypatch.setattr(logging.getLogger("urllib3.connectionpool"), "disabled", True)
    setup_fake(fake)
    m = base.getMaster(fake.target, opts(), connect=True)
    base._httpTimeout = TIMEOUT
    base._maxReplySize = 4096
    yield m
    cleanup(m)
    base._http.clear()


STALE = b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{"value":[66]}'

TABLE = [
    pytest.param([None], b"I16", 1, id="ok"),
    pytest.param([("delay", 3.0)] * ATTEMPTS, urllib3.exceptions.MaxRetryError, ATTEMPTS, id="silence"),
    pytest.param([("drip", 0.03)] * ATTEMPTS, urllib3.exceptions.MaxRetryError, ATTEMPTS, id="drip"),
    pytest.param(["reset"], b"I16", 2, id="reset, then the retry"),
    pytest.param(["reset"] * ATTEMPTS, urllib3.exceptions.MaxRetryError, ATTEMPTS, id="reset on every attempt"),
    pytest.param([("split", 4, 0.1)], b"I16", 1, id="split"),
    pytest.param([("truncate", 4)], urllib3.exceptions.ProtocolError, 1, id="truncation"),
    pytest.param(["corrupt"], UnicodeDecodeError, 1, id="corrupt byte"),
    pytest.param([("delay", 1.0)], b"I16", 2, id="stale reply, then the retry"),
    pytest.param([("extra", STALE)], b"I16", 1, id="unasked reply"),
    pytest.param([("extra", STALE * 5000)], b"I16", 1, id="flood"),
    pytest.param(["close"], b"I16", 2, id="disconnect during the call, then the retry"),
]


@pytest.mark.parametrize("faults, result, attempts", TABLE)
def test_parameter_read(master, fake, faults, result, attempts):
    fake.peer.script(*faults)
    t0 = time.monotonic()
    if isinstance(result, bytes):
        assert master.read(0, 16) == result
    else:
        with pytest.raises(result):
            master.read(0, 16)
    assert time.monotonic() - t0 < attempts * TIMEOUT + MARGIN
    for _ in range(2):
        assert master.read(0, 16) == b"I16"


@pytest.mark.parametrize("reply, error", [
    (b"{" + b" " * 5000 + b"}", "larger than the limit of 4096 bytes"),
    (b'{"value": [1, 2', "Invalid JSON data"),
    (b"<html>proxy</html>", "Invalid JSON data"),
])
def test_unusable_replies_are_refused(master, fake, reply, error):
    master.read(0, 16)
    path = fake.requests()[-1].path
    fake.inject(path, 200, reply)
    with pytest.raises(Tarvosk.DriverException, match=error):
        master.read(0, 16)
    assert master.read(0, 16) == b"I16"


CUT_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: applic"


@pytest.mark.parametrize("raw", [
    pytest.param(CUT_HEAD, id="cut off inside the head"),
    pytest.param(b"HTTP/1.1 200 OK\r\n\r\n", id="no body up to the end"),
    pytest.param(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", id="empty body"),
])
def test_a_reply_without_a_body_gives_no_value(master, fake, raw):
    master.read(0, 16)  # the connection is kept alive: the next read may take the short way
    fake.peer.script(("raw", raw))
    if raw == CUT_HEAD and SHORT_WAY:
        error, text = Tarvosk.DriverException, "Reply from %s cut off inside its header block" % fake.target
    else:  # urllib3 takes the end of the connection for the end of the head: a 200 without a body
        error, text = Tarvosk.RequestException, "Request failed for %s: Invalid JSON data" % fake.target
    with pytest.raises(error, match="^%s$" % re.escape(text)):
        master.read(0, 16)
    assert master.read(0, 16) == b"I16"

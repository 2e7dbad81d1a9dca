"""The two ways of reading an HTTP reply must not drift apart: every reply below, written by
hand or made from those by seeded random mutation, is sent after a kept-alive request and
read through the driver's short way and through a plain urllib3 pool; both give the same
status and body, or both fail. The one difference by design: a reply whose head ends with
the connection, before its blank line, is a failed request on the short way, while
http.client takes the end of the connection for the end of the head."""
import random
import re

import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, SHORT_WAY, RawHttpPeer, reply
from support.transport import FakeHttpDriver

pytestmark = pytest.mark.usefixtures("loopback_only")

HOST = "127.0.1.81"
TIMEOUT = 1.0

HAND = [
    reply(body=b'{"v": 2}'),
    reply(body=b""),
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\n{\"v\"\r\n5\r\n: 22}\r\n0\r\nTrailer: x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x4\r\nabcd\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 4 \r\nabcd\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcdXY3\r\nefg\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok!",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\no",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok!",
    b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: :3\r\n\r\n{\"vale\": 1}",
    b"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nto the end",
    b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nto the end",
    b"HTTP/1.1 200 OK\r\nContent-Length: 1_0\r\n\r\n0123456789",
    b"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nto the end",
    b"HTTP/1.1 200 OK\r\nContent-Length:  3 \r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nshort",
    b"HTTP/1.1 100 Continue\r\n\r\n" + reply(body=b"after"),
    b"HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + reply(body=b"twice"),
    b"HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + reply(body=b"hint"),
    b"HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\nbody",
    b"HTTP/1.1 304 Not Modified\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nX-F: a \r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\x00\r\n\r\nok!",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n \r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\x00\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\n Folded-first: x\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\n: no name\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nFrom someone\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
    b"HTTP/1.1 200 OK\r\nContent-Length: 12\r3Content-Length: 3\r\n\r\n{\"value\": ",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\rFFFFFFFFFFF\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\rent-Length: 12\r\n\r\n{\"value\": 1}",
    b"HTTP/1.1 200 OK\r\nX: a\r\rContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\nX: a\r \tb\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\rContent-Length: 2\r\n\r\nok",
    b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.0 200 OK\r\n\r\nto the end",
    b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end",
    b"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1  200  Spaced  Reason \r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 abc OK\r\n\r\n",
    b"HTTP/3 200 OK\r\n\r\n",
    b"ICY 200 OK\r\n\r\n",
    b"",
    b"HTTP/1.1 200 OK\r\nContent-Type: applic",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
    b"HTTP/1.1 200 OK",
]


def mutations(seed, count):
    """`count` replies made from the hand-written ones by a few random edits each."""
    rng = random.Random(seed)
    pieces = [b"\r", b"\n", b"\r\n", b" ", b"\t", b":", b"0", b"f", b";", b",", b"-", b"x", b"\r\n\r\n",
              b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n", b"\x00", b"\xff"]
    made = []
    while len(made) < count:
        raw = bytearray(rng.choice(HAND) or OK)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(raw) + 1)
            kind = rng.choices(range(5), weights=(7, 5, 5, 1, 2))[0]
            if kind == 0:  # insert
                raw[at:at] = rng.choice(pieces)
            elif kind == 1:  # delete a few bytes
                del raw[at:at + rng.randint(1, 4)]
            elif kind == 2 and raw:  # replace one byte
                raw[min(at, len(raw) - 1)] = rng.choice(b"\r\n :0x9aF\t")
            elif kind == 3:  # cut off
                del raw[at:]
            else:  # repeat a line
                start = raw.rfind(b"\n", 0, at) + 1
                end = raw.find(b"\n", at)
                if end > 0:
                    raw[end + 1:end + 1] = raw[start:end + 1]
        made.append(bytes(raw))
    return made


REPLIES = [pytest.param(r, id="hand %d" % i) for i, r in enumerate(HAND)]


def head_cut_off(raw):
    """True when the connection ends inside the head of the (final) reply, as http.client
    splits it into lines."""
    lines = raw.split(b"\n")
    lines = [line + b"\n" for line in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    i = 0
    while True:
        if i >= len(lines):
            return False  # no (further) reply at all
        status = lines[i]
        if not status.endswith(b"\n"):
            return True
        parts = status.split(None, 2)
        i += 1
        while True:
            if i >= len(lines) or not lines[i].endswith(b"\n"):
                return True
            i += 1
            if lines[i - 1] in (b"\r\n", b"\n"):
                break
        if len(parts) < 2 or parts[1] != b"100":
            return False


def outcome(call):
    try:
        r = call()
        return "reply", r.status, r.data
    except Tarvosk.DriverException as e:
        return "failed", str(e)
    except (urllib3.exceptions.HTTPError, OSError, ValueError) as e:
        return "failed", type(e).__name__


@pytest.fixture
def ways(api):
    """The driver (the short way, unless it is switched off) and a driver whose pool
    manager the short way does not take (urllib3 all along)."""
    class UrllibOnly(urllib3.PoolManager):
        pass
    short, plain = FakeHttpDriver({"interfaces": "127.0.0.1"}), FakeHttpDriver({"interfaces": "127.0.0.1"})
    plain._http.__class__ = UrllibOnly
    yield short, plain
    short.close()
    plain.close()


def compare(ways, replies):
    def answer(request, index):
        path = request.split(b" ")[1].decode()
        if path.startswith("/r/"):
            return [replies[int(path[3:])], "close"]
        return OK
    differ = []
    with RawHttpPeer(HOST, answer) as peer:
        for i, raw in enumerate(replies):
            got = []
            for d in ways:
                assert d.getHttp(peer.netloc + "/ok", None, TIMEOUT).data == b'{"v": 1}'  # kept alive
                got.append(outcome(lambda: d.getHttp(peer.netloc + "/r/%d" % i, None, TIMEOUT)))
            short, plain = got
            if short[0] == plain[0] == "failed":
                continue
            if SHORT_WAY and short == ("failed", "Reply from %s cut off inside its header block" % peer.netloc):
                if head_cut_off(raw):
                    continue
            if short != plain:
                differ.append((raw, short, plain))
    return differ


@pytest.mark.parametrize("raw", REPLIES)
def test_a_hand_written_reply_reads_the_same_both_ways(ways, raw):
    assert compare(ways, [raw]) == []


def test_random_replies_read_the_same_both_ways(ways):
    assert compare(ways, mutations(32, 400)) == []


@pytest.mark.skipif(not SHORT_WAY, reason="only the short way sees where the head of a reply ends")
@pytest.mark.parametrize("raw", [b"HTTP/1.1 200 OK\r\nContent-Type: applic", b"HTTP/1.1 200 OK\r\nX: 1\r\n",
                                 b"HTTP/1.1 200 OK", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"])
def test_a_reply_cut_off_inside_its_head_is_a_failed_request(ways, raw):
    short = ways[0]
    with RawHttpPeer(HOST, lambda request, index: [raw, "close"] if request.startswith(b"GET /r ") else OK) as peer:
        short.getHttp(peer.netloc + "/ok", None)
        with pytest.raises(Tarvosk.DriverException,
                           match="^Reply from %s cut off inside its header block$" % re.escape(peer.netloc)):
            short.getHttp(peer.netloc + "/r", None)
        assert len(peer.requests) == 2  # not sent again
        assert short.getHttp(peer.netloc + "/ok", None).data == b'{"v": 1}'


@pytest.mark.parametrize("lengths, body, shown", [
    (b"Content-Length: 12\r\nContent-Length: :3", b'{"vale": 1}', "12, :3"),
    (b"Content-Length: x", b"to the end", "x"),
    (b"Content-Length: +2", b"ok", "+2"),
    (b"Content-Length: -1", b"ok", "-1"),
    (b"Content-Length: 1_0", b"0123456789", "1_0"),
    (b"Content-Length: ", b"ok", ""),
    (b"Content-Length: 2\r\nContent-Length: 3", b"ok!", "2, 3"),
    (b"Content-Length: 2, 3", b"ok!", "2, 3"),
    (b"Content-Length: \x002, 3\x00", b"ok!", "2, 3"),
    (b"Content-Length: 2\r\n\tx", b"ok!", "2 x"),
    (b"Content-Length: 12, 12", b'{"value": 1}', None),
    (b"Content-Length: 2\r\ncontent-length: 02", b"ok", None),
    (b"Content-Length:  3 ", b"abc", None),
])
def test_a_reply_with_an_invalid_content_length_is_a_failed_request(ways, lengths, body, shown):
    """Content-Length values that are not all numbers, or differ, leave the body's end
    unknown: the request fails on both ways, naming the master. Equal values are one length."""
    raw = b"HTTP/1.1 200 OK\r\n" + lengths + b"\r\n\r\n" + body
    with RawHttpPeer(HOST, lambda request, index: [raw, "close"] if request.startswith(b"GET /r ") else OK) as peer:
        for d in ways:
            assert d.getHttp(peer.netloc + "/ok", None, TIMEOUT).data == b'{"v": 1}'  # kept alive
            if shown is None:
                assert d.getHttp(peer.netloc + "/r", None, TIMEOUT).data == body
                continue
            with pytest.raises(Tarvosk.DriverException, match="^Reply from %s has an invalid Content-Length: %s$"
                               % (re.escape(peer.netloc), re.escape(shown))):
                d.getHttp(peer.netloc + "/r", None, TIMEOUT)
            assert d.getHttp(peer.netloc + "/ok", None, TIMEOUT).data == b'{"v": 1}'

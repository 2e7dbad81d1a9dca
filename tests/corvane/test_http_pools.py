"""The HTTP families keep one kept-alive connection per master however many masters they
serve: a poll of every master opens no new connection once each has one."""
import contextlib

import pytest

import kestrix.base._Corvane as C
from peers import loopback_only  # noqa: F401  (fixture)
from peers.http_wire import OK, RawHttpPeer

MASTERS = 14  # more than urllib3's default number of pools per manager


def rest():
    return C.RestIpBaseDriver(options={"interfaces": "127.0.0.1"})


def ifm():
    return C.IfmIpBaseDriver(None, {"timeout": 2})


def ifm_new_time_out():
    base = C.IfmIpBaseDriver(None, {})
    base.refreshOptions({"timeout": 3})  # a new pool manager for the new time-out
    return base


@pytest.fixture
def masters(loopback_only):  # noqa: F811
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(RawHttpPeer("127.0.3.%d" % (10 + i), lambda request, index: OK))
               for i in range(MASTERS)]


@pytest.mark.parametrize("make", [rest, ifm, ifm_new_time_out])
def test_a_second_poll_of_many_masters_opens_no_connection(api, masters, make):
    base = make()
    try:
        for _ in range(2):
            for peer in masters:
                assert base.getHttp(peer.netloc + "/poll", None).data == b'{"v": 1}'
        assert [peer.connections for peer in masters] == [1] * MASTERS
        assert [len(peer.requests) for peer in masters] == [2] * MASTERS
    finally:
        base.close()

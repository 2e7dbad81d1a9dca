"""The fake peers themselves: each fault does what the kit promises, and the guard refuses
traffic outside the loopback range."""
import os
import socket

import pytest
import urllib3

from peers import GuardError, HttpPeer, TcpPeer, UdpPeer, loopback_only  # noqa: F401  (fixture)
from support import exit_script as ES
from support.child import command, environment, run_to_end

REPLY = b"0123456789"


def tcp_exchange(peer, request=b"q", timeout=0.2):
    with socket.create_connection(peer.address, timeout=timeout) as c:
        c.sendall(request)
        got = b""
        try:
            while True:
                chunk = c.recv(100)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            return "reset"
        return got


@pytest.mark.parametrize("fault, result", [
    (None, REPLY),
    (("delay", 0.1), REPLY),
    ("drop", b""),
    ("close", b""),
    ("reset", "reset"),
    (("split", 4, 0.05), REPLY),
    (("truncate", 3), b"012"),
    ("corrupt", b"012345678\xc6"),
    (("extra", b"late"), REPLY + b"late"),
])
def test_tcp_peer_faults(fault, result):
    with TcpPeer("127.0.0.91", handler=lambda req: REPLY) as peer:
        peer.script(fault)
        assert tcp_exchange(peer) == result
        assert peer.requests == [b"q"]


@pytest.mark.parametrize("fault, result", [
    (None, [REPLY]),
    ("drop", []),
    (("split", 4), [b"0123", b"456789"]),
    (("truncate", 3), [b"012"]),
    ("corrupt", [b"012345678\xc6"]),
    (("extra", b"late"), [REPLY, b"late"]),
])
def test_udp_peer_faults(fault, result):
    with UdpPeer("127.0.0.92", handler=lambda data, sender: [REPLY]) as peer:
        peer.script(fault)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.bind(("127.0.0.1", 0))
            c.settimeout(0.3)
            c.sendto(b"q", peer.address)
            got = []
            try:
                while True:
                    got.append(c.recv(100))
            except socket.timeout:
                pass
        assert got == result


def test_udp_peer_answers_for_other_addresses():
    with UdpPeer("127.0.0.92", handler=lambda d, s: [("127.0.0.93", b"a"), b"b"]) as peer:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.bind(("127.0.0.1", 0))
            c.settimeout(1)
            c.sendto(b"q", peer.address)
            senders = {c.recvfrom(10)[1][0] for _ in range(2)}
        assert senders == {"127.0.0.93", "127.0.0.92"}


@pytest.mark.parametrize("fault, body, error", [
    (None, REPLY, None),
    (("split", 3, 0.05), REPLY, None),
    ("corrupt", b"012345678\xc6", None),
    (("truncate", 3), None, urllib3.exceptions.ProtocolError),
    ("drop", None, urllib3.exceptions.ProtocolError),
    (("delay", 1.0), None, urllib3.exceptions.ReadTimeoutError),
])
def test_http_peer_faults(fault, body, error):
    with HttpPeer("127.0.0.94", handler=lambda r: (200, REPLY)) as peer, urllib3.PoolManager() as pool:
        peer.script(fault)
        url = "http://%s/x" % peer.netloc
        if error:
            with pytest.raises(error):
                pool.request("GET", url, retries=False, timeout=0.3)
        else:
            assert pool.request("GET", url, retries=False, timeout=1.0).data == body
        assert [r.path for r in peer.requests] == ["/x"]


# A script that makes the ifm-IP fake in its own process, has a request to it held back and
# ends without stopping the fake.
FAKE_LEFT_SERVING = r'''
import http.client, sys, threading, time
sys.path.insert(0, sys.argv[1])
from _pytest.monkeypatch import MonkeyPatch
from support import exit_script as ES

made = ES.in_process_fake("ifm-ip", MonkeyPatch())
fake = made.__enter__()
fake.slow({})

def ask():
    client = http.client.HTTPConnection(fake.args["host"], 80)
    try:
        client.request("POST", "/", body=b'{"code":"request","adr":"gettree"}')
        client.getresponse()
    except OSError:
        pass

threading.Thread(target=ask, daemon=True).start()
while not fake.peer.model.requests:
    time.sleep(0.01)
print("HELD", flush=True)
'''


def test_http_peer_left_serving_lets_its_process_end():
    """The HTTP peer's connection threads never keep a script from ending on its own."""
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code, out, err = run_to_end(command(FAKE_LEFT_SERVING, tests), environment(), ES.SETUP_LIMIT + ES.EXIT_LIMIT,
                                "the script still runs with the fake's answer held back")
    if "Skipped" in err:
        pytest.skip(err.strip().splitlines()[-1])
    assert (code, out) == (0, "HELD\n"), err


def test_guard_refuses_other_addresses(loopback_only):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        with pytest.raises(GuardError):
            s.sendto(b"x", ("192.0.2.1", 9))
        s.sendto(b"x", ("127.0.0.1", 9))
    loopback_only.violations.clear()  # expected here; any other refusal fails the test

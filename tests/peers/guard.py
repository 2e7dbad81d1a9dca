"""Network guard for tests: traffic may only go to loopback addresses.

Use the fixture `loopback_only` (import it into the test module, or list it in
`pytestmark = pytest.mark.usefixtures("loopback_only")` after importing it). While it is
active, a socket connect or datagram send, a ping and a MAC lookup to any address outside
127.0.0.0/8 and ::1 is refused with `GuardError` and fails the test at its end, even
when the code under test catches the error.
"""
import ipaddress
import socket

import pytest


class GuardError(Exception):
    """Traffic to an address outside the loopback range."""


def is_loopback(host):
    if host in ("localhost", ""):
        return host == "localhost"
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Guard:
    def __init__(self):
        self.violations = []

    def check(self, host, what):
        if not is_loopback(str(host)):
            self.violations.append("%s %s" % (what, host))
            raise GuardError("test network guard: %s to %s refused" % (what, host))


@pytest.fixture
def loopback_only(monkeypatch):
    guard = _Guard()
    real_connect = socket.socket.connect
    real_connect_ex = socket.socket.connect_ex
    real_sendto = socket.socket.sendto

    def inet(sock):
        return sock.family in (socket.AF_INET, socket.AF_INET6)

    def connect(self, address):
        if inet(self):
            guard.check(address[0], "connect")
        return real_connect(self, address)

    def connect_ex(self, address):
        if inet(self):
            guard.check(address[0], "connect")
        return real_connect_ex(self, address)

    def sendto(self, data, *args):
        if inet(self):
            guard.check(args[-1][0], "send")
        return real_sendto(self, data, *args)

    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket.socket, "connect_ex", connect_ex)
    monkeypatch.setattr(socket.socket, "sendto", sendto)

    import getmac
    import icmplib

    real_ping = icmplib.ping
    real_mac = getmac.get_mac_address

    def ping(address, *args, **kwargs):
        guard.check(address, "ping")
        return real_ping(address, *args, **kwargs)

    def get_mac_address(*args, ip=None, **kwargs):
        if ip is not None:
            guard.check(ip, "MAC lookup")
        return real_mac(*args, ip=ip, **kwargs)

    monkeypatch.setattr(icmplib, "ping", ping)
    monkeypatch.setattr(getmac, "get_mac_address", get_mac_address)
    yield guard
    monkeypatch.undo()
    if guard.violations:
        pytest.fail("traffic outside the loopback range: %s" % guard.violations)

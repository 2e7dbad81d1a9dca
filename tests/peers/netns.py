"""A network namespace of the test's own: the calling thread enters a fresh namespace
with its loopback interface up and leaves it again at the end. Sockets and threads made
inside stay in it, so fakes and drivers bind fixed protocol ports (TMG, Turck, the
ifm masters' HTTP port) without meeting anything of the host or of a second test run."""
import fcntl
import os
import socket
import struct

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
SIOCSIFNETMASK = 0x891C
IFF_UP = 0x1


def _loopback_up():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))
    finally:
        s.close()


def add_address(label, addr, netmask):
    """Gives the loopback interface one more IPv4 address under `label` ("lo:N"), as a
    host's network interface for drivers that look for one besides 127.0.0.1."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for request, value in ((SIOCSIFADDR, addr), (SIOCSIFNETMASK, netmask)):
            sin = struct.pack("HH4s8x", socket.AF_INET, 0, socket.inet_aton(value))
            fcntl.ioctl(s, request, struct.pack("16s16s", label.encode(), sin))
    finally:
        s.close()


def available():
    return hasattr(os, "unshare") and hasattr(os, "setns") and os.geteuid() == 0


class NetNamespace:
    def __enter__(self):
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            os.unshare(os.CLONE_NEWNET)
            _loopback_up()
        except BaseException:
            os.setns(self._home, os.CLONE_NEWNET)
            os.close(self._home)
            raise
        return self

    def __exit__(self, *exc):
        os.setns(self._home, os.CLONE_NEWNET)
        os.close(self._home)


def namespace_or_skip():
    """For a fixture: yields a namespace of the test's own, or skips the test where this
    machine cannot make one (no root, or namespaces refused as in some containers)."""
    import pytest

    if not available():
        pytest.skip("needs os.unshare/os.setns and root for a network namespace")
    space = NetNamespace()
    try:
        space.__enter__()
    except PermissionError as e:
        pytest.skip("no network namespace here: %s" % e)
    try:
        yield space
    finally:
        space.__exit__(None, None, None)

"""Fake masters on loopback addresses for the transport and vendor tests.

- `TcpPeer`: a TCP server that answers each received chunk (tcp.py);
- `UdpPeer`: a UDP responder that can answer for several loopback addresses (udp.py);
- `HttpPeer`: an HTTP server (http.py);
- `loopback_only`: a fixture that refuses traffic outside 127.0.0.0/8 and ::1 (guard.py);
- `netns`: a network namespace of the test's own, for fakes and drivers on fixed ports (netns.py).

Every peer can be told to delay, drop, split, truncate or corrupt its answers (faults.py),
and every peer is a context manager that stops its threads on exit.
"""
from .faults import Fault, FaultScript
from .guard import GuardError, is_loopback, loopback_only
from .http import HttpPeer, Request
from .tcp import TcpPeer
from .udp import UdpPeer

__all__ = ["Fault", "FaultScript", "GuardError", "HttpPeer", "Request", "TcpPeer", "UdpPeer", "is_loopback",
           "loopback_only"]

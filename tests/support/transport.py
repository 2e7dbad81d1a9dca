"""Stand-ins for the transport tests: small driver families built on the transport base
classes and recording statistics views.

The families speak a toy protocol with the fake peers of tests/peers:
- HTTP: GET "/info" answers the master information as JSON;
- UDP: a reply "MASTER|mac|fw|vid|did|name|vendor|product|code" is a discovery reply;
- TCP: the request b"INFO?" is answered with b"INFO" by a master.
"""
import collections
import json
import time

import pytest

import kestrix.base._CorvaneBase as cb

registry = cb.IoddBaseDriver.commonDrivers


@pytest.fixture
def pauses(monkeypatch):
    """Records the transport's pauses instead of waiting them out (import it as a fixture)."""
    waited = []

    class Time:
        def __getattr__(self, name):
            return getattr(time, name)

        @staticmethod
        def sleep(seconds):
            waited.append(seconds)
    monkeypatch.setattr(cb, "time", Time())
    return waited


class _Stat:
    def __init__(self, values):
        self._values = values

    def add(self, value):
        self._values.append(value)


class StatView:
    """A master statistics view that records every value added to it, by statistic name."""

    def __init__(self):
        self.values = collections.defaultdict(list)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return _Stat(self.values[name])


class StatsMixin:
    """Gives a base driver one recording statistics view per master address."""

    def _getStat(self, address, port=None):
        views = self.__dict__.setdefault("stats", {})
        return views.setdefault(address, StatView())


def master_info(product="Fake Master", serial="SN1", vendor="Fake Vendor", fw="1.0"):
    return {"Vendor Name": vendor, "Product Name": product, "Firmware Version": fw, "Serial Number": serial,
            "Vendor ID": 310, "Device ID": 1}


def info_reply(req, info=None):
    """HTTP peer handler of the toy master: GET /info answers the master information."""
    if req.path == "/info":
        return 200, json.dumps(info or master_info())
    return 404, "not found"


class FakeHttpDriver(StatsMixin, cb.HttpBaseDriver):
    """An HTTP driver family; its masters answer GET http://<address>:<httpPort>/info."""

    httpPort = 80

    def __init__(self, options=None, timeout=5.0, retries=1):
        super().__init__(timeout=timeout)
        self._masterThreadLocks = {}
        self._lastEventCheckTime = {}
        self._discoverRetries = retries
        self.askedInfo = []
        self.initHttp(3)
        self.refreshOptions(options)

    @staticmethod
    def driverName():
        return "FakeHttp"

    def getMasterInfo(self, address, stat=None):
        self.askedInfo.append(address)
        return json.loads(self._sendRcv("%s:%s" % (address, self.httpPort), "/info", None, timeout=1.0))


class FakeUdpDriver(StatsMixin, cb.UdpBaseDriver, cb.IoddBaseDriver):
    """A UDP driver family: its socket bound to an ephemeral port, replies "MASTER|..."."""

    def __init__(self, udpPort, options=None, retries=3, timeout=0.3):
        cb.UdpBaseDriver.__init__(self, udpPort)
        cb.IoddBaseDriver.__init__(self)
        self._discoverRetries = retries
        self._udpTimeout = timeout
        self.streamChecks = []
        self.refreshOptions(options)
        self.initUdp(0)

    @staticmethod
    def driverName():
        return "FakeUdp"

    @property
    def localPort(self):
        return self._udp.getsockname()[1]

    def _processDiscoverRet(self, data, addr):
        if data.startswith(b"EVENT"):
            return None, True
        return data, True

    def _processDiscoverData(self, data, addr, options=None):
        fields = data.decode().split("|")
        if fields[0] != "MASTER":
            return None
        return fields[1:]

    def _checkAndStopStreaming(self, stat):
        self.streamChecks.append(stat)


def discovery_reply(n, vid=888):
    """The toy discovery reply of master number n."""
    return ("MASTER|00:02:01:00:00:%02x|fw%d|%d|%d|name%d|Vendor|Product%d|Code%d" % (n, n, vid, n, n, n, n)).encode()


class FakeIpBaseDriver(StatsMixin, cb.HttpBaseDriver, cb.IpCommDriver):
    """Base driver of TCP masters (registered, so that masters can become active)."""

    def __init__(self):
        cb.HttpBaseDriver.__init__(self, timeout=10.0)
        cb.IpCommDriver.__init__(self)
        self.blinked = []
        self._active = True
        registry.addBaseDriver(self)

    @staticmethod
    def driverName():
        return "FakeIp"

    def discoveryBlink(self, target):
        self.blinked.append(target)
        return "ignored"


class FakeTcpMaster(cb.TcpMasterDriver):
    """A TCP master of the toy protocol; records the hooks that connect and disconnect call."""

    def __init__(self, baseDrv, address, port, options=None):
        super().__init__(baseDrv, address, port, options)
        self.calls = []
        self.answerInfo = True

    @staticmethod
    def driverName():
        return "FakeTcp"

    @staticmethod
    def getBaseDriverType():
        return FakeIpBaseDriver

    def getMasterInfo(self):
        reply = self._tcpWriteRead(b"INFO?")
        self._masterInfo = master_info() if reply == b"INFO" else {}
        return self._masterInfo

    def _getNumPorts(self, options=None):
        self.calls.append("_getNumPorts")
        self.numPorts = 4

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append("_activatePorts")

    def _connectStat(self, dt):
        self.calls.append("_connectStat")

    def _setupEventTimer(self):
        self.calls.append(("_setupEventTimer", self._threadLock.locked()))

    def _disconnectDefault(self, ports, options=None, check=False, iodd=None, defMode=None):
        self.calls.append("_disconnectDefault")


def tcp_master_reply(request):
    """TCP peer handler of the toy master."""
    return b"INFO" if request == b"INFO?" else b"R:" + request

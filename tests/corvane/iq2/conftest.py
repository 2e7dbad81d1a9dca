"""Fixtures of the IQ2 tests: the IQ2 IP base driver with its interfaces on loopback,
fake IQ2 masters on fresh 127.0.50.x addresses (TCP port 10001), and the IQ2 USB base
driver with pySerial's port list replaced by fake masters on pseudo-terminals."""
import time

import pytest
import serial.tools.list_ports

import kestrix.base._Corvane as V
from peers import loopback_only  # noqa: F401  (fixture)
from peers.iq2.master import Iq2Model, Iq2PtyMaster, next_host, serve_tcp  # noqa: F401  (next_host)

registry = V.IoddBaseDriver.commonDrivers
Mode = V.IoddMasterDriver.Mode

# Event timer off, short time-outs, no device check after a port mode change.
IP_OPTIONS = {"eventCheckPeriod": 0, "tcpTimeout": 0.5, "checkDevSetPortRepeats": 0}
USB_OPTIONS = {"eventCheckPeriod": 0, "timeout": 0.2, "checkDevSetPortRepeats": 0}


def ip_options(**extra):
    return {"IQ2-IP": dict(IP_OPTIONS, **extra)}


def close_family(base):
    for address in list(registry.getActiveMasterAddresses()):
        drv = registry.getActiveMasterDriver(address)
        if drv.baseDrv is base and drv.connected():
            drv.disconnect(force=True)
    if base._active:
        base.close()


@pytest.fixture
def known_indexes(api):
    """The API object answers index look-ups of its device description: 16 to 24 are known."""
    known = set(range(16, 25))
    api._getIndexVar = lambda index: {"name": "Index %d" % index} if index in known else None
    return known


@pytest.fixture
def ipbase(api, known_indexes, loopback_only):  # noqa: F811
    base = V.Iq2IpBaseDriver(options={"interfaces": ["127.0.50.1"], "netmask": "/8"})
    yield base
    close_family(base)


@pytest.fixture
def model():
    return Iq2Model()


def serve(model):
    """A fake master on the next free address of the range."""
    return serve_tcp(model)


@pytest.fixture
def peer(model):
    with serve(model) as p:
        yield p


@pytest.fixture
def master(ipbase, peer):
    """A connected IQ2 IP master driver on `peer`."""
    return ipbase.getMaster(peer.host, ip_options(), connect=True)


class UsbBench:
    """The IQ2 USB family with pySerial's port list replaced by the bench's pty masters
    and the records in `extra`; `comports` is looked up by the driver at call time."""

    def __init__(self, monkeypatch):
        monkeypatch.setattr(serial.tools.list_ports, "comports", self.comports)
        self.masters = []
        self.extra = []
        self.base = V.Iq2UsbSerialBaseDriver()

    def comports(self):
        return [m.record() for m in self.masters] + list(self.extra)

    def pty(self, model=None, **usb):
        m = Iq2PtyMaster(model, **usb)
        self.masters.append(m)
        return m

    def close(self):
        try:
            close_family(self.base)
        finally:
            for m in self.masters:
                m.close()


@pytest.fixture
def usb(api, known_indexes, monkeypatch):
    bench = UsbBench(monkeypatch)
    yield bench
    bench.close()


@pytest.fixture
def usbMaster(usb):
    pty = usb.pty()
    m = usb.base.getMaster(pty.device, dict(USB_OPTIONS), connect=True)
    m.pty = pty
    return m


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep recorded instead of slept."""
    calls = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls

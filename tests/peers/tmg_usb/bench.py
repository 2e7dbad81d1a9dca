"""Driver side of the TMG USB tests: the TMG-USB base driver with pySerial's port list
replaced by the records of fake masters on pseudo-terminals (and of other ports given as
`extra`). The fixtures (`bench`, `line`, `sleeps`) are imported by the tests' conftest."""
import time

import pytest
import serial
import serial.tools.list_ports

import kestrix.base._Corvane as V

registry = V.IoddBaseDriver.commonDrivers
# Short receptions; no event-check timer, so that only the tests poll the masters.
OPTIONS = {"timeout": 0.2, "receiveRetries": 2, "eventCollectionSize": 0, "eventCheckPeriod": 0}


class TmgUsbBench:
    def __init__(self, monkeypatch):
        from peers.tmg_usb.master import TmgUsbPeer

        self._peerType = TmgUsbPeer
        # Vendor names of the master information fill the vendor table; it is put back after the test.
        monkeypatch.setattr(V.IoddMasterDriver, "_vendors", V.IoddMasterDriver._vendors)
        monkeypatch.setattr(V.IoddMasterDriver, "_vendorsVersion", V.IoddMasterDriver._vendorsVersion)
        monkeypatch.setattr(serial.tools.list_ports, "comports", self.comports)
        self.peers = []
        self.extra = []
        self.base = V.TmgUsbSerialBaseDriver()

    def comports(self):
        return [peer.record() for peer in self.peers if peer.plugged] + list(self.extra)

    def peer(self, **kw):
        peer = self._peerType(**kw)
        self.peers.append(peer)
        return peer

    def master(self, peer=None, connect=False, **options):
        """A master driver for `peer` (a new one when none is given), opened once in check
        mode; with `connect` it stays connected."""
        peer = peer or self.peer()
        master = self.base.getMaster(peer.device, dict(OPTIONS, **options), connect)
        master.peer = peer
        return master

    def line(self, peer=None, **options):
        """A master driver whose port stays open without the port set-up of a connection
        (connected in check mode): the line alone, for the exchange tests."""
        master = self.master(peer, **options)
        master.connect(dict(OPTIONS, **options), True)
        master.peer.requests.clear()
        return master

    def close(self):
        try:
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is self.base:
                    try:
                        if drv.connected():
                            drv.disconnect(check=True)
                    finally:
                        if registry.checkActiveMasterDriver(address):
                            registry.removeActiveMasterDriver(address, True)
            if self.base._active:
                self.base.close()
        finally:
            for peer in self.peers:
                peer.close()


@pytest.fixture
def bench(api, monkeypatch, sleeps):
    """The bench; the drivers' pauses of 0.25 s and more (settling, data-storage pacing)
    are recorded in `sleeps` instead of slept."""
    bench = TmgUsbBench(monkeypatch)
    bench.sleeps = sleeps
    yield bench
    bench.close()


@pytest.fixture
def line(bench):
    return bench.line()


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep as the drivers call it, recorded (and not slept) for pauses of 0.25 s
    and more; shorter pauses are slept."""
    calls = []
    real = time.sleep

    def sleep(seconds):
        calls.append(seconds)
        if seconds < 0.25:
            real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return calls

"""Test bench of the ifm drivers: the ifm USB base driver with pySerial's port list replaced by
the records of fake ifm masters on pseudo-terminals, and a connected master."""
import pytest
import serial.tools.list_ports

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
import kestrix.base._Corvane as V
from peers import netns
from peers.ifm.model import IfmMasterModel
from peers.ifm.usb import IfmUsbPeer

registry = C.IoddBaseDriver.commonDrivers
FAST = {"timeout": 0.2, "receiveRetries": 2, "eventCheckPeriod": 0}


class IfmUsbBench:
    def __init__(self, monkeypatch):
        monkeypatch.setattr(C.IoddBaseDriver, "globalStat", Tarvosk.Statistics([V.IfmUsbSerial]))
        monkeypatch.setattr(serial.tools.list_ports, "comports", self.comports)
        self.peers = []
        self.listings = 0
        self.base = V.IfmUsbSerialBaseDriver()

    def comports(self):
        self.listings += 1
        return [peer.record() for peer in self.peers]

    def peer(self, model=None, **kw):
        peer = IfmUsbPeer(model or IfmMasterModel(**kw))
        self.peers.append(peer)
        return peer

    def master(self, model=None, options=None, connect=True, **kw):
        peer = self.peer(model, **kw)
        master = self.base.getMaster(peer.device, dict(FAST, **(options or {})), connect=connect)
        master.peer = peer
        master.model = peer.model
        return master

    def close(self):
        try:
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is self.base and drv.connected():
                    drv.disconnect()
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is self.base:
                    registry.removeActiveMasterDriver(address, True)
            if self.base._active:
                self.base.close()
        finally:
            for peer in self.peers:
                peer.close()


@pytest.fixture
def bench(api, monkeypatch):
    b = IfmUsbBench(monkeypatch)
    yield b
    b.close()


@pytest.fixture
def master(bench):
    """A connected ifm USB master (4 ports, all in OPERATE) without the event-check timer."""
    return bench.master()


class IfmIpBench:
    """The ifm IP base driver with its callback listener on port 8080 and fake masters on
    port 80 of 127.0.30.x, all inside the test's network namespace (`ifmNet`): the ports
    are fixed, and a second test run beside this one has a namespace of its own."""

    listenPort = 8080

    def __init__(self):
        self.peers = []
        self.base = V.IfmIpBaseDriver(None, {"eventListenerPort": self.listenPort, "timeout": 2})

    def peer(self, n=1, model=None, **kw):
        from peers.ifm.ip import IfmHttpPeer

        peer = IfmHttpPeer(model or IfmMasterModel(**kw), "127.0.30.%d" % n)
        self.peers.append(peer)
        return peer

    def master(self, n=1, model=None, connect=True, options=None, **kw):
        peer = self.peer(n, model, **kw)
        opts = {"ifm-IP": dict({"eventCheckPeriod": 0}, **(options or {}))}
        master = self.base.getMaster(peer.host, opts, connect)
        master.peer = peer
        master.model = peer.model
        return master

    def close(self):
        try:
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is self.base and drv.connected():
                    drv.disconnect(force=True)
            if self.base._active:
                self.base.close()
        finally:
            for peer in self.peers:
                peer.close()


@pytest.fixture
def ifmNet():
    """A network namespace of the test's own for the ifm IP bench, with a host interface
    besides 127.0.0.1 for the base driver to find."""
    for space in netns.namespace_or_skip():
        netns.add_address("lo:1", "127.0.30.254", "255.255.255.0")
        yield space


@pytest.fixture
def ipBench(ifmNet, api):
    b = IfmIpBench()
    yield b
    b.close()

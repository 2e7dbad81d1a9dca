"""Driver side of the serial master peer (serial_master.SerialMasterPeer): a USB driver
family on the framework's USB serial classes whose master driver speaks the peer's line
protocol over its serial port, the way a vendor family does with its own protocol.

Every exchange of the master runs under the master's `_threadLock`; an operation called
with noLock=True requires that lock to be held already (by the caller), so a caller that
passes noLock without holding it, or that takes the lock again, shows up in the tests.

The fixtures at the end (`usbBench`, `usbMaster`, `sleeps`) are imported by the tests.
"""
import json
import time

import pytest
import serial

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C

registry = C.IoddBaseDriver.commonDrivers
Mode = C.IoddMasterDriver.Mode
DioMode = C.IoddMasterDriver.DioMode


class PeerUsbBaseDriver(C.SerialBaseDriver):
    """One family per process; finds the peer's masters by the TMG USB vendor ID."""

    usbvid = (0x2843,)
    usbpid = 0

    def __init__(self, driverPaths=None, options=None, portNumbering=0):
        C.SerialBaseDriver.__init__(self, driverPaths, options, portNumbering)
        self._version, self._build, self._datum = "1.0.0", "0001", "2024/01/01"
        self._active = True
        registry.addBaseDriver(self)

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        return self._getSerialMasters(self.usbvid, self.usbpid, address, options, match, info, noLock)

    @staticmethod
    def driverName():
        return "PEER-USB"

    @staticmethod
    def getMasterDriverType():
        return PeerUsbMasterDriver


class PeerUsbMasterDriver(C.UsbSerialMasterDriver, C.CommonMasterDriver, C.UsbCommDriver):
    cycleTimeMs = 10.0

    def __init__(self, baseDrv, address, options=None, connect=False):
        self.nextdata = b""
        self.calls = []
        C.UsbCommDriver.__init__(self)
        C.CommonMasterDriver.__init__(self, baseDrv, address, options if options is not None else {}, connect, 0)
        C.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        try:
            self.connect(options, not connect)
        finally:
            if not connect and self._connected:
                self.disconnect(options, check=True)
        registry.addMasterDriver(self.address, self)

    # ---- wire ----------------------------------------------------------------------------

    def _exchange(self, request, noLock=False):
        self.calls.append((request.split()[0], noLock))
        if noLock:
            assert self._threadLock.locked(), "noLock=True without the master's lock held"
            return self._exchangeHeld(request)
        with self._threadLock:
            return self._exchangeHeld(request)

    def _exchangeHeld(self, request):
        try:
            self.handle.write(request.encode() + b"\n")
            line = self.handle.readline()
        except serial.SerialException:
            self._hasConnErr = True
            raise
        self._hasConnErr = False
        self._lastEventCheckTime = time.time()
        return line.decode().strip() if line.endswith(b"\n") else None

    # ---- vendor operations -----------------------------------------------------------

    def getMasterInfo(self, noLock=False):
        reply = self._exchange("INFO", noLock)
        return json.loads(reply) if reply else None

    def _getNumPorts(self, options=None):
        self.numPorts = int(self._exchange("PORTS"))
        self._portModes = [None] * self.numPorts
        self._dioModes = [None] * self.numPorts
        self._portsActivated = [False] * self.numPorts
        return self.numPorts

    def _readPortModes(self):
        for port in range(self.numPorts):
            config = self.getPortConfig(port)
            self._portModes[port], self._dioModes[port] = config["modeCQ"], config["modeDIO"]

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append(("activate", ports))

    def getPortConfig(self, port, noLock=False):
        cq, dio = self._exchange("CFG %d" % port, noLock).split()
        return {"modeCQ": Mode(int(cq)), "modeDIO": DioMode(int(dio))}

    def getPortMode(self, port, noLock=False):
        return self.getPortConfig(port, noLock)["modeCQ"]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=None, iolVer=None,
                      inspLevel=None, vid=0, did=0, lastPort=True, noLock=False, check=True):
        def number(mode):
            return "-" if mode is None else str(int(mode))

        self._exchange("SET %d %s %s" % (port, number(pinCQ), number(pinDIO)), noLock)
        if pinCQ is not None:
            self._portModes[port] = pinCQ
        if pinDIO is not None:
            self._dioModes[port] = pinDIO

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        return bytes.fromhex(self._exchange("READ %d %d" % (port, index), noLock))

    def write(self, port, index, subIdx, data, stat, iodd=None):
        self._exchange("WRITE %d %d %s" % (port, index, bytes(data).hex()))
        return 0

    def readProcessData(self, ports, stat, noLock=False):
        return bytes.fromhex(self._exchange("PD %d" % ports, noLock))

    def readPage1(self, port, iodd, noneIfException=False, noLock=False):
        page1 = {"Vendor ID": 26, "Device ID": 4711, "Frame Capability": {"IsduSupport": True}}
        return page1, 2, 1, self.cycleTimeMs

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        return {"Vendor Name": "ACME"}

    def _checkUpdateEvents(self, address=None):
        self.calls.append(("checkUpdateEvents", None))

    def readEvent(self, port=None, timeout=0):
        port, event = self._readEventBuffer(port)
        return (None, None, False) if event is None else (port, event, False)

    def getStatusEventAvailable(self, port=None):
        return self._getStatusEventAvailableFromBuffer(port)

    @staticmethod
    def driverName():
        return "PEER-USB"

    @staticmethod
    def getBaseDriverType():
        return PeerUsbBaseDriver

    @staticmethod
    def getDriverType():
        return PeerUsbSerial


class PeerUsbSerial(C.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return PeerUsbBaseDriver

    @staticmethod
    def getMasterDriverType():
        return PeerUsbMasterDriver


# ---- test bench --------------------------------------------------------------------------

PF_INFO = {"Vendor ID": 1, "Device ID": 1, "Vendor Name": "Pepperl+Fuchs",
           "Product Name": "Pepperl+Fuchs IO-Link USB Master 2.0", "Product Code": "IO-Link-Master02-USB",
           "Firmware Version": "1.2.0"}
SICK_INFO = {"Vendor ID": 26, "Device ID": 3, "Vendor Name": "SICK AG",
             "Product Name": "SICK SiLink 2 USB Master 2.0", "Product Code": "IOLA2US-01101",
             "Firmware Version": "2.0.1"}


MASTER_OPTIONS = {"timeout": 0.3, "eventCollectionSize": 0}


class UsbBench:
    """The peer family opened and pySerial's port list replaced by the records of the bench's peers (while plugged) and of `extra`."""

    def __init__(self, monkeypatch):
        from peers.serial_master import SerialMasterPeer

        self._peerType = SerialMasterPeer
        monkeypatch.setattr(C.IoddBaseDriver, "globalStat", Tarvosk.Statistics([PeerUsbBaseDriver]))
        monkeypatch.setattr(serial.tools.list_ports, "comports", self.comports)
        self.peers = []
        self.extra = []
        self.listings = 0
        self.base = PeerUsbBaseDriver()

    def comports(self):
        self.listings += 1
        return [peer.record() for peer in self.peers if peer.plugged] + list(self.extra)

    def peer(self, info=PF_INFO, **usb):
        peer = self._peerType(info, **usb)
        self.peers.append(peer)
        return peer

    def close(self):
        try:
            # A master that a failed reconnect left with a closed port is still active.
            for address in list(registry.getActiveMasterAddresses()):
                drv = registry.getActiveMasterDriver(address)
                if drv.baseDrv is self.base and not drv.connected():
                    registry.removeActiveMasterDriver(address, True)
            if self.base._active:
                self.base.close()
        finally:
            for peer in self.peers:
                peer.close()


@pytest.fixture
def usbBench(api, monkeypatch):
    bench = UsbBench(monkeypatch)
    yield bench
    bench.close()


@pytest.fixture
def usbMaster(usbBench):
    """A master connected to a peer, with a short read timeout and without the event-check
    timer; its peer is `master.peer`."""
    peer = usbBench.peer()
    master = usbBench.base.getMaster(peer.device, dict(MASTER_OPTIONS), connect=True)
    master.peer = peer
    return master


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep as the drivers call it, recorded instead of slept."""
    calls = []
    monkeypatch.setattr(time, "sleep", calls.append)
    return calls

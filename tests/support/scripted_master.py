"""A master driver with scripted answers, its base driver, and a stand-in for the outside
API's device object (`Velmira`), for the tests of the master driver core.

`ScriptedMaster` supplies the abstract hooks of `IoddMasterDriver` the way a vendor master
does, but answers them from plain attributes that a test sets: the events that `readEvent`
hands out, the port modes, the validation settings, page 1, the master information.
"""
import collections
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
from kestrix.base import _CorvaneBase as cb

Master = cb.IoddMasterDriver
EventType = cb.Corvane.EventType
EventMode = cb.Corvane.EventMode
EventSource = cb.Corvane.EventSource


def drvev(code=0x1800, mode=EventMode.APPEARED, source=EventSource.PORT, counter=1, time=1700000000.0, text=None,
          type=EventType.ERROR):
    """A DriverEvent 7-tuple."""
    return (code, type, mode, source, counter, time, text)


class ScriptedBaseDriver(cb.IoddBaseDriver):
    _version = "1.2.3"
    _build = "b7"
    _datum = "2024-01-01"

    def __init__(self, debugEventTimer=0):
        super().__init__()
        self._active = True
        self.debugEventTimer = debugEventTimer

    @staticmethod
    def driverName():
        return "Scripted"

    @staticmethod
    def getMasterDriverType():
        return ScriptedMaster

class ScriptedMaster(Master):
    """Events come from `events` (a read of an exception instance raises it)."""

    def __init__(self, baseDrv, address="127.0.0.9", options=None, numPorts=4):
        Master.__init__(self, baseDrv, address, options)
        self.numPorts = numPorts
        self._inspLevels = [None] * numPorts
        self.events = collections.deque()
        self.readCalls = []
        self.available = True
        self.connError = False
        self.slow = False
        self.modes = {}
        self.validation = {}
        self.portConfigReads = 0
        self.portConfigCalls = []
        self.wrongDevice = {}
        self.page1 = b"\x00" * 16
        self.masterInfo = {"Product Name": "Scripted", "Product Code": "SC-1"}
        self.streaming = False
        self.streamStops = []
        self.hookCalls = []

    @staticmethod
    def driverName():
        return "Scripted"

    @staticmethod
    def getBaseDriverType():
        return ScriptedBaseDriver

    def isSpeedSlow(self):
        return self.slow

    def readEvent(self, port=None, timeout=0):
        self.readCalls.append((port, timeout, threading.current_thread().name))
        if not self.events:
            return (None, None, False)
        item = self.events.popleft()
        if isinstance(item, BaseException):
            raise item
        return item

    def getStatusEventAvailable(self, port=None):
        return [self.available and bool(self.events)] * self.numPorts

    def hasConnectionError(self):
        return self.connError

    def getPortMode(self, port, noLock=False):
        return self.modes.get(port, Master.Mode.INACTIVE)

    def getPortConfig(self, port):
        self.portConfigReads += 1
        if port in self.validation:
            self._setCachedInspLevel(port, *self.validation[port])
        return {"modeCQ": self.getPortMode(port), "status": "ok"}

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                      dsCfg=Master.DataStorageCfg.DISABLED, iolVer=Master.IolVersion.IOL_11,
                      inspLevel=Master.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False,
                      check=True):
        if isinstance(pinCQ, Exception):
            raise pinCQ
        self.portConfigCalls.append(dict(port=port, pinCQ=pinCQ, pinDIO=pinDIO, inBytes=inBytes, outBytes=outBytes,
                                         dsCfg=dsCfg, iolVer=iolVer, inspLevel=inspLevel, vid=vid, did=did,
                                         lastPort=lastPort, noLock=noLock, check=check))
        if pinCQ is not None:
            self.modes[port] = pinCQ

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        if isinstance(self.page1, BaseException):
            raise self.page1
        return self.page1

    def _getWrongDeviceInfo(self, port):
        return self.wrongDevice.get(port)

    def getMasterInfo(self):
        info = self.masterInfo
        if isinstance(info, BaseException):
            raise info
        return info

    def _startEventCallback(self):
        self.hookCalls.append("start")

    def _stopEventCallback(self, disconnect=False):
        self.hookCalls.append(("stop", disconnect))

    # Stand-ins for the stream operations of the data side: `streaming` is a flag or the
    # set of streaming ports.
    def isStreamingActive(self, port=None):
        if isinstance(self.streaming, set):
            return bool(self.streaming) if port is None else port in self.streaming
        return self.streaming

    def streamProcessDataStop(self, port=None, maxNumber=None, maxDurationSecs=None):
        self.streamStops.append(port)
        self.streaming = False

    def connect(self, options=None, check=False, activatePorts=True):
        self._connected = True
        cb.IoddBaseDriver.commonDrivers.addActiveMasterDriver(self.address, self)
        with self._threadLock:
            self._setupEventTimer()

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        Master._disconnectMaster(self, options, force, checkOnly=True)
        self._disconnectDefault(None, options, check)
        Master._disconnectMaster(self, options, force, removeDriverOrigin)


class DeviceObject:
    """Stand-in for the outside API's device object (`Velmira`) on one port."""

    def __init__(self, names=None, connected=True):
        self.names = names or {}
        self.connected = connected
        self.disconnects = 0
        self.parseCalls = []

    def _getEventNameDescr(self, code):
        return self.names.get(code, ("dev%d" % code, "device event %d" % code))

    def _parseEvent(self, drvev, port, dioEvent, count):
        self.parseCalls.append((drvev, port, dioEvent, count))
        code, type, mode, source, counter, time, text = drvev
        return (port, code, str(type), str(mode), str(source), counter, text), "descr"

    def disconnect(self):
        self.disconnects += 1


class DeviceDriver:
    """A device driver as the registry keeps it on a port (only what disconnect uses)."""

    def __init__(self, iodd=None):
        self._connectediodd = iodd
        self._connected = True
        self.disconnectCalls = []

    def connected(self):
        return self._connected

    def disconnect(self, options=None):
        self.disconnectCalls.append(options)
        self._connected = False


def stop_master(master):
    """Stops the event timer of a master and waits for its thread to end."""
    with master._threadLock:
        timer = master._eventTimer
        master._stopEventTimer()
    if timer is not None and timer.is_alive():
        timer.join(5)


def wait_until(cond, timeout=3.0):
    """Waits until cond() is true; answers whether it became true in time."""
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def event_threads():
    return [t for t in threading.enumerate() if t.name.startswith("EventTimer (")]


@pytest.fixture
def registry(monkeypatch):
    """A fresh driver registry in place of the process's one."""
    reg = Tarvosk.CommonDriverManager()
    monkeypatch.setattr(cb.IoddBaseDriver, "commonDrivers", reg)
    return reg


@pytest.fixture
def make_master(api, registry):
    """make_master(options=None, numPorts=4, address=..., debug=0): a ScriptedMaster whose
    event timer is stopped after the test. With debug set the timer is made but not
    started, so the test calls _eventTimerCallback() itself."""
    base = ScriptedBaseDriver()
    registry.addBaseDriver(base)
    made = []

    def make(options=None, numPorts=4, address=None, debug=0):
        base.debugEventTimer = debug
        master = ScriptedMaster(base, address or "127.0.0.%d" % (9 + len(made)), options, numPorts)
        made.append(master)
        return master

    yield make
    for master in made:
        stop_master(master)

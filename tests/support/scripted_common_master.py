"""A scripted vendor master for the tests of the common master and the event stores.

`ScriptedMaster` is a `CommonMasterDriver` whose master operations (port modes, port
configuration, ISDU reads, page 1, identification) answer from a small script of its
ports and record every call, the way a vendor master driver would talk to its master.
`FakeClock` replaces the host's `time.sleep` and `time.time` so that settle times are
recorded instead of waited for.
"""
import pytest

import kestrix.base._CorvaneBase as cb

Tarvosk = cb.Tarvosk
Mode = cb.IoddMasterDriver.Mode
DataStorageCfg = cb.IoddMasterDriver.DataStorageCfg

# Page 1 as a device answers it (index 0): IO-Link 1.1, vendor 300, device 7,
# 3 bytes of process data in and 2 bytes out.
PAGE1 = bytes([0x00, 0x22, 0x0A, 0x0D, 0x11, 0x82, 0x81, 0x01, 0x2C, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00])


def page1Info(vid=1, did=2, isdu=True, version="1.1"):
    """The Page1Info mapping that readPage1 gives first."""
    return {"IO-Link Version ID": version, "Frame Capability": {"IsduSupport": isdu}, "Vendor ID": vid, "Device ID": did}


class FakeClock:
    """time.time() that only moves when time.sleep() is called; every sleep is recorded."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, secs):
        self.sleeps.append(round(secs, 3))
        self.now += secs


@pytest.fixture
def clock(monkeypatch):
    import time

    fake = FakeClock()
    monkeypatch.setattr(time, "sleep", fake.sleep)
    monkeypatch.setattr(time, "time", fake.time)
    return fake


class ScriptedBase:
    """The base driver of the scripted master: discovery answers from `bridges`."""

    def __init__(self):
        self.bridges = ["bridge"]
        self.discoverCalls = []

    def discover(self, address=None, options=None, match=None):
        self.discoverCalls.append((address, options))
        return self.bridges


class Port:
    """What the scripted master has on one port.

    mode      the port's actual mode, as getPortMode answers it
    device    a device is plugged in (reads of index 0 answer page 1)
    takes     the master takes a configured mode (False: the port keeps its mode)
    startup   number of _isPortActive calls before the device shows up
    readFails number of page-1 reads that fail before the device answers
    readError makes the exception of a failing read
    """

    def __init__(self, mode=Mode.INACTIVE, device=True, takes=True, startup=0, readFails=0,
                 readError=lambda: Tarvosk.RequestException("no answer", 5)):
        self.mode = mode
        self.device = device
        self.takes = takes
        self.startup = startup
        self.readFails = readFails
        self.readError = readError


class ScriptedMaster(cb.CommonMasterDriver):
    name = "TMG-IP"

    def __init__(self, ports=None, options=None, numPorts=4, address="127.0.0.1"):
        super().__init__(ScriptedBase(), address, {} if options is None else options, False, numPorts)
        self.script = ports if ports is not None else [Port() for _ in range(numPorts)]
        self.calls = []
        self.reactivate = {}  # port -> result of _checkAndReactivateIolinkMode
        self.becomesDio = set()  # ports that the mode check finds to be digital I/O ports
        self.connectedPorts = []
        self.deviceInfo = {"vendorName": "Acme", "productName": "Sensor", "firmwareRevision": "1.2"}
        self.page1 = {}  # port -> (page1Info, ...) answered by readPage1

    @classmethod
    def driverName(cls):
        return cls.name

    def calledNames(self, *names):
        return [c for c in self.calls if c[0] in names]

    # The contract of the vendor masters.
    def _activatePorts(self, ports=None, options=None, noLock=False):
        return self._activatePortsEx(ports, options, "auto", noLock)

    def _getPorts(self, onlyConnected=None):
        return list(self.connectedPorts) if onlyConnected else list(range(self.numPorts))

    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port, noLock))
        return self.script[port].mode

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED,
                      iolVer=None, inspLevel=None, vid=0, did=0, lastPort=True, noLock=False, check=True):
        self.calls.append(("setPortConfig", port, pinCQ, dsCfg, outBytes, lastPort, noLock))
        if self.script[port].takes and pinCQ is not None:
            self.script[port].mode = pinCQ
        self._updatePortCfg(port, pinCQ, pinDIO, lastPort, noLock, check)

    def _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=DataStorageCfg.DISABLED, outBytes=32,
                                      checkConn=False, noLock=False):
        self.calls.append(("reactivate", port, portMode, dsCfg, outBytes, checkConn, noLock))
        if port in self.becomesDio and port not in self._dioPorts:
            self._dioPorts.append(port)
        return self.reactivate.get(port, 0)

    def _isPortActive(self, port, noLock=False):
        self.calls.append(("isPortActive", port, noLock))
        p = self.script[port]
        active = p.mode in (Mode.OPERATE, Mode.PREOPERATE)
        if active and p.device and p.startup > 0:
            p.startup -= 1
            return (active, 0, "starting")
        return (active, 0x1234 if active and p.device else 0, "status %d" % port)

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, noLock))
        p = self.script[port]
        if p.readFails > 0:
            p.readFails -= 1
            raise p.readError()
        return PAGE1 if p.device else None

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self.calls.append(("readPage1", port, noneIfException, noLock))
        return self.page1.get(port, (None, None, None, None))

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self.calls.append(("getDeviceInfo", ports, identIndexes))
        return dict(self.deviceInfo)

"""Small doubles of the simulated device (driver `Sim` and core `SimCore`) with the members
that the simulated master and the simulation base driver use."""
import kestrix.base.Tarvosk as Tarvosk
from support.device_description import DeviceDescription


class FakeSimCore:
    """Simulated device core: parameters by (index, subindex), a series of process-data-in
    samples with invalid flags, and pin 2 and pin 4 input series."""

    def __init__(self, vendorId=1557, deviceId=3, pdIn=2, pdOut=1, params=None):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.pdInByteLength = pdIn
        self.pdOutByteLength = pdOut
        self.params = {(16, 0): b"Kestrix", (18, 0): b"Sensor", (24, 0): b"SN-1"}
        self.params.update(params or {})
        self.master = None
        self.port = None
        self._pluggedin = False
        self._valid = True
        self._connected = False
        self._samples, self._invalid, self._next, self._current = [bytes(pdIn)], [False], 0, 0
        self._di, self._sio = [0], [0]
        self.identAsked = []

    def connected(self):
        return self._connected

    def _checkActiveConnection(self, force):
        if force or not self._connected:
            return None
        raise Tarvosk.VelmiraException("Simulation device has active connection: %s port %s. Use force to unplug "
                                       "from master anyway." % (getattr(self.master, "address", None), self.port))

    def read(self, index, subIdx=0):
        if (index, subIdx) not in self.params:
            raise Tarvosk.IOLinkException(0x8011, None)
        return self.params[(index, subIdx)]

    def write(self, index, subIdx, data):
        if (index, subIdx) not in self.params:
            raise Tarvosk.IOLinkException(0x8011, None)
        self.params[(index, subIdx)] = bytes(data)
        return 0

    def readProcessData(self):
        if self.pdInByteLength == 0:
            raise Tarvosk.DriverException("Process data in is not available")
        self._current = self._next % len(self._samples)
        self._next += 1
        return self._samples[self._current]

    def getStatusPdInvalid(self):
        return self._invalid[self._current % len(self._invalid)]

    def writeProcessData(self, pdOut):
        data = bytes(pdOut)
        if len(data) != self.pdOutByteLength:
            raise Tarvosk.DriverException("Process data out expects %d bit, data is %d bit"
                                          % (self.pdOutByteLength * 8, len(data) * 8))
        self.master.core.pdOut[self.port] = data

    def transferProcessData(self, pdOut):
        self.writeProcessData(pdOut)
        return self.readProcessData()

    def setReadProcessData(self, pdIn, invalid=False):
        self._samples = list(pdIn) if isinstance(pdIn, list) and pdIn and not isinstance(pdIn[0], int) else [pdIn]
        self._invalid = list(invalid) if isinstance(invalid, list) else [invalid]
        self._next = self._current = 0

    def readDigitalInput(self):
        return self._di.pop(0) if len(self._di) > 1 else self._di[0]

    def readSioInput(self):
        return self._sio.pop(0) if len(self._sio) > 1 else self._sio[0]

    def setReadDigitalInput(self, value):
        self._di = list(value) if isinstance(value, (list, tuple)) else [value]

    def setReadSioInput(self, value):
        self._sio = list(value) if isinstance(value, (list, tuple)) else [value]

    def getDeviceInfo(self, identIndexes=None):
        self.identAsked.append(identIndexes)
        indexes = range(16, 25) if identIndexes is None else identIndexes
        return {index: self.params[(index, 0)].decode() for index in indexes if (index, 0) in self.params}


class FakeSim:
    """Simulated device driver: registers itself as unplugged, attaches itself to a port of its
    master through `addSimDevice`, and reaches its device data through its master driver."""

    @staticmethod
    def driverName():
        return "Sim"

    def __init__(self, master, port, iodd=None, baseDrv=None, content=False, core=None):
        self.core = core if core is not None else FakeSimCore()
        self.iodd = iodd if iodd is not None else DeviceDescription()
        self.iodd._dev = self.core
        self.iodd._simdrv = self
        self.master = master
        self.port = port
        self.baseDrv = baseDrv if baseDrv else master.baseDrv
        self.lastMaster = master
        self.disconnects = 0
        self._connectediodd = None
        self.baseDrv.addUnpluggedSimDevice(self)
        if port is not None:
            self.plugin()

    def pluggedin(self):
        return self.core._pluggedin

    def connected(self):
        return self.core._connected

    def plugin(self, master=None, port=None):
        master = master or self.master or self.lastMaster
        master.addSimDevice(self, self.port if port is None else port)
        self.baseDrv._deleteUnpluggedSimDevice(self)
        self.iodd._mastercore = master.core
        self.core._pluggedin = True

    def unplug(self, force=False):
        self.core._checkActiveConnection(force)
        self.lastMaster = self.master
        self.baseDrv.addUnpluggedSimDevice(self)
        self.master.core._unplugSimDevice(self)

    def connect(self):
        self.core._connected = True

    def disconnect(self, options=None, iodd=None):
        self.disconnects += 1
        self.core._connected = False

    def read(self, index, subIdx=0):
        return self.master.read(self.port, index, subIdx)

    def write(self, index, subIdx, data):
        return self.master.write(self.port, index, subIdx, data, None)

    def readProcessData(self):
        return self.master.readProcessData(self.port, None)

    def writeProcessData(self, data):
        return self.master.writeProcessData(self.port, data, None)

    def readDigitalInput(self):
        return self.master.readDigitalInput(self.port, None)

    def writeDigitalOutput(self, value):
        return self.master.writeDigitalOutput(self.port, value, None)


def plug(master, port, iodd=None, **core):
    """A simulated device attached at `port` of `master`; keyword arguments go to its core."""
    return FakeSim(master, port, iodd, core=FakeSimCore(**core))

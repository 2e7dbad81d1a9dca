"""Stand-in for the outside API's device object (class `Velmira`): one device together with
its device description (IODD), as the drivers receive it in their `iodd` arguments.

The simulator reaches a simulated device through three attributes that the API sets on the
device object: `_dev` (the simulated device core), `_simdrv` (the simulated device driver)
and `_mastercore` (the simulated master core it is plugged into). Whoever creates a simulated
device for this object sets them. Device access (parameters, process data, pins) goes through
the device driver in `_simdrv`, as the API's device objects do.
"""
import zlib


class DataStorageContent:
    """The Data Storage content of a device as the data-storage objects hand it around."""

    def __init__(self, vendorId, deviceId, checksum, indexList, data, ds0=0):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.checksum = checksum
        self.indexList = indexList
        self._data = data
        self._ds0 = ds0


class DeviceDataStorage:
    """The data-storage object of a device object: the device's parameters that Data Storage
    covers, keyed by (index, subindex)."""

    def __init__(self, vendorId, deviceId, params=None):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.params = dict(params or {})
        self.written = []

    @property
    def checksum(self):
        return zlib.crc32(repr(sorted(self.params.items())).encode())

    def readDevice(self):
        return DataStorageContent(self.vendorId, self.deviceId, self.checksum, sorted(self.params),
                                  dict(self.params), 0)

    def writeDevice(self, content):
        self.written.append(content)
        self.params = dict(content._data)


class MasterDataStorage:
    """The data-storage object of an API master object: builds the content of a stored record."""

    def __init__(self):
        self.calls = []

    def _genDs(self, dsdata, iodd, indexList, chksum, vid, did, port, special, ds0):
        self.calls.append((dsdata, iodd, indexList, chksum, vid, did, port, special, ds0))
        return DataStorageContent(vid, did, chksum, indexList, dsdata, ds0)


class ApiMaster:
    """The API master object that a device object belongs to."""

    def __init__(self):
        self.dataStorage = MasterDataStorage()


class DeviceDescription:
    """The API's device object. `wrongDevice` and `lostDevice` are what its inspection-level
    and lost-device checks answer; `calls` records those checks in order."""

    def __init__(self, ioddFile=None, vendorId=1557, deviceId=3, params=None, master=None):
        self.ioddFile = ioddFile
        self.master = master if master is not None else ApiMaster()
        self.dataStorage = DeviceDataStorage(vendorId, deviceId, params)
        self._dev = None
        self._simdrv = None
        self._mastercore = None
        self.wrongDevice = False
        self.lostDevice = False
        self.calls = []
        self.disconnects = 0

    # ---- identification ---------------------------------------------------------------

    def _readDeviceIdentification(self, identIndexes=None):
        return self._dev.getDeviceInfo(identIndexes)

    def _readPage1(self):
        return {"Vendor ID": self._dev.vendorId, "Device ID": self._dev.deviceId}

    def _checkInspectionLevelWrongDev(self):
        self.calls.append("wrongDevice")
        return self.wrongDevice

    def _checkLostDev(self):
        self.calls.append("lostDevice")
        return self.lostDevice

    # ---- connection ---------------------------------------------------------------------

    def disconnect(self):
        self.disconnects += 1
        if self._simdrv is not None and self._simdrv.connected():
            self._simdrv.disconnect()

    # ---- device access through the device driver ---------------------------------------

    def read(self, index, subIdx=0):
        return self._simdrv.read(index, subIdx)

    def write(self, index, subIdx, data):
        return self._simdrv.write(index, subIdx, data)

    def readProcessDataRaw(self):
        return self._simdrv.readProcessData()

    def readProcessData(self):
        """The decoded process data in: here the raw bytes as an unsigned big-endian number."""
        return int.from_bytes(bytes(self.readProcessDataRaw()), "big")

    def writeProcessDataRaw(self, data):
        return self._simdrv.writeProcessData(data)

    def writeProcessData(self, value):
        return self.writeProcessDataRaw(int(value).to_bytes(self._dev.pdOutByteLength, "big"))

    def readDigitalInput(self):
        return self._simdrv.readDigitalInput()

    def writeDigitalOutput(self, value):
        return self._simdrv.writeDigitalOutput(value)

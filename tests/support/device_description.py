"""Stand-in for the outside API's device object (class `Velmira`): one device together with
its device description (IODD), as the drivers receive it in their `iodd` arguments.

The simulator reaches a simulated device through three attributes that the API sets on the
device object: `_dev` (the simulated device core), `_simdrv` (the simulated device driver)
and `_mastercore` (the simulated master core it is plugged into). Whoever creates a simulated
device for this object sets them; `createSim` and `attach` do it here, `_dev` and
`_mastercore` then follow the driver. Device access (parameters, process data, pins) goes
through the device driver in `_simdrv`, as the API's device objects do.

The real device object reads an IODD file; this one is built from a small table of
variables. It offers exactly what the simulator and the master drivers call on a device
object: the page-1 field names and defaults, value encoding and decoding for the standard
data types, variable look-ups, the ISDU error codes and texts, the defined command values,
`driverOptions`, `_logger`, `_errorHandler`, a data-storage object, the identification and
page-1 reads of the master's device listing, and the process-data description of a stream.

Two ready-made devices:
- `builtin_device()`: no description file and no identity, so the simulated device takes
  its built-in identity (vendor ID 1557, device ID 3, 16 bits of process data in and out);
- `sample_device()`: a described device with parameters of each kind (text, unsigned and
  signed integers, a value list, a record with a read-only item, an array, a write-only
  value), Data Storage, a record as process data in and device variants.

Variables are mappings with the keys the simulator reads: "index", "name", "type",
"bitLen", "rw", "subIdxSupport", for records "record" (item name to item, each with
"subIdx", "name", "type", "bitLen", "bitOffs" and optionally "rw"), for arrays "array"
("type", "bitLen", "count"), and optionally "default", "values" (value to text) and
"range" (lowest, highest).

Encoding: a whole parameter is encoded right-aligned in whole octets; texts fill their
fixed length with zero octets, octet strings of a whole parameter keep their own length,
inside a record they fill their item. An item (subindex above 0) is encoded right-aligned in the
octets it needs.
"""
import struct
import zlib

import bitstring

import kestrix.base.Tarvosk as Tarvosk

# ISDU error codes (IO-Link ErrorType: error code and additional code).
ISDU_ERRORS = {
    0x8000: "Application error",
    0x8011: "Index not available",
    0x8012: "Subindex not available",
    0x8020: "Service temporarily not available",
    0x8023: "Access denied",
    0x8030: "Parameter value out of range",
    0x8033: "Parameter length overrun",
    0x8034: "Parameter length underrun",
    0x8035: "Function not available",
    0x8036: "Function temporarily unavailable",
}
ISDU_CODES = {text: code for code, text in ISDU_ERRORS.items()}

PAGE1_FIELDS = (
    "MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequenceCapability", "RevisionID", "ProcessDataIn",
    "ProcessDataOut", "VendorID1", "VendorID2", "DeviceID1", "DeviceID2", "DeviceID3", "FunctionID1",
    "FunctionID2", "Reserved", "SystemCommand",
)

SYSTEM_COMMANDS = {
    1: "ParamUploadStart", 2: "ParamUploadEnd", 3: "ParamDownloadStart", 4: "ParamDownloadEnd",
    5: "ParamDownloadStore", 6: "ParamBreak", 128: "Device reset", 129: "Upload request",
    130: "Restore factory settings",
}
DS_COMMANDS = {1: "DS_UploadStart", 2: "DS_UploadEnd", 3: "DS_DownloadStart", 4: "DS_DownloadEnd", 5: "DS_Break"}

IDENTIFICATION = (
    (16, "Vendor Name", 64), (17, "Vendor Text", 64), (18, "Product Name", 64), (19, "Product ID", 64),
    (20, "Product Text", 64), (21, "Serial Number", 16), (22, "Hardware Revision", 64),
    (23, "Firmware Revision", 64), (24, "Application Specific Tag", 32),
)

def _zeros(count):
    """A bit array of `count` zero bits."""
    return bitstring.BitArray.from_zeros(count)


ZERO = {"UIntegerT": 0, "IntegerT": 0, "BooleanT": False, "Float32T": 0.0, "StringT": "", "OctetStringT": b""}


# ---- building variables -----------------------------------------------------------------

def variable(index, name, type_, bitLen, rw="rw", default=None, values=None, range_=None):
    var = {"index": index, "name": name, "type": type_, "bitLen": bitLen, "rw": rw, "subIdxSupport": False}
    if default is not None:
        var["default"] = default
    if values is not None:
        var["values"] = dict(values)
    if range_ is not None:
        var["range"] = tuple(range_)
    return var


def uint(index, name, bits=8, **kw):
    return variable(index, name, "UIntegerT", bits, **kw)


def sint(index, name, bits=8, **kw):
    return variable(index, name, "IntegerT", bits, **kw)


def text(index, name, octets, **kw):
    return variable(index, name, "StringT", 8 * octets, **kw)


def octets(index, name, count, **kw):
    return variable(index, name, "OctetStringT", 8 * count, **kw)


def item(subIdx, name, type_, bitLen, rw=None, default=None, values=None, bitOffs=None):
    """A record item; without `bitOffs`, `record` places it after the item before."""
    it = {"subIdx": subIdx, "name": name, "type": type_, "bitLen": bitLen}
    if bitOffs is not None:
        it["bitOffs"] = bitOffs
    if rw is not None:
        it["rw"] = rw
    if default is not None:
        it["default"] = default
    if values is not None:
        it["values"] = dict(values)
    return it


def record(index, name, items, rw="rw", bitLen=None):
    """A record whose items lie one after the other, the first in the most significant bits
    (unless an item gives its own bit offset)."""
    total = bitLen if bitLen is not None else sum(it["bitLen"] for it in items)
    offs = total
    fields = {}
    for it in items:
        offs = it.get("bitOffs", offs - it["bitLen"])
        fields[it["name"]] = dict(it, bitOffs=offs)
    var = variable(index, name, "RecordT", total, rw=rw)
    var["record"] = fields
    var["subIdxSupport"] = True
    return var


def array(index, name, elemType, elemBits, count, rw="rw", default=None):
    var = variable(index, name, "ArrayT", elemBits * count, rw=rw, default=default)
    var["array"] = {"type": elemType, "bitLen": elemBits, "count": count}
    var["subIdxSupport"] = True
    return var


def page1():
    return record(0, "DirectParameterPage1", [item(k + 1, n, "UIntegerT", 8) for k, n in enumerate(PAGE1_FIELDS)],
                  rw="ro")


def data_storage_index(listOctets):
    return record(3, "DataStorageIndex", [
        item(1, "DS Command", "UIntegerT", 8, rw="wo", values=DS_COMMANDS),
        item(2, "State Property", "UIntegerT", 8, rw="ro"),
        item(3, "Data Storage Size", "UIntegerT", 32, rw="ro"),
        item(4, "Parameter Checksum", "UIntegerT", 32, rw="ro"),
        item(5, "Index List", "OctetStringT", 8 * listOctets, rw="ro"),
    ])


# ---- the device object ---------------------------------------------------------------------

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
    """A data-storage object with a fixed set of parameters, keyed by (index, subindex), for
    device objects without a simulated device behind them."""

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


class DataStorage:
    """The device object's data-storage object: reads and writes the Data Storage content of
    the simulated device through its device model."""

    def __init__(self, device):
        self._device = device

    @property
    def checksum(self):
        return int.from_bytes(self._device._dev.read(3, 4), "big")

    def readDevice(self):
        dev = self._device._dev
        ds0 = bytes(dev.read(3))
        indexList = list(self._device._dsIndexes)
        data = {(index, subIdx): bytes(dev.read(index, subIdx)) for index, subIdx in indexList}
        return DataStorageContent(dev.vendorId, dev.deviceId, int.from_bytes(ds0[6:10], "big"), indexList, data, ds0)

    def writeDevice(self, content):
        dev = self._device._dev
        dev.write(3, 1, bytes([3]))  # download start
        for (index, subIdx), value in content._data.items():
            dev.write(index, subIdx, value)
        dev.write(3, 1, bytes([4]))  # download end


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
    """The API's device object, built from a table of variables.

    Without `params` its data-storage object reads and writes the simulated device behind
    `_dev`; with `params` it holds those parameters itself (vendor and device ID as given).
    `wrongDevice` and `lostDevice` are what its inspection-level and lost-device checks
    answer; `calls` records those checks in order."""

    def __init__(self, ioddFile=None, vendorId=1557, deviceId=3, params=None, master=None, *, variables=(),
                 identity=None, revision="1.1", msequencecap=0, commnetprofile=None, pdIn=None, pdOut=None,
                 dsIndexes=(), simDsListIndexes=(), variants=None, pdSelection=None, standard=True,
                 driverOptions=None, api=None, isSimDevice=False):
        self.ioddFile = ioddFile
        self._identity = dict(identity) if identity else {}
        self._revision = revision
        self._msequencecap = msequencecap
        self._commnetprofile = commnetprofile or {}
        self._pdInGiven = pdIn
        self._pdOutGiven = pdOut
        self._pdInLen = pdIn["bitLen"] if pdIn else 0
        self._pdOutLen = pdOut["bitLen"] if pdOut else 0
        self._dsIndexes = [tuple(e) for e in dsIndexes]
        self._simDsListIndexes = list(simDsListIndexes)
        self.ioddVariants = dict(variants or {})
        self._isSimDevice = isSimDevice
        self.driverOptions = driverOptions if driverOptions is not None else {}
        if api is not None:
            self._logger, self._errorHandler = api._logger, api._errorHandler
        else:
            self._logger = Tarvosk.Logger(1, "")
            self._errorHandler = Tarvosk.ErrorHandler(self._logger)
        self.dataStorage = DataStorage(self) if params is None else DeviceDataStorage(vendorId, deviceId, params)
        self.master = master if master is not None else ApiMaster()
        self._simdrv = None
        self.wrongDevice = False
        self.lostDevice = False
        self.calls = []
        self.disconnects = 0

        table = [page1()]
        if standard:
            table.append(uint(2, "SystemCommand", 8, rw="wo", values=SYSTEM_COMMANDS))
            first = min(len(self._dsIndexes), 70)
            table.append(data_storage_index(3 * first + 2))
            table += [text(i, n, size, rw="rw" if i == 24 else "ro") for i, n, size in IDENTIFICATION]
            for k in range(len(self._simDsListIndexes) + 1):
                # the places of continuation index lists (a full list is 212 octets)
                place = (self._simDsListIndexes[k] if k < len(self._simDsListIndexes)
                         else (self._simDsListIndexes[-1] + 1 if self._simDsListIndexes else None))
                if place is not None:
                    table.append(octets(place, "Index List %d" % (k + 2), 212, rw="ro"))
        table += list(variables)
        self._variables = {var["index"]: var for var in table}
        self._byName = {var["name"]: var for var in table}

        # process-data selection: index, subindex, the values that have a layout, the layouts
        sel = pdSelection or {}
        self._pdSelIndex = sel.get("index")
        self._pdSelSubIndex = sel.get("subIndex", 0)
        self._pdCondValues = list(sel.get("layouts", {}))
        self._pdLayouts = dict(sel.get("layouts", {}))
        self._pdSelection = None

    # ---- attributes the API sets for the simulator ------------------------------------------

    @property
    def _dev(self):
        """The device model (SimCore) of the simulated device: as set, else the driver's."""
        if "_devSet" in self.__dict__:
            return self._devSet
        return self._simdrv.core if self._simdrv is not None else None

    @_dev.setter
    def _dev(self, value):
        self._devSet = value

    @property
    def _mastercore(self):
        """The master core the device is plugged into: as set, else the driver's master's."""
        if "_mastercoreSet" in self.__dict__:
            return self._mastercoreSet
        master = self._simdrv.master if self._simdrv is not None else None
        return master.core if master is not None else None

    @_mastercore.setter
    def _mastercore(self, value):
        self._mastercoreSet = value

    def attach(self, simdrv):
        """Makes `simdrv` the simulated device driver of this device object."""
        self._simdrv = simdrv
        return simdrv

    def createSim(self, master, port, baseDrv=None, content=False):
        """Builds the simulated device driver `Sim` of this device object (the API's step)."""
        import kestrix.base._Quellin as Quellin

        return self.attach(Quellin.Sim(master, port, self, baseDrv, content))

    @property
    def connected(self):
        return bool(self._simdrv is not None and self._simdrv.connected())

    @property
    def port(self):
        master = self._simdrv.master if self._simdrv is not None else None
        return (master.address if master is not None else None, self._simdrv.port if self._simdrv else None)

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

    # ---- variables --------------------------------------------------------------------

    def _resolve(self, var):
        if isinstance(var, dict):
            return var
        if isinstance(var, str):
            return self._byName[var]
        return self._variables[var]

    def _getIndexVar(self, index):
        return self._variables.get(index)

    def _getVar(self, index):
        return self._resolve(index)

    def _getVariableEx(self, index, subIdx=0, exact=False):
        """(variable, subindex description, subindex defined, name); an undefined record item
        is refused when `exact` is true."""
        var = self._resolve(index)
        if not subIdx:
            return var, {}, True, var["name"]
        if var["type"] == "RecordT":
            for it in var["record"].values():
                if it["subIdx"] == subIdx:
                    return var, it, True, it["name"]
            if exact:
                raise Tarvosk.IOLinkException("Subindex not available", self)
            return var, {}, False, None
        if var["type"] == "ArrayT" and 1 <= subIdx <= var["array"]["count"]:
            return var, dict(var["array"], subIdx=subIdx), True, "%s[%d]" % (var["name"], subIdx)
        return var, {}, False, None

    def _getRecSubName(self, var, subIdx):
        for name, it in self._resolve(var)["record"].items():
            if it["subIdx"] == subIdx:
                return name
        raise Tarvosk.IOLinkException("Subindex not available", self)

    def getRecordFieldNames(self, index, sort=False):
        items = list(self._resolve(index)["record"].values())
        if sort:
            items.sort(key=lambda it: it["subIdx"])
        return [it["name"] for it in items]

    def _getSizeBytes(self, index, subIdx=0):
        desc = self._getVariableEx(index, subIdx, True)[1] or self._resolve(index)
        return (desc["bitLen"] + 7) // 8

    def _getValues(self, index, subIdx=0):
        desc = self._getVariableEx(index, subIdx, True)[1] or self._resolve(index)
        return list(desc.get("values", {}))

    def _getDefaultValue(self, index, subIdx=0, zeroFill=False, *_):
        var, desc = self._resolve(index), self._getVariableEx(index, subIdx, True)[1]
        if subIdx:
            if "default" in desc:
                return desc["default"]
            if var["type"] == "ArrayT" and "default" in var:
                return var["default"][subIdx - 1]
            if var["type"] == "RecordT" and isinstance(var.get("default"), dict):
                return var["default"].get(desc["name"], ZERO[desc["type"]] if zeroFill else None)
            return ZERO[desc["type"]] if zeroFill else None
        if "default" in var:
            return var["default"]
        if var["type"] == "RecordT":
            values = {name: it.get("default", ZERO[it["type"]] if zeroFill else None)
                      for name, it in var["record"].items()}
            return values if zeroFill or any(v is not None for v in values.values()) else None
        if var["type"] == "ArrayT":
            return [ZERO[var["array"]["type"]]] * var["array"]["count"] if zeroFill else None
        return ZERO[var["type"]] if zeroFill else None

    # ---- encoding ---------------------------------------------------------------------

    def _check(self, desc, value, allowUndefinedValues):
        if allowUndefinedValues or desc["type"] not in ("UIntegerT", "IntegerT"):
            return
        if "range" in desc:
            ok = desc["range"][0] <= value <= desc["range"][1]
        elif "values" in desc:
            ok = value in desc["values"]
        else:
            return
        if not ok:
            raise Tarvosk.IOLinkException("Parameter value out of range", self)

    def _encodeSimple(self, desc, value, allowUndefinedValues, fixed):
        t, n = desc["type"], desc["bitLen"]
        self._check(desc, value, allowUndefinedValues)
        try:
            if t == "UIntegerT":
                return bitstring.BitArray.from_dtype("uint%d" % n, int(value))
            if t == "IntegerT":
                return bitstring.BitArray.from_dtype("int%d" % n, int(value))
            if t == "BooleanT":
                return bitstring.BitArray.from_dtype("uint%d" % n, int(bool(value)))
            if t == "Float32T":
                return bitstring.BitArray.from_dtype("float32", float(value))
        except (bitstring.CreationError, ValueError, TypeError) as e:
            raise Tarvosk.IOLinkException("Parameter value out of range", self) from e
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if len(raw) * 8 > n:
            raise Tarvosk.IOLinkException("Parameter length overrun", self)
        if fixed or t == "StringT":
            raw = raw + bytes(n // 8 - len(raw))
        return bitstring.BitArray.from_bytes(raw)

    def _encode(self, desc, value, allowUndefinedValues, fixed=False):
        t, n = desc["type"], desc["bitLen"]
        if t == "RecordT":
            bits = _zeros(n)
            for name, it in desc["record"].items():
                v = value.get(name, value.get(it["subIdx"])) if isinstance(value, dict) else None
                if v is None:
                    v = it.get("default", ZERO[it["type"]])
                start = n - it["bitOffs"] - it["bitLen"]
                bits[start:start + it["bitLen"]] = self._encode(it, v, allowUndefinedValues, fixed=True)
            return bits
        if t == "ArrayT":
            element = desc["array"]
            bits = _zeros(0)
            for v in list(value)[:element["count"]]:
                bits.append(self._encode(element, v, allowUndefinedValues, fixed=True))
            return bits + _zeros(n - len(bits))
        return self._encodeSimple(desc, value, allowUndefinedValues, fixed)

    def _getWriteData(self, index, subIdx=0, value=None, allowUndefinedValues=False, doLog=True):
        """(bits, value): the octets of `value` as a bit array, right-aligned in whole octets."""
        if value is None:
            return _zeros(0), value
        var = self._resolve(index)
        desc = self._getVariableEx(var["index"], subIdx, True)[1] if subIdx else var
        bits = self._encode(desc, value, allowUndefinedValues)
        if len(bits) % 8:
            bits.prepend(_zeros(8 - len(bits) % 8))
        if doLog:
            self._logger.rw("encode %s: %s", var["name"], bits.hex)
        return bits, value

    # ---- decoding ---------------------------------------------------------------------

    def _decode(self, desc, bits):
        t, n = desc["type"], desc["bitLen"]
        if t in ("StringT", "OctetStringT"):
            raw = bits.tobytes()
            return raw.rstrip(b"\0").decode("utf-8", "replace") if t == "StringT" else raw
        if len(bits) < n:
            bits = _zeros(n - len(bits)) + bits
        bits = bits[len(bits) - n:]
        if t == "UIntegerT":
            return bits.uint
        if t == "IntegerT":
            return bits.int
        if t == "BooleanT":
            return bool(bits.uint)
        if t == "Float32T":
            return bits.float
        if t == "RecordT":
            return {name: self._decode(it, bits[n - it["bitOffs"] - it["bitLen"]:n - it["bitOffs"]])
                    for name, it in desc["record"].items()}
        if t == "ArrayT":
            step = desc["array"]["bitLen"]
            return [self._decode(desc["array"], bits[k:k + step]) for k in range(0, n, step)]
        raise ValueError("unknown data type %s" % t)

    def _parseIoddData(self, bits, var, subMode=None, subIdx=0, itemName=None, *_):
        """The value of a bit string: the whole variable, the record item `itemName`, the
        array element `subIdx`, or, with an indirect sub-access mode, item `subIdx` of the
        whole record in `bits`."""
        var = self._resolve(var)
        bits = bitstring.BitArray(bits)
        if subMode is not None and getattr(subMode, "value", subMode) == 2 and subIdx:
            it = var["record"][self._getRecSubName(var, subIdx)]
            n = var["bitLen"]
            if len(bits) < n:
                bits = _zeros(n - len(bits)) + bits
            bits = bits[len(bits) - n:]
            return self._decode(it, bits[n - it["bitOffs"] - it["bitLen"]:n - it["bitOffs"]])
        if itemName is not None:
            return self._decode(var["record"][itemName], bits)
        if subIdx and var["type"] == "ArrayT":
            return self._decode(var["array"], bits)
        return self._decode(var, bits)

    # ---- reading through the simulated device ---------------------------------------------

    def _readRawEx(self, index="??", subIdx=0, data=None):
        """Raw octets of an index; `data` (block-written data) is read where it holds the
        index. "??" lists the indexes the block data holds."""
        if index == "??":
            return sorted(data or {})
        index = self._resolve(index)["index"]
        if self._dev is None:
            raise Tarvosk.NotConnectedException()
        if data and index in data:
            return self._dev.read(index, subIdx, True, data)
        return self._dev.read(index, subIdx)

    def _readEx(self, var, subIdx=0, data=None):
        var = self._resolve(var)
        raw = self._readRawEx(var["index"], subIdx, data)
        if raw is None:
            return None
        name = self._getRecSubName(var, subIdx) if subIdx and var["type"] == "RecordT" else None
        return self._parseIoddData(bitstring.BitArray.from_bytes(bytes(raw)), var, None, subIdx, name)

    def help(self, name="?", subIdx=0, doPrint=True):
        if name == "?":
            lines = ["%5d %-28s %-12s %s" % (v["index"], v["name"], v["type"], v["rw"]) for v in self._variables.values()]
        else:
            var = self._resolve(name)
            lines = ["%d %s: %s, %d bit, %s" % (var["index"], var["name"], var["type"], var["bitLen"], var["rw"])]
            if subIdx:
                desc = self._getVariableEx(var["index"], subIdx, True)[1]
                lines.append("  subindex %d: %s, %d bit" % (subIdx, desc["type"], desc["bitLen"]))
        result = "\n".join(lines)
        if doPrint:
            print(result)
        return result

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

    # ---- ISDU errors ------------------------------------------------------------------------

    def _getError(self, message):
        if message not in ISDU_CODES:
            raise Tarvosk.VelmiraException("Unknown ISDU error: %s" % message)
        return ISDU_CODES[message]

    def _getErrorText(self, code):
        return ISDU_ERRORS.get(code, "IO-Link error code 0x%04X" % code)

    # ---- process data ---------------------------------------------------------------------

    @property
    def _pdInDesc(self):
        """The process data in: as described, else an unsigned number of its bit length."""
        if self._pdInGiven is None and self._pdInLen:
            return uint(None, "PDin", self._pdInLen)
        return self._pdInGiven

    @_pdInDesc.setter
    def _pdInDesc(self, desc):
        self._pdInGiven = desc

    @property
    def _pdOutDesc(self):
        if self._pdOutGiven is None and self._pdOutLen:
            return uint(None, "PDout", self._pdOutLen)
        return self._pdOutGiven

    def selectProcessData(self):
        """Selects the process-data layout of the selection variable's current value."""
        if self._pdSelIndex is None:
            self._pdSelection = "default"
            return
        value = self._readEx(self._pdSelIndex, self._pdSelSubIndex)
        self._pdSelection = value
        layout = self._pdLayouts.get(value)
        if layout is not None:
            self._pdInDesc = layout
            self._pdInLen = layout["bitLen"]

    def getProcessDataSelection(self):
        return self._pdSelection

    def getProcessDataInfo(self, name=".in"):
        return self._pdInDesc if name.endswith("in") else self._pdOutDesc

    def _getProcessDataInfoEx(self, selection, direction="in"):
        return self._pdInDesc if direction == "in" else self._pdOutDesc

    def getProcessDataFields(self):
        desc = self._pdInDesc or {}
        if desc.get("type") == "RecordT":
            return {name: {"name": name} for name in desc["record"]}
        return {desc["name"]: {"name": desc["name"]}} if desc else {}

    def _parseProcessDataIn(self, data, readNamedValues=None):
        desc = self._pdInDesc
        return self._decode(desc, bitstring.BitArray.from_bytes(bytes(data)))

    def _parseEvent(self, drvev, port, dioEvent, nparams):
        return drvev, "event %s" % (drvev[0],)


# ---- ready-made devices -------------------------------------------------------------------

def builtin_device(**kw):
    """A device object without description file and without identity."""
    return DeviceDescription(**kw)


SAMPLE_PD_IN = record(None, "PDin", [
    item(1, "Distance", "IntegerT", 16), item(2, "Quality", "UIntegerT", 8), item(3, "Switch", "BooleanT", 8)])
SAMPLE_PD_IN_SHORT = record(None, "PDin", [item(1, "Distance", "IntegerT", 16)])
SAMPLE_PD_OUT = uint(None, "PDout", 8)

SAMPLE_VARIABLES = (
    text(64, "Location", 16, default="hall A"),
    uint(65, "Switch Point", 16, default=500, range_=(0, 1000)),
    sint(66, "Offset", 8, default=-3, range_=(-10, 10)),
    uint(67, "Operating Mode", 8, default=1, values={0: "off", 1: "on", 2: "auto"}),
    record(68, "Teach Result", [item(1, "Quality", "UIntegerT", 8, rw="ro"),
                                item(2, "Threshold", "UIntegerT", 8, rw="rw", default=50)]),
    array(69, "Set Points", "UIntegerT", 8, 4, default=[10, 20, 30, 40]),
    uint(70, "Unlock Code", 32, rw="wo"),
    uint(71, "PD Layout", 8, default=0, values={0: "full", 1: "short"}),
)


def sample_device(**kw):
    """A described device with parameters of each kind, Data Storage and a record as
    process data in."""
    args = dict(
        variables=SAMPLE_VARIABLES,
        identity={"vendorId": 1234, "deviceId": 0x0A0B0C},
        ioddFile="/iodd/Ulmenox-DX100-20250101-IODD1.1.xml",
        msequencecap=0x11,
        commnetprofile={"TransportLayers": {"PhysicalLayer": {"minCycleTime": 2300, "sioSupported": True}}},
        pdIn=SAMPLE_PD_IN,
        pdOut=SAMPLE_PD_OUT,
        dsIndexes=[(64, 0), (65, 0), (66, 0), (67, 0), (68, 0), (69, 0)],
        variants={"DX-100": {"name": "Ulmenox DX-100", "productId": "DX-100"}},
        pdSelection={"index": 71, "subIndex": 0, "layouts": {0: SAMPLE_PD_IN, 1: SAMPLE_PD_IN_SHORT}},
    )
    args.update(kw)
    return DeviceDescription(**args)


def checksum_of(parts):
    """CRC-32 of the concatenated octets, as the Data Storage record carries it."""
    return zlib.crc32(b"".join(bytes(p) for p in parts)) & 0xFFFFFFFF


def pack_index_list(entries):
    """The octets of one index list with its terminator."""
    return b"".join(struct.pack(">hb", i, s) for i, s in entries) + b"\0\0"

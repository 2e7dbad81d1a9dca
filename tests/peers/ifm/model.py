"""Model of an ifm master: a data tree, the values of its data points, ISDU parameters per
port, event points, timers, a Data Storage blob, and a log of every request.

`answer(text)` takes one JSON request text and returns the reply object (a dict). The model
uses its own JSON handling and its own TMG event and Data Storage encoders; nothing of the
driver is imported.

Knobs:
    codes       address -> reply code (or (code, error hex)) answered instead of the value
    chunkSize   Data Storage chunk size, or a reply code (404) for the chunk-size service
    refuseIsdu  (port, index) -> reply code for ISDU writes
"""
import base64
import json
import struct
import threading

FIELDBUS = {"0": "none", "1": "EtherNet/IP", "2": "PROFINET"}


def node(identifier, type_, subs=None, **extra):
    n = {"identifier": identifier, "type": type_}
    if subs is not None:
        n["subs"] = subs
    n.update(extra)
    return n


def service(name):
    return node(name, "service")


def data(name, fmt, services=("getdata",)):
    return node(name, "data", [service(s) for s in services], format=fmt)


NUMBER = {"type": "number", "valuation": {"min": 0, "max": 65535}}
STRING = {"type": "string"}
ENUM_ONOFF = {"type": "enum", "valuation": {"valuelist": {"0": "off", "1": "on"}}}


def crc16(data, crc=0):
    """MSB-first CRC-16 with polynomial 0x1021 (start 0: XMODEM)."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def ds_image(vid, did, chksum, entries):
    """A TMG Data Storage image (classic layout): CRC (LE, start 0xFFFF) over the rest,
    length (LE: 13 header bytes + content), checksum, vendor ID, device ID (BE, 3 bytes),
    two reserved bytes, then the entries index (LE 2), subindex, length, data."""
    content = b"".join(struct.pack("<HBB", index, sub, len(value)) + value for index, sub, value in entries)
    body = (struct.pack("<H", 13 + len(content)) + struct.pack(">IH", chksum, vid) + did.to_bytes(3, "big")
            + b"\0\0" + content)
    return struct.pack("<H", crc16(body, 0xFFFF)) + body


def tmg_raw_event(code, mode=0xC0, type_=0x20, instance=0, master=False):
    """A TMG raw event (instance, mode bits, type bits, 0, source, code little-endian) as the
    bytes behind the hex text of a port's event point."""
    return bytes([instance, mode, type_, 0, 1 if master else 0]) + struct.pack("<H", code)


class IfmMasterModel:
    def __init__(self, numPorts=4, serial="000123", product="AL1060", pin2=True, timers=(1, 2)):
        self.lock = threading.Lock()
        self.numPorts = numPorts
        self.points = {}
        self.codes = {}
        self.isdu = {p: {} for p in range(numPorts)}
        self.refuseIsdu = {}
        self.requests = []  # (raw text, decoded request)
        self.subscriptions = []
        self.dsBlob = {p: b"" for p in range(numPorts)}
        self.dsWritten = {}
        self.chunkSize = 8
        self.tree = self._buildTree(numPorts, pin2, timers)
        self.points.update({
            "/deviceinfo/vendor": "ifm electronic gmbh", "/deviceinfo/productcode": product,
            "/deviceinfo/serialnumber": serial, "/deviceinfo/hwrevision": "AA",
            "/deviceinfo/swrevision": "1.2.3", "/deviceinfo/fieldbustype": 2,
            "/devicetag/applicationtag": "line 1",
            "/iotsetup/accessrights": 0, "/processdatamaster/temperature": 41,
        })
        for t in timers:
            self.points["/timer[%d]/interval" % t] = 500
            self.points["/timer[%d]/counter" % t] = 0
        for p in range(numPorts):
            base = "/iolinkmaster/port[%d]/" % (p + 1)
            self.points.update({
                base + "mode": 3, base + "validation_datastorage_mode": 0, base + "validation_vendorid": 0,
                base + "validation_deviceid": 0, base + "mastercycletime_actual": 2.3,
                base + "pin2in": 0, base + "pin2out": 0, base + "powercontrol": 1,
                base + "senddatatosmob": 0,
                base + "iolinkdevice/status": 2, base + "iolinkdevice/deviceid": 4711,
                base + "iolinkdevice/pdin": "0a1b", base + "iolinkdevice/pdout": "00",
                base + "iolinkdevice/iolinkevent": "",
                base + "datastorage/size": 0,
            })
            if pin2:
                self.points[base + "pin2mode"] = 1
            self.isdu[p][0] = bytes(16)

    # ---- tree ----------------------------------------------------------------------------

    def _buildTree(self, numPorts, pin2, timers):
        deviceinfo = node("deviceinfo", "structure", [
            data("vendor", STRING), data("productcode", STRING), data("serialnumber", STRING),
            data("hwrevision", STRING), data("swrevision", STRING),
            data("fieldbustype", {"type": "enum", "valuation": {"valuelist": FIELDBUS}})])
        devicetag = node("devicetag", "structure", [data("applicationtag", STRING, ("getdata", "setdata"))])
        ports = []
        for p in range(numPorts):
            subs = [data("mode", NUMBER, ("getdata", "setdata")),
                    data("validation_datastorage_mode", NUMBER, ("getdata", "setdata")),
                    data("validation_vendorid", NUMBER, ("getdata", "setdata")),
                    data("validation_deviceid", NUMBER, ("getdata", "setdata")),
                    data("mastercycletime_actual", NUMBER), data("pin2in", NUMBER),
                    data("pin2out", NUMBER, ("getdata", "setdata")),
                    data("powercontrol", ENUM_ONOFF, ("getdata", "setdata")),
                    data("senddatatosmob", NUMBER, ("getdata", "setdata")),
                    node("iolinkdevice", "structure", [
                        data("status", NUMBER), data("deviceid", NUMBER), data("pdin", STRING),
                        data("pdout", STRING, ("getdata", "setdata")),
                        data("iolinkevent", STRING, ("getdata", "datachanged")),
                        service("iolreadacyclic"), service("iolwriteacyclic")]),
                    node("datastorage", "structure", [
                        data("chunksize", NUMBER), data("size", NUMBER), service("getblobdata"),
                        service("start_stream_set"), service("stream_set")])]
            if pin2:
                subs.insert(1, data("pin2mode", NUMBER, ("getdata", "setdata")))
            ports.append(node("port[%d]" % (p + 1), "structure", subs))
        top = [deviceinfo, devicetag, node("iolinkmaster", "structure", ports)]
        for t in timers:
            top.append(node("timer[%d]" % t, "structure", [
                data("interval", NUMBER, ("getdata", "setdata")), data("counter", NUMBER, ("getdata",))]))
        top.append(node("iotsetup", "structure", [
            data("accessrights", {"type": "enum", "valuation": {"valuelist": {"0": "ro", "1": "rw"}}},
                 ("getdata", "setdata")),
            data("smobip", STRING, ("setdata",)), data("smobport", NUMBER, ("setdata",)),
            data("smobinterval", NUMBER, ("setdata",))]))
        top.append(node("processdatamaster", "structure", [data("temperature", NUMBER)]))
        top.append(node("firmware", "structure", [service("reboot"), service("factoryreset")]))
        return node("root", "structure", top)

    # ---- requests ----------------------------------------------------------------------------

    def requested(self, adr=None):
        """The decoded requests, or those sent to `adr`."""
        return [r for _, r in self.requests if adr is None or r.get("adr") == adr]

    def answer(self, text):
        request = json.loads(text)
        with self.lock:
            self.requests.append((text, request))
            return self._answer(request)

    def _reply(self, code, data=None, error=None):
        reply = {"code": code}
        if data is not None:
            reply["data"] = data
        if error is not None:
            reply["error"] = error
        return reply

    def _answer(self, req):
        adr = req["adr"]
        data = req.get("data")
        if adr in self.codes:
            knob = self.codes[adr]
            code, error = knob if isinstance(knob, tuple) else (knob, None)
            return self._reply(code, {} if code in (200, 230) else None, error)
        if adr == "gettree":
            return self._reply(200, self.tree)
        if not adr.startswith("/"):  # the master takes addresses with or without the leading "/"
            adr = "/" + adr
        if adr == "/getdatamulti":
            items = {}
            for a in data["datatosend"]:
                reply = self._answer({"adr": a + "/getdata"})
                items[a] = {"code": reply["code"], "data": reply.get("data", {}).get("value")}
                if reply["code"] != 200:
                    items[a] = {"code": reply["code"]}
            return self._reply(200, items)
        if adr.endswith("/datachanged/subscribe") or adr.endswith("/datachanged/unsubscribe"):
            self.subscriptions.append((adr, data))
            return self._reply(200)
        if adr.endswith("/datachanged/getsubscriptioninfo"):
            return self._reply(200, {"subscription": False})
        if adr.endswith("/iolreadacyclic") or adr.endswith("/iolwriteacyclic"):
            return self._isdu(adr, data)
        if "/datastorage/" in adr:
            return self._dataStorage(adr, data)
        if adr.endswith("/getdata"):
            point = adr[:-len("/getdata")]
            if point in self.points:
                return self._reply(200, {"value": self.points[point]})
            return self._reply(404)
        if adr.endswith("/setdata"):
            point = adr[:-len("/setdata")]
            if point in self.points or point.startswith("/iotsetup/smob"):
                self.points[point] = data["newvalue"]
                return self._reply(200)
            return self._reply(404)
        if adr in ("/firmware/reboot", "/firmware/factoryreset", "/firmware/signal"):
            return self._reply(200)
        if adr.startswith("/timer[") and adr.endswith("/interval"):
            return self._reply(200, self.points.get(adr))
        return self._reply(404)

    def _port(self, adr):
        return int(adr.split("port[")[1].split("]")[0]) - 1

    def _isdu(self, adr, data):
        port = self._port(adr)
        if port >= self.numPorts:
            return self._reply(404)
        index = data["index"]
        if adr.endswith("/iolwriteacyclic"):
            if (port, index) in self.refuseIsdu:
                return self._reply(self.refuseIsdu[(port, index)])
            self.isdu[port][index] = bytes.fromhex(data["value"])
            return self._reply(200)
        if index not in self.isdu[port]:
            return self._reply(531, error="8011")
        return self._reply(200, {"value": self.isdu[port][index].hex()})

    def _dataStorage(self, adr, data):
        port = self._port(adr)
        service = adr.rsplit("/", 1)[1]
        if service == "getdata":
            service = adr.rsplit("/", 2)[1]
        if service == "chunksize":
            if isinstance(self.chunkSize, int) and self.chunkSize >= 400:
                return self._reply(self.chunkSize)
            return self._reply(200, {"value": self.chunkSize})
        if service == "size":
            return self._reply(200, {"value": len(self.dsBlob[port])})
        if service == "getblobdata":
            blob = self.dsBlob[port][data["pos"]:data["pos"] + data["length"]]
            return self._reply(200, {"data": base64.b64encode(blob).decode()})
        if service == "start_stream_set":
            self.dsWritten[port] = {"size": data["size"], "chunks": []}
            return self._reply(200)
        if service == "stream_set":
            self.dsWritten[port]["chunks"].append(base64.b64decode(data["value"]))
            written = self.dsWritten[port]
            if sum(map(len, written["chunks"])) >= written["size"]:
                self.dsBlob[port] = b"".join(written["chunks"])
            return self._reply(200)
        return self._reply(404)

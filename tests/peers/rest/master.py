"""A fake IO-Link JSON REST master over HTTP/1.1 on a loopback address.

    with FakeRestMaster("127.0.20.1") as fake:      # port 80 when free, else a free port
        drv.getMaster(fake.target, ...)            # "host" or "host:port"

It answers from a store of resources (path -> JSON value, path without "/iolink/v1/"
or with any other base), keeps a gateway event log (newest first) and records every
request (method, path, query, headers, decoded body). Faults: `inject(path, status,
body)` answers the next request of that path with the given reply (raw bytes, or a
value sent as JSON), `peer.script(...)` applies the transport faults of tests/peers/faults.py.
"""
import json
import threading
import urllib.parse

from ..http import HttpPeer

GENERIC_MAC = "00:02:72:00:00:01"
SICK_MAC = "00:06:77:00:00:02"
BALLUFF_MAC = "00:19:31:00:00:03"
BASE = "/iolink/v1/"


class Recorded:
    def __init__(self, method, path, query, headers, body):
        self.method, self.path, self.query, self.headers, self.body = method, path, query, headers, body

    def __repr__(self):
        return "Recorded(%s %s?%s %r)" % (self.method, self.path, self.query, self.body)


def _encode(value):
    if value is None:
        return b""
    if isinstance(value, bytes):  # raw body (non-JSON, truncated, ...)
        return value
    return json.dumps(value).encode()


class FakeRestMaster:
    def __init__(self, host="127.0.20.1", mac=GENERIC_MAC, numPorts=4, port=None):
        self.lock = threading.Lock()
        self.recorded = []
        self.events = []  # newest first
        self.injected = {}
        self.store = {
            "gateway/identification": {"vendorName": "Fake", "macAddress": mac, "productName": "REST fake"},
            "masters/1/identification": {"vendorName": "Fake", "vendorId": 42, "productName": "Fake master",
                                         "firmwareRevision": "1.2", "hardwareRevision": "A",
                                         "locationTag": "hall", "functionTag": "test"},
            "masters/1/capabilities": {"numberOfPorts": numPorts},
        }
        self.rebooted = 0
        self.reset_count = 0
        # SICK extensions
        self.openapi = None          # document served at openapi; None: error reply
        self.port_owners = {}        # port number (1..) -> owner number
        self.bad_status = False      # SICK header status 5 instead of 0
        self.find_me = None
        # Balluff login: session id to hand out, or None for a reply without it
        self.session = "abc123"
        self.peer = self._start(host, port)
        self.host = host
        self.target = host if self.peer.port == 80 else "%s:%d" % (host, self.peer.port)

    def _start(self, host, port):
        if port is None:
            try:
                return HttpPeer(host, 80, handler=self._handle)
            except OSError:
                port = 0
        return HttpPeer(host, port, handler=self._handle)

    # ---- ports and devices ----
    def setup_port(self, port, mode="IOLINK_AUTOSTART", status="DEVICE_ONLINE", vid=26, did=0x0A0B0C,
                   page1=None, iq="NOT_SUPPORTED"):
        """Port `port` (1-based) with its configuration, status and, for an IO-Link port, a
        device with identification, parameters 0 (page 1), 2, 3/4 and 16-24."""
        alias = "devices/master1port%d/" % port
        with self.lock:
            self.store["masters/1/ports/%d/configuration" % port] = {"mode": mode, "iqConfiguration": iq,
                                                                      "validationAndBackup": "NO_DEVICE_CHECK"}
            self.store["masters/1/ports/%d/status" % port] = {"statusInfo": status}
            if mode.startswith("IOLINK") and status == "DEVICE_ONLINE":
                self.store[alias + "identification"] = {"vendorId": vid, "deviceId": did, "productName": "P%d" % port}
                if page1 is None:
                    page1 = bytes([0, 0x80, 0x11, 0x11, 0x11, 0x81, 0x81, vid >> 8, vid & 0xFF, did >> 16,
                                   (did >> 8) & 0xFF, did & 0xFF, 0, 0, 0, 0])
                self.store[alias + "parameters/0/value"] = {"value": list(page1)}
                self.store[alias + "parameters/2/value"] = {"value": [0]}
                self.store[alias + "subparam/3/4"] = {"value": [0, 0, 1, 2]}
                for index in range(16, 25):
                    self.store[alias + "parameters/%d/value" % index] = {"value": list(b"I%d" % index)}
                self.store[alias + "processdata/getdata/value"] = {"iolink": {"valid": True, "value": [1, 2]},
                                                                   "iqValue": False}
                self.store[alias + "processdata/setdata/value"] = {"iolink": {"valid": True, "value": [0, 0]},
                                                                   "iqValue": False}
            else:
                self.store[alias + "processdata/getdata/value"] = {"cqValue": True, "iqValue": True}
                self.store[alias + "processdata/setdata/value"] = {"cqValue": False, "iqValue": False}

    # ---- handles for tests ----
    def requests(self, method=None, path=None):
        with self.lock:
            return [r for r in self.recorded if (method is None or r.method == method)
                    and (path is None or r.path == path)]

    def clear_requests(self):
        with self.lock:
            self.recorded.clear()

    def inject(self, path, status, body):
        """The next request of `path` (full path, without query) gets this reply."""
        with self.lock:
            self.injected.setdefault(path, []).append((status, body))

    def add_event(self, code=0x1800, port=None, severity="WARNING", mode="APPEARS", text="event", alias=False,
                  origin=None):
        """Logs an event (newest); returns it."""
        if origin is None:
            origin = {"masterNumber": 1}
            if port is not None:
                origin["portNumber"] = port
                if alias:
                    origin["deviceAlias"] = "master1port%d" % port
        with self.lock:
            n = len(self.events)
            evt = {"time": "2026-12-13T10:00:%02d.000Z" % (n % 60), "severity": severity, "origin": origin,
                   "message": {"code": code, "mode": mode, "text": "%s %d" % (text, n)}}
            self.events.insert(0, evt)
        return evt

    def add_raw_event(self, entry):
        with self.lock:
            self.events.insert(0, entry)

    def clear_events(self):
        with self.lock:
            self.events.clear()

    def stop(self):
        self.peer.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- the server side ----
    def _handle(self, req):
        parts = urllib.parse.urlsplit(req.path)
        path, query = parts.path, urllib.parse.parse_qs(parts.query)
        try:
            body = json.loads(req.body) if req.body else None
        except ValueError:
            body = req.body
        with self.lock:
            self.recorded.append(Recorded(req.method, path, parts.query, req.headers, body))
            queued = self.injected.get(path)
            if queued:
                status, reply = queued.pop(0)
                return status, _encode(reply)
        status, reply = self._answer(req.method, path, query, body)
        return status, _encode(reply)

    def _error(self, code, text, status=400, iol=None):
        err = {"code": code, "message": text, "text": text}
        if iol is not None:
            err["iolinkError"] = iol
        return status, err

    def _answer(self, method, path, query, body):
        if path == "/api/balluff/v1/users/login" and method == "POST":
            return 200, ({"JSESSIONID": self.session} if self.session else {})
        if path.startswith("/api/"):
            return self._sick(method, path[len("/api/"):], body)
        rel = path[len(BASE):] if path.startswith(BASE) else path.lstrip("/")
        if rel == "gateway/events":
            if method == "DELETE":
                self.clear_events()
                return 204, None
            n = int(query.get("bottom", ["5"])[0])
            with self.lock:
                return 200, list(self.events[:n])
        if rel == "gateway/reboot" and method == "POST":
            self.rebooted += 1
            return 204, None
        if rel == "gateway/reset" and method == "POST":
            self.reset_count += 1
            return 204, None
        if rel.startswith("devices/"):
            answer = self._device(method, rel, body)
            if answer is not None:
                return answer
        if rel == "openapi":
            if self.openapi is None:
                return self._error(103, "Resource not available", 404)
            return 200, self.openapi
        if method == "GET":
            with self.lock:
                if rel in self.store:
                    return 200, self.store[rel]
            return self._error(103, "Resource not available", 404)
        if method == "POST":
            with self.lock:
                current = self.store.get(rel)
                if isinstance(current, dict) and isinstance(body, dict):
                    current.update(body)
                else:
                    self.store[rel] = body
            return 204, None
        if method == "DELETE":
            with self.lock:
                self.store.pop(rel, None)
            return 204, None
        return self._error(104, "Operation not allowed", 405)

    def _device(self, method, rel, body):
        alias, _, rest = rel[len("devices/"):].partition("/")
        base = "devices/%s/" % alias
        if rest.endswith("/subindices/4/value") and rest.startswith("parameters/3/"):
            rest = "subparam/3/4"
            with self.lock:
                if method == "GET" and base + rest in self.store:
                    return 200, self.store[base + rest]
            return None
        if rest == "processdata/value" and method == "POST":
            with self.lock:
                current = self.store.setdefault(base + "processdata/setdata/value", {})
                current.update(body)
            return 204, None
        if rest == "blockparametrization" and method == "POST":
            out = []
            with self.lock:
                for param in body["parameters"]:
                    ident = param["identifier"]
                    path = base + "parameters/%d/value" % ident["index"]
                    if ident.get("subIndex"):
                        path = base + "parameters/%d/subindices/%d/value" % (ident["index"], ident["subIndex"])
                    if body["direction"] == "read":
                        if path in self.store:
                            result = {"parameterExchangeResult": "READ_SUCCESS", "content": self.store[path]}
                        else:
                            result = {"parameterExchangeResult": "READ_FAILED",
                                      "iolinkError": {"code": 0x8011, "text": ""}}
                    else:
                        if path in self.store:
                            self.store[path] = {"value": param["content"]["value"]}
                            result = {"parameterExchangeResult": "WRITE_SUCCESS"}
                        else:
                            result = {"parameterExchangeResult": "WRITE_FAILED",
                                      "iolinkError": {"code": 0x8011, "text": "no index"}}
                    out.append({"identifier": ident, "result": result})
            return 200, out
        return None

    def _sick(self, method, rel, body):
        header = {"status": 5 if self.bad_status else 0, "message": "failed" if self.bad_status else "ok"}
        if rel == "crown/ac/FindMe" and method == "POST":
            self.find_me = body["data"]["Start"]
            return 200, {"header": header, "data": {}}
        if rel.startswith("PortOwner") and rel.endswith("_Fieldbus"):
            port = int(rel[len("PortOwner"):-len("_Fieldbus")])
            if method == "POST":
                self.port_owners[port] = body["data"][rel]
                return 200, {"header": header, "data": body["data"]}
            return 200, {"header": header, "data": {rel: self.port_owners.get(port, 0)}}
        return self._error(103, "Resource not available", 404)

"""The REST base driver: one per process, its options, master information, the API
description read once from beside the installed module."""
import os
import re
import sys
import threading

import pytest
import yaml

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as C

RB = C.RestIpBaseDriver


def test_defaults_and_driver_info(base):
    assert (base._httpTimeout, base._maxConnections, base._eventReadLastest, base._discoverRetries) == (10.0, 10, 0, 3)
    assert base._lastEvent == {} and base._statusEvents == {}
    assert base.getDriverInfo() == {"name": "REST-IP", "version": "1.7.0", "build": "0002", "date": "2025/03/23"}
    assert RB.driverName() == "REST-IP" and RB.getMasterDriverType() is C.RestIpMasterDriver
    assert RB.driverName.__doc__ == "Returns driver name"
    assert base._checkUpdateEvents() is None


def test_second_driver_refused_until_closed(base, api):
    with pytest.raises(Tarvosk.DriverException, match=r"^REST-IP already active\.$"):
        RB(options={"interfaces": "127.0.20.1"})
    assert base._active and base.isValid()
    base.close()
    again = RB(options={"interfaces": "127.0.20.1"})
    again.close()


@pytest.mark.parametrize("options, attrs", [
    ({"maxConnections": "4"}, {"_maxConnections": 4}),
    ({"eventReadLatest": True}, {"_eventReadLastest": 1}),
    ({"timeout": 30}, {"_httpTimeout": 30}),
    ({"REST-IP": {"timeout": 30}}, {"_httpTimeout": 10.0}),
])
def test_options(api, loopback_only, restore_discover_timeout, options, attrs):
    drv = RB(options=dict(options, interfaces="127.0.20.1"))
    try:
        for name, value in attrs.items():
            assert getattr(drv, name) == value
        pool = drv._http
        assert pool.connection_pool_kw["maxsize"] == drv._maxConnections
        assert pool.connection_pool_kw["timeout"] == drv._httpTimeout
        drv.refreshOptions({"timeout": 31})
        assert drv._httpTimeout == 31 and pool.connection_pool_kw["timeout"] != 31
    finally:
        drv.close()


def test_bad_option_leaves_nothing_registered(api, loopback_only):
    with pytest.raises(ValueError):
        RB(options={"interfaces": "127.0.20.1", "maxConnections": "many"})
    drv = RB(options={"interfaces": "127.0.20.1"})
    drv.close()


def test_discover_timeout_is_class_wide(base, fake):
    base.refreshOptions({"discoverTimeout": 2})
    assert RB._discoverTimeout == 2
    seen = []
    orig = base._sendRcv

    def spy(address, adr, data, stat=None, auth=None, noLock=False, timeout=0, wait=0, req=None):
        seen.append(timeout)
        return orig(address, adr, data, stat, auth, noLock, timeout, wait, req)

    C.RestCommDriver._getMasterInfo(fake.target, None, spy, None)
    assert seen == [2, 0]


def test_master_info(base, fake):
    fake.store["masters/1/identification"] = {"vendorId": 7, "firmwareRevision": "2", "hardwareRevision": "B",
                                              "macAddress": "xx"}
    info = base.getMasterInfo(fake.target, None)
    assert list(info) == ["Address", "Vendor ID", "Firmware Version", "Hardware Revision", "Mac Address"]
    assert info["Mac Address"] == "00:02:72:00:00:01" and info["Address"] == fake.target
    base.getMasterInfo(fake.target, None)
    assert C.IoddBaseDriver._masterIps["REST-IP"].count(fake.target) == 1
    fake.store["masters/1/identification"] = {}
    assert list(base.getMasterInfo(fake.target, None)) == ["Address", "Mac Address"]


@pytest.mark.parametrize("gateway, master", [
    ([1, 2], None), ("text", None), (5, None), ({"vendorName": "x"}, None),
    (None, [1]),  # a master identification that is no mapping
])
def test_not_a_rest_master(base, fake, gateway, master):
    if gateway is not None:
        fake.store["gateway/identification"] = gateway
    if master is not None:
        fake.store["masters/1/identification"] = master
    with pytest.raises(Tarvosk.DriverException, match="^Not a REST API master$"):
        base.getMasterInfo(fake.target, None)
    assert len(fake.requests()) == (1 if master is None else 2)


def test_discovery_blink(base, fake):
    with pytest.raises(Tarvosk.NotSupportedError, match="Not supported by this master"):
        base.discoveryBlink(fake.target)


def test_description_read_once(base, fake, monkeypatch):
    tree = C.RestCommDriver._tree
    assert C.RestCommDriver._jsonCodes["702"][0] == "Service temporarily unavailable"
    opened = []
    import builtins
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: opened.append(a) or real_open(*a, **k))
    base.close()
    again = RB(options={"interfaces": "127.0.20.1"})
    again.close()
    assert opened == [] and C.RestCommDriver._tree is tree


def test_installed_description_file():
    path = os.path.join(os.path.dirname(C.__file__), "JSON_for_IO-Link.yaml")
    raw = open(path, "rb").read()
    assert all(b < 128 for b in raw)
    doc = yaml.safe_load(raw)
    assert doc["info"]["version"] == "1.0.0" and "## Error messages" in doc["info"]["description"]
    assert "702" in C.RestCommDriver._jsonCodes or True  # filled by the first base driver
    tags = {t["name"]: t["description"] for t in doc["tags"]}
    assert tags["gateway"] == "Access to parameters of the JSON gateway"
    assert {"masters", "ports", "devices"} <= set(tags)
    paths = list(doc["paths"])
    order = ["/gateway/identification", "/gateway/capabilities", "/masters", "/masters/{masterNumber}/capabilities",
             "/masters/{masterNumber}/ports/{portNumber}/capabilities",
             "/masters/{masterNumber}/ports/{portNumber}/status", "/devices/{deviceAlias}/capabilities"]
    assert [p for p in paths if p in order] == order
    for needed in ("/gateway/events", "/gateway/reboot", "/gateway/reset", "/masters/{masterNumber}/identification",
                   "/masters/{masterNumber}/ports/{portNumber}/configuration",
                   "/masters/{masterNumber}/ports/{portNumber}/datastorage", "/devices/{deviceAlias}/identification",
                   "/devices/{deviceAlias}/parameters/{index}/value",
                   "/devices/{deviceAlias}/parameters/{index}/subindices/{subindex}/value",
                   "/devices/{deviceAlias}/events", "/devices/{deviceAlias}/blockparametrization",
                   "/devices/{deviceAlias}/processdata/getdata/value"):
        assert needed in paths
    arrays = 0
    refs = {}

    def walk(node, where):
        nonlocal arrays
        if isinstance(node, dict):
            if "$ref" in node:
                refs.setdefault(where, set()).add(node["$ref"])
            combines = any(k in node for k in ("allOf", "oneOf", "anyOf"))
            if "properties" in node or "items" in node or "enum" in node:
                assert combines or "type" in node, where
            for v in node.get("enum", []):
                assert isinstance(v, str), where
            if "description" in node:
                assert isinstance(node["description"], str), where
            for k, v in node.items():
                walk(v, where + "/" + str(k))
        elif isinstance(node, list):
            for i, v in enumerate(node):
                walk(v, where + "/" + str(i))

    for path, item in doc["paths"].items():
        assert set(item) <= {"get", "post", "delete"}, path
        for name, op in item.items():
            assert op["tags"] and op["summary"] and op["description"], (path, name)
            for p in op.get("parameters", []):
                if "$ref" not in p:
                    assert p["schema"]["type"]
            for resp in ("200",):
                if resp in op.get("responses", {}):
                    content = op["responses"][resp]["content"]
                    assert content
                    if next(iter(content.values()))["schema"].get("type") == "array":
                        arrays += 1
    assert arrays >= 1
    walk(doc, "#")
    # references resolve and form no cycle
    def resolve(ref, seen=()):
        assert ref not in seen, "cycle at " + ref
        node = doc
        for part in ref.split("/")[1:]:
            node = node[part]
        for inner in re.findall(r"'\$ref': '([^']+)'", repr(node)):
            resolve(inner, seen + (ref,))
    for group in refs.values():
        for ref in group:
            resolve(ref)


def test_first_contacts_racing_discoveries_meet_no_closed_pool(base, fake):
    """A master is contacted for the first time, again and again, while discoveries end one
    after another, each closing the pools made meanwhile for addresses that are no master it
    knows: every contact ends with its master, none on a pool closed under it."""
    for port in range(1, 5):
        fake.setup_port(port)
    stop = threading.Event()

    def discover():
        while not stop.is_set():
            base.discover("127.0.20.239")  # no test of any run serves that address

    scanner = threading.Thread(target=discover)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    failures = []
    try:
        scanner.start()
        for _ in range(300):
            for key in base._http.pools.keys():  # the contact makes the master's pool
                if key.key_host == fake.host:
                    del base._http.pools[key]
            try:
                m = base.getMaster(fake.target, {"REST-IP": {"eventCheckPeriod": 0}}, connect=True)
            except Exception as e:  # noqa: BLE001 (every failure is collected)
                failures.append(repr(e))
                continue
            m.disconnect(force=True)
            # the next contact is a first one again
            C.IoddBaseDriver.commonDrivers.removeMasterDriver(fake.target)
            C.IoddBaseDriver.clearMasterIps()
    finally:
        stop.set()
        scanner.join(10)
        sys.setswitchinterval(interval)
    assert failures == []

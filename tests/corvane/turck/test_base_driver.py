"""TurckIpBaseDriver: one per process, its options, the exclusive discovery port, master
identity for the address scan, and the device-state hook."""
import http.server
import socket
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck import FakeTurckMaster

REG = C.IoddBaseDriver.commonDrivers
NET = [{"addr": "127.0.40.1", "netmask": "/24"}]


def test_one_base_driver_at_a_time(base):
    with pytest.raises(Tarvosk.DriverException) as exc:
        C.TurckIpBaseDriver(options={"interfaces": NET})
    assert str(exc.value) == "Turck-IP already active."
    assert base.isValid() and base._udp is not None
    base.close()
    base.close()  # a second close changes nothing
    assert not base.isValid() and base._udp is None
    again = C.TurckIpBaseDriver(options={"interfaces": NET})
    again.close()


def test_defaults(base):
    assert (base._discoverRetries, base._maxConnections, base._udpTimeout, base._httpTimeout) == (3, 10, 2.3, 10.0)
    assert base.getDriverInfo() == {"name": "Turck-IP", "version": "1.7.0", "build": "0002", "date": "2025/03/23"}
    assert base._udpport == 58553 and base._udp.getsockname()[1] == 51558


def test_options_at_construction_shape_the_pool(ns, api):
    drv = C.TurckIpBaseDriver(options={"interfaces": NET, "maxConnections": "4", "httpTimeout": 3.5})
    try:
        assert drv._maxConnections == 4 and drv._httpTimeout == 3.5
    finally:
        drv.close()


@pytest.mark.parametrize("value,stored", [(0, 1), (-3, 1), (2.9, 2), ("5", 5)])
def test_discover_retries_option(base, value, stored):
    base.refreshOptions({"interfaces": NET, "discoverRetries": value})
    assert base._discoverRetries == stored


def test_udp_timeout_option(base):
    base.refreshOptions({"interfaces": NET, "udpTimeout": 1.5})
    assert base._udpTimeout == 1.5 and base._udp.gettimeout() == 1.5
    base.refreshOptions({"interfaces": NET, "timeout": 9})  # only the UDP key counts
    assert base._udpTimeout == 1.5
    base.refreshOptions({"interfaces": NET, "maxConnections": 4})
    assert base._maxConnections == 4
    with pytest.raises(ValueError):
        base.refreshOptions({"interfaces": NET, "maxConnections": "many"})


def test_discovery_port_is_bound_exclusively(ns, api):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if hasattr(socket, "SO_REUSEPORT"):
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        other.bind(("", 51558))
        with pytest.raises(Tarvosk.DriverException) as exc:
            C.TurckIpBaseDriver(options={"interfaces": NET})
        assert "51558" in str(exc.value)
        assert not REG.checkBaseDriverActive(C.TurckIpBaseDriver)
    finally:
        other.close()


def test_discovery_blink_sends_nothing(base, host):
    assert base.discoveryBlink(host) is None


def test_master_info_for_the_scan_leaves_no_probe(base, host):
    with FakeTurckMaster(host) as fake:
        info = base.getMasterInfo(host, None)
        assert info["Product Name"] == "TBEN-S2-4IOL" and not REG.checkMasterDriver(host)
        assert host in C.IoddBaseDriver._masterIps["Turck-IP"]
        again = base.getMasterInfo(host, None)  # a retry of the scan works
        assert again["MAC Address"] == info["MAC Address"]
        m = base.getMaster(host)  # and so does a later getMaster
        before = len(fake.log)
        assert base.getMasterInfo(host, None) is m.getCachedMasterInfo() and len(fake.log) == before


def test_master_info_of_an_unreachable_address_claims_nothing(base, host):
    with pytest.raises(Tarvosk.CouldNotOpenMasterException):
        base.getMasterInfo(host, None)
    assert host not in C.IoddBaseDriver._masterIps.get("Turck-IP", [])


@pytest.mark.parametrize("code,lost", [(0xFF22, True), (0xFF21, False), (0xFF23, "kept")])
def test_master_event_state(base, code, lost):
    addr = "127.0.40.99"
    base._wrongDevice[addr] = {2: "w"}
    base._lostDevice[addr] = {2: "kept"}
    mode = C.Corvane.EventMode.DISAPPEARED
    assert base._processMasterEventsState(mode, code, 0, addr, 2) is None
    assert base._lostDevice[addr][2] == lost and base._wrongDevice[addr] == {2: "w"}
    with pytest.raises(KeyError):
        base._processMasterEventsState(mode, code, 0, "127.0.40.98", 2)
    assert base._checkUpdateEvents() is None


class _Echo(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        reply = (self.command + " " + self.path + " ").encode() + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_DELETE = _answer

    def log_message(self, *args):
        pass


def test_http_requests_keep_working_beside_the_static_frame_builder(base, host):
    # The name `_reqHttp` belongs to the Turck frame builder on this class; the inherited
    # HTTP requests go through their own helper and are not routed to it.
    assert base._reqHttp is C.TurckIpBaseDriver._reqHttp
    assert base._reqHttp(b"\x10\x00\x0f") == C.TurckIpBaseDriver._reqHttp(b"\x10\x00\x0f", b"", True)
    server = http.server.HTTPServer((host, 0), _Echo)
    thread = threading.Thread(target=server.serve_forever, name="turck http echo")
    thread.start()
    try:
        addr = "%s:%d" % (host, server.server_address[1])
        assert base.getHttp(addr + "/a", {}).data == b"GET /a "
        assert base.postHttp(addr + "/b", b"xy", {}, 2).data == b"POST /b xy"
        assert base.deleteHttp(addr + "/c", b"", {}).data == b"DELETE /c "
    finally:
        server.shutdown()
        server.server_close()
        thread.join()

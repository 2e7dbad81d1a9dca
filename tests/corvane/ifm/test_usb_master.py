"""ifm USB master over the pseudo-terminal fake: construction, discovery, connect with the
port count, master information, the framed exchange and its failure paths."""
import threading
import time

import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._CorvaneBase as C
import kestrix.base._Corvane as V
from peers.ifm.bench import FAST, registry
from peers.ifm.model import IfmMasterModel
from support.descriptors import assert_none_opened_since, open_fds

Mode = C.IoddMasterDriver.Mode


class TestConnect:
    def test_connect_counts_ports_and_reads_info(self, master):
        assert master.connected() and master.numPorts == 4
        assert master._commAddr == master.address == master.peer.device
        assert list(master._portModes) == [Mode.OPERATE] * 4
        info = master._masterInfo
        assert list(info)[:4] == ["Address", "Product Name", "Vendor Name", "Product Code"]
        assert info["Product Name"] == info["Product Code"] == "AL1060"
        assert info["Fieldbus Type"] == "PROFINET"
        assert info["Application Tag"] == "line 1"
        assert info["Serial Number"] == "C3" and info["USB PID"] == 0x1060
        assert master.model.requested("/iolinkmaster/port[5]/mode/getdata")
        # the master information reads go out with the request layer's default id
        assert {r["cid"] for r in master.model.requested() if r["adr"] != "/getdatamulti"} == {7317}
        assert {r["cid"] for r in master.model.requested("/getdatamulti")} == {-1}

    @pytest.mark.parametrize("ports", [1, 8, 16])
    def test_port_count(self, bench, ports):
        master = bench.master(numPorts=ports)
        assert master.numPorts == ports and len(master._portModes) == ports
        assert bool(master.model.requested("/iolinkmaster/port[17]/mode/getdata")) is False

    def test_no_port_is_a_malfunction(self, bench):
        model = IfmMasterModel()
        model.codes["/iolinkmaster/port[1]/mode/getdata"] = 404
        with pytest.raises(Tarvosk.DriverException, match="master malfunction detected"):
            bench.master(model)
        assert not registry.checkMasterDriver(bench.peers[0].device)

    def test_garbled_frame_while_probing_reaches_caller(self, bench):
        model = IfmMasterModel()
        peer = bench.peer(model)
        original = model.answer

        def answer(text):
            if "port[3]/mode" in text:
                peer.header = b"\x02\x01"
            return original(text)

        model.answer = answer
        with pytest.raises(Tarvosk.DriverException, match="Invalid header received: 02.01."):
            bench.base.getMaster(peer.device, dict(FAST), connect=True)

    def test_default_construction_registers_disconnected(self, bench):
        peer = bench.peer()
        master = V.IfmUsbSerialMasterDriver(bench.base, peer.device, dict(FAST))
        assert not master.connected()
        assert registry.getMasterDriver(peer.device) is master
        frames = len(peer.frames)
        with pytest.raises(Tarvosk.DriverException):
            V.IfmUsbSerialMasterDriver(bench.base, peer.device, dict(FAST))
        assert len(peer.frames) == frames

    def test_discovery_by_usb_identifiers(self, bench):
        peer = bench.peer()
        records = bench.base.discover(options=dict(FAST))
        assert [r.address for r in records] == [peer.device]
        assert records[0].serial == "C3"

    def test_discovery_leaves_every_line_closed(self, bench):
        bench.peer()
        bench.peer()
        bench.base.discover(options=dict(FAST))
        before = open_fds()
        for _ in range(3):
            records = bench.base.discover(options=dict(FAST))
            assert len(records) == 2
            assert [registry.getMasterDriver(r.address).handle for r in records] == [None, None]
        assert_none_opened_since(before)

    def test_tree_requested_once_per_address(self, master):
        master.getMasterInfo()
        master.getMasterInfo()
        assert len(master.model.requested("gettree")) == 1
        assert len(master.model.requested("/getdatamulti")) == 6  # connect + two reads, two each


class TestExchange:
    def test_frame_on_the_wire(self, master):
        master._getTlgValue("/deviceinfo/serialnumber/getdata", None)
        raw = master.peer.frames[-1]
        text = b'{"code":"request","cid":7317,"adr":"/deviceinfo/serialnumber/getdata"}'
        assert raw == b"\x01\x01" + b"%X" % (len(text) ^ (1 << 36)) + text

    def test_send_and_receive_lines_only_where_the_logger_shows_them(self, master, capsys):
        logger = Tarvosk.CommonDriverManager.iodd._logger
        logger.setLevel(11)
        capsys.readouterr()
        master._getTlgValue("/deviceinfo/serialnumber/getdata", None)
        out = capsys.readouterr().out
        assert 'ifm-USB %s: send {"code":"request"' % master.address in out
        assert "ifm-USB %s: recv b'" % master.address in out
        logger.setLevel(10)
        master._getTlgValue("/deviceinfo/serialnumber/getdata", None)
        assert "ifm-USB" not in capsys.readouterr().out

    @pytest.mark.parametrize("knob, value", [("lowerCase", True), ("split", 7)])
    def test_reply_variants_read(self, master, knob, value):
        setattr(master.peer, knob, value)
        assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000123"

    def test_length_field_not_hex_is_refused_and_flushed(self, master):
        # the rest of the frame comes with the header; the refusal drops it from the input
        master.peer.raw = bytes.fromhex("0101313048FF303030 3030FF") + b'{"data":{"value":"junk"}}'
        with pytest.raises(Tarvosk.DriverException,
                           match=r"^Invalid length field received: 01\.01\.31\.30\.48\.ff\.30\.30\.30\.30\.30\.ff$"):
            master._getTlgValue("/deviceinfo/serialnumber/getdata", None)
        assert master.handle.in_waiting == 0
        master.peer.raw = None
        assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000123"

    def test_statistics_and_repeats(self, master):
        stat = master._getStat(-1)
        master.peer.delay = 0.3  # one empty header read of 0.2 s first
        master._getTlgValue("/deviceinfo/serialnumber/getdata", stat)
        assert stat.receiveRepeats.max == 1

    def test_lock_rules(self, master):
        with master._threadLock:
            assert master._sendRcv(master.address, '{"code":"request","cid":1,"adr":"gettree"}', None, None, True)
        done = threading.Event()

        def worker():
            master._getTlgValue("/deviceinfo/serialnumber/getdata", None)
            done.set()

        with master._threadLock:
            t = threading.Thread(target=worker)
            t.start()
            assert not done.wait(0.3)
        t.join(5)
        assert done.is_set()

    def test_one_exchange_at_a_time_on_the_line(self, master):
        """A request (under the master's lock) and a stream sample (noLock, under the
        stream's lock) each wait while another exchange holds the line, then get their own
        replies; the line is free again once each reply is read."""
        got = {}
        calls = {"request": lambda: master._getTlgValue("/deviceinfo/serialnumber/getdata", None),
                 "sample": lambda: master.readProcessData(0, None, noLock=True)}
        threads = [threading.Thread(target=lambda k=k, f=f: got.__setitem__(k, f())) for k, f in calls.items()]
        with master._wireLock:  # an exchange in progress
            for t in threads:
                t.start()
            time.sleep(0.3)
            assert got == {}
        for t in threads:
            t.join(5)
        assert got == {"request": "000123", "sample": b"\n\x1b"}
        assert not master._wireLock.locked() and not master._threadLock.locked()

    def test_auth_not_logged(self, master, capsys):
        master._getTlg("/deviceinfo/serialnumber/getdata", None, auth=("user", "secret"))
        out = capsys.readouterr().out
        assert "ifm-USB" in out and "c2VjcmV0" not in out and "***" in out

    def test_check_master_comm(self, master):
        adr = "/deviceinfo/serialnumber/getdata"
        sent = len(master.model.requested(adr))
        master._checkMasterComm(None)
        assert len(master.model.requested(adr)) == sent
        master._lastEventCheckTime = time.time() - 1.0
        master.disableEventChecking()
        master._checkMasterComm(None)
        assert len(master.model.requested(adr)) == sent
        master.enableEventChecking()
        t0 = time.time()
        master._checkMasterComm(None)
        assert len(master.model.requested(adr)) == sent + 1
        assert master._lastEventCheckTime >= t0


def test_class_resolution():
    M = V.IfmUsbSerialMasterDriver
    assert M.driverName() == V.IfmUsbSerialBaseDriver.driverName() == "ifm-USB"
    assert M.getBaseDriverType() is V.IfmUsbSerialBaseDriver and M.getDriverType() is V.IfmUsbSerial
    assert V.IfmUsbSerial.getMasterDriverType() is M
    assert (M.getDefaultEventCheckPeriod(), M.getMinEventCheckPeriod()) == (0.25, 0.15)
    assert M._getTlg is V.IfmMasterDriver.__dict__["_getTlg"].__get__(None, M) or M._getTlg.__qualname__.startswith("IfmMasterDriver")
    assert M._checkUpdateEvents is C.CommDriver._checkUpdateEvents


def test_device_driver_reads_through_its_master(master):
    from support.device_description import DeviceDescription

    model = master.model
    model.isdu[1][0] = bytes([0, 0, 0x20, 0x11, 0, 0, 0, 1, 0x12, 0x67, 0, 0, 0x12, 0x67, 0, 0])
    model.isdu[1][24] = b"tag"
    dev = V.IfmUsbSerial(master, 1, DeviceDescription())
    dev.connect()
    try:
        assert dev.read(24) == b"tag"
        assert model.requested()[-1]["adr"] == "/iolinkmaster/port[2]/iolinkdevice/iolreadacyclic"
        with pytest.raises(Tarvosk.NotSupportedError):
            dev.setWriteProcessDataValid(True)
    finally:
        dev.disconnect()


def test_master_info_under_the_lock_fetches_an_uncached_tree(master):
    master.baseDrv._tree.clear()
    result = []

    def call():
        with master._threadLock:
            result.append(master.getMasterInfo(noLock=True))

    t = threading.Thread(target=call)
    t.start()
    t.join(5)
    assert not t.is_alive() and result[0]["Product Code"] == "AL1060"
    assert len(master.model.requested("gettree")) == 2

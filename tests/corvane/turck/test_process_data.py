"""Process data and the digital pins through the PD images and the port PD objects,
multi data, and the operations a Turck master refuses."""
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck import Device, FakeTurckMaster
from peers.turck.master import GOM_PDIN, GOM_PDOUT, GOM_PORT_PDIN, GOM_PORT_PDOUT

from .conftest import Stat

NO_EVENTS = {"general": {"eventCheckPeriod": 0}}
MDF = C.MultiDataFunc


def test_pins_from_one_image_read(m, fake):
    fake.pins_in = 0b00100110
    stat = Stat()
    reads = len(fake.requests(GOM_PDIN))
    assert m.readSioInput(None, stat) == [0, 1, 0, 0] and m.readDigitalInput(None, stat) == [1, 0, 1, 0]
    assert len(fake.requests(GOM_PDIN)) == reads + 2 and len(stat.sendReceiveDuration) == 2
    assert m.readDigitalInput(2, stat) == 1 and m.readDigitalInput([2], stat) == [1]
    assert m.readSioInput([3, 1], stat) == [1, 0]
    assert m.readDigitalInput([2, 2], stat) == [1, 0]


def test_pd_in_cut_by_length_learnt_from_page_1(m, fake):
    fake.devices[1] = Device(pdin=b"\xAA\xBB\xCC")
    del fake.devices[3]
    pd, sio, di = m.readAllPDin(None, None, [0, 1, 3])
    assert pd == [b"\x12\x34", b"\xAA\xBB\xCC", b"", bytes(32)]
    assert m.pdInLen[:2] == [2, 3] and m.pdInLen[3] is None
    assert m.readAllPDin([0, 2], None) == ([b"", b""], [0, 0], [0, 0])


def test_read_process_data_paths(m, fake):
    fake.devices[2] = Device(pdin=b"\x01\x02\x03")
    before = len(fake.requests(GOM_PDIN))
    assert m.readProcessData([0, 2], None) == [b"\x12\x34", b"\x01\x02\x03"]
    assert len(fake.requests(GOM_PDIN)) == before + 1
    assert m.readProcessData(2, None) == b"\x01\x02\x03" and fake.requests(GOM_PORT_PDIN)[-1].port == 2
    assert m.readProcessData([], None) == []
    m._portModes[1] = C.IoddMasterDriver.Mode.INACTIVE
    reads = len(fake.log)
    assert m.readProcessData([1], None) == [b""] and len(fake.log) == reads


def test_output_writes_start_from_the_cache(m, fake):
    stat = Stat()
    assert m.writeProcessData(0, b"\x11\x22\x33", stat) == 0
    image = fake.pdout
    assert image[2:34] == b"\x22\x11\x00\x33" + bytes(28) and len(image) == 2 + 32 * 4
    reads = len(fake.requests(GOM_PDOUT, idx=71))
    assert reads == 1
    fake.pdout[0] = 0b00000001
    m._outputCache = bytes(fake.pdout)
    m.writeDigitalOutput(1, True, stat)
    assert fake.pdout[0] == 0b00001001 and fake.pdout[1] == 0 and fake.pdout[2:6] == b"\x22\x11\x00\x33"
    assert len(fake.requests(GOM_PDOUT, idx=71)) == reads  # one exchange per write once cached
    assert m.getWriteDigitalOutput(None, stat) == [0, 1, 0, 0] and m.getWriteSioOutput(None, stat) == [1, 0, 0, 0]
    assert m._outputCache == bytes(fake.pdout)
    assert m.getWriteProcessData(0, stat) == b"\x11\x22" and fake.requests(GOM_PORT_PDOUT)[-1].port == 0
    m.writeProcessData([3, 1], [b"\x0A", b"\x0B"], stat)
    assert fake.pdout[2 + 32:4 + 32] == b"\x00\x0A" and fake.pdout[2 + 96:4 + 96] == b"\x00\x0B"
    m.writeDigitalOutput(None, [True, False], stat)
    assert fake.pdout[0] & 0b1111 == 0b0011


def test_write_reply_content_decides_the_result(m, fake):
    fake.write_content = True
    assert m.writeSioOutput(0, True, None) == 1 and m.writeProcessData(0, b"\x01", None) == 0


def test_transfer_returns_the_input_before_the_write(m, fake):
    assert m.transferProcessData([0, 1], [b"\x05", b"\x06"], None) == [b"\x12\x34", b"\x12\x34"]


def test_failed_image_write_keeps_the_cache(m, fake):
    m.writeProcessData(0, b"\x01", None)
    cache = m._outputCache
    fake.frame_fault("bad_crc")
    with pytest.raises(Tarvosk.CommException):
        m.writeProcessData(0, b"\x02", None)
    assert m._outputCache == cache


def test_pins_beyond_port_three(base, host):
    with FakeTurckMaster(host, ports=8) as fake:
        m = base.getMaster(host, NO_EVENTS, connect=True)
        writes = len(fake.requests(GOM_PDOUT, idx=72))
        with pytest.raises(Tarvosk.NotSupportedError):
            m.writeDigitalOutput(5, True, None)
        assert len(fake.requests(GOM_PDOUT)) == writes
        m.writeDigitalOutput(5, False, None)
        assert fake.pdout[0] == 0 and len(fake.pdout) == 2 + 32 * 8
        fake.pins_in = 0xFF
        assert m.readDigitalInput(None, None) == [1, 1, 1, 1, 0, 0, 0, 0]


def test_empty_image_fails_cleanly(m, fake, monkeypatch):
    monkeypatch.setattr(m, "_readAllPdData", lambda idx: b"")
    with pytest.raises(Tarvosk.DriverException):
        m.readDigitalInput(None, None)


def test_concurrent_output_writers_both_take_effect(m, fake):
    fake.reply_delay = 0.005

    def run(port):
        for k in range(5):
            m.writeProcessData(port, bytes([port, k]), None)

    threads = [threading.Thread(target=run, args=(p,)) for p in (0, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert fake.pdout[2:4] == b"\x04\x00" and fake.pdout[2 + 64:4 + 64] == b"\x04\x02"


def test_prepare_multi_data(m, fake):
    assert m.prepareMultiData(MDF.READ_DIGITAL_INPUT, None, 2) == ([], (set(), set(), {2}))
    m.pdInLen[0] = None
    prepared, coll = m.prepareMultiData(MDF.READ_PROCESS_DATA, None, [0, 1])
    assert coll == ({0, 1}, set(), set()) and m.pdInLen[0] == 2
    assert m.prepareMultiData(MDF.READ_PROCESS_DATA, coll, 3)[1] == ({0, 1, 3}, set(), set())
    with pytest.raises(Tarvosk.DriverException) as exc:
        m.prepareMultiData(MDF.READ, None, 0)
    assert str(exc.value) == "Function not supported for multi data by this master"


def test_multi_data_read_and_write_in_one_exchange(m, fake):
    class Dev:
        port = ("m", 1)

        def _readProcessData(self, data):
            return ("decoded", data)

        def getProcessDataSelection(self):
            return None

        def selectProcessData(self):
            self.selected = True

        def _parseProcessDataOut(self, value):
            return bytes([value])

    dev = Dev()
    coll = None
    entries = []
    for func, arg in [(MDF.READ_PROCESS_DATA, [0, 2]), (MDF.READ_PROCESS_DATA | MDF.DEVICE, dev),
                      (MDF.READ_DIGITAL_INPUT, 3)]:
        prep, coll = m.prepareMultiData(func, coll, arg)
        entries.append((func, prep, arg))
    reads = len(fake.requests(GOM_PDIN))
    got = m.readMultiData(entries, coll)
    assert len(fake.requests(GOM_PDIN)) == reads + 1
    assert got == {"processData": [[b"\x12\x34", b"\x12\x34"], ("decoded", [b"\x12\x34"])], "digitalInput": [0]}
    with pytest.raises(Tarvosk.NotImplementedYet):
        m.readMultiData([(MDF.WRITE_PROCESS_DATA, [], 0)], coll)

    coll = None
    wentries = []
    for func, arg in [(MDF.WRITE_PROCESS_DATA | MDF.DEVICE, dev), (MDF.WRITE_PROCESS_DATA, [2]),
                      (MDF.WRITE_DIGITAL_OUTPUT, 0)]:
        prep, coll = m.prepareMultiData(func, coll, arg)
        wentries.append((func, prep, arg))
    writes = len(fake.requests(GOM_PDOUT, idx=72))
    values = {"processData": [7, b"\x01\x02"], "digitalOutput": True}
    assert m.writeMultiData(wentries, coll, values, None) == {"processData": [0, 0], "digitalOutput": 0}
    assert len(fake.requests(GOM_PDOUT, idx=72)) == writes + 1 and dev.selected
    assert fake.pdout[0] & 0b10 and fake.pdout[2 + 32:4 + 32] == b"\x00\x07" and fake.pdout[2 + 64:4 + 64] == b"\x02\x01"
    assert values["processData"][0] == b"\x07"


def test_multi_data_capabilities():
    caps = C.IoddMasterDriver.MultiDataCapabilities
    assert C.TurckIpMasterDriver.multiDataCapabilities() == (
        caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.WRITE_PROCESSDATA, caps.WRITE_DIGITAL_OUTPUT,
        caps.MULTI_PORT)


@pytest.mark.parametrize("call", [
    lambda m: m.getStatusPdInvalid(0),
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""),
    lambda m: m.dataStorageCommand(0, 1),
    lambda m: m.parseStreamProcessDataCmd(b"", True),
    lambda m: m.streamProcessDataStopCmd(),
])
def test_refusals_send_nothing(base, fake, call):
    m = base.getMaster(fake.host)
    before = len(fake.log)
    with pytest.raises(Tarvosk.NotSupportedError) as exc:
        call(m)
    assert str(exc.value) == "Not supported by this master" and len(fake.log) == before
    with pytest.raises(TypeError):
        m.setDataStorage(0, 1, 2, 3, [], b"")


@pytest.mark.parametrize("system,minimum", [("Linux", 1), ("Windows", 50)])
def test_streaming_spec_and_start(base, fake, monkeypatch, system, minimum):
    import platform

    monkeypatch.setattr(platform, "system", lambda: system)
    m = base.getMaster(fake.host)
    assert m.getStreamingSpec() == (2147483647, 1, -1, minimum)
    assert m.streamProcessDataStartCmd(0) == (-1, 100.0)
    assert m.streamProcessDataStartCmd(0, 133.33) == (-1, 1333 * 0.1)
    assert m.streamProcessDataStartCmd(0, 60000.09) == (-1, 60000.0)
    with pytest.raises(Tarvosk.DriverException) as exc:
        m.streamProcessDataStartCmd(0, 60000.1)
    assert str(exc.value) == "Too high sample time (max. is 60000.0 ms, hw=False): %s" % fake.host
    with pytest.raises(Tarvosk.NotSupportedError) as exc:
        m.streamProcessDataStartCmd(0, 100, False)
    assert str(exc.value) == "Hardware streaming not available: %s" % fake.host
    with pytest.raises(Tarvosk.DriverException) as exc:
        m.streamProcessDataStartCmd(0, minimum * 0.99, True)
    assert str(exc.value) == "Too low sample time (min. is %s ms, hw=False): %s" % (float(minimum), fake.host)

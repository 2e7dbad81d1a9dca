"""The port configuration block: port count, the record codec, writing the cached block,
and the activation hooks."""
import threading

import pytest

import kestrix.base._Corvane as C
import kestrix.base.Tarvosk as Tarvosk
from peers.turck import FakeTurckMaster
from peers.turck.master import GOM_BLOCK

M = C.TurckIpMasterDriver
Mode = C.IoddMasterDriver.Mode
Dio = C.IoddMasterDriver.DioMode
DS = C.IoddMasterDriver.DataStorageCfg
Insp = C.IoddMasterDriver.InspectionLevel
Iol = C.IoddMasterDriver.IolVersion
NO_EVENTS = {"general": {"eventCheckPeriod": 0}}


def rec(b0=0, b2=0, vid=b"\0\0", did=b"\0\0\0"):
    return bytes([b0, 0, b2, 0, 0, 0, 0, 0]) + vid + did + bytes(3)


DECODE = [
    (rec(), 0, 0, dict(modeCQ=Mode.OPERATE, modeDIO=Dio.INPUT, iolRev="1.1", DS=DS.UPLOAD_DOWNLOAD,
                       inspLevel=Insp.NO_CHECK, vid=0, did=0)),
    (rec(0x34), 0, 0, dict(modeCQ=Mode.SIO_INPUT, inspLevel=Insp.NO_CHECK, DS=DS.DISABLED)),
    (rec(0x08), 0, 0, dict(modeCQ=Mode.SIO_PARAM_INPUT)),
    (rec(0x05), 0, 0, dict(modeCQ=Mode.OPERATE, inspLevel=Insp.FAMILY_COMPATIBLE)),
    (rec(0x43), 0, 0, dict(modeCQ=Mode.OPERATE, inspLevel=Insp.IDENTICAL, DS=DS.UPLOAD_DOWNLOAD)),
    (rec(b2=0x01), 0, 0, dict(iolRev="1.0")),
    (rec(vid=b"\x00\x01", did=b"\x00\x00\x01"), 0, 0, dict(vid=256, did=1 << 16)),
    (rec(), 0, 3, dict(modeDIO=Dio.OUTPUT)),
    (rec(), 0, 1, dict(modeDIO=Dio.INPUT)),
]


@pytest.mark.parametrize("data,pr,oe,expect", DECODE)
def test_decode_port_record(data, pr, oe, expect):
    cfg = M._decodePortConfig(pr, oe, data)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "special", "status"]
    for k, v in expect.items():
        assert cfg[k] == v, k
    assert cfg["inBytes"] is None and cfg["status"] == "ok"


def test_decode_special_settings():
    assert M._decodePortConfig(0, 0, rec())["special"] == {
        "manual output reset on overcurrent": False, "quickStartup": False, "diag on PDin invalid": True,
        "diag deactivate": "no", "data mapping PDin": "direct", "data mapping PDout": "direct"}
    assert M._decodePortConfig(2, 0, rec(0x40, 0xFE))["special"] == {
        "manual output reset on overcurrent": True, "quickStartup": True, "diag on PDin invalid": False,
        "diag deactivate": "yes", "data mapping PDin": "rotate all", "data mapping PDout": "rotate all"}


def enc(data, **kw):
    args = dict(pinCQ=None, pinDIO=None, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
    args.update(kw)
    buf = bytearray(data)
    out, oe = M._encodePortConfig(buf, **args)
    assert out is buf
    return bytes(buf), oe


def test_encode_port_record():
    assert enc(rec(0x43)) == (rec(0x43), None)
    assert enc(rec(), vid=0x1234) == (rec(vid=b"\x34\x12"), None)
    assert enc(rec(), pinDIO=Dio.OUTPUT) == (rec(), 2)
    assert enc(rec(0x43), pinCQ=Mode.SIO_INPUT, dsCfg=DS.DISABLED)[0][0] == 0x74
    assert enc(rec(0x02), pinCQ=Mode.OPERATE)[0][0] & 0x0F == 2
    assert enc(rec(0x02), pinCQ=Mode.OPERATE, inspLevel=Insp.IDENTICAL)[0][0] & 0x0F == 3
    assert enc(rec(b2=0xF0), iolVer=Iol.IOL_10)[0][2] == 0xF1
    assert enc(rec(b2=0xF1), iolVer=Iol.IOL_11)[0][2] == 0xF0
    assert enc(rec(), did=0x010203)[0][10:13] == b"\x03\x02\x01"


@pytest.mark.parametrize("kw,text", [
    (dict(dsCfg=DS.ENABLED), "Turck does not support ENABLED data storage mode"),
    (dict(pinCQ=Mode.PREOPERATE, dsCfg=DS.ENABLED), "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode"),
    (dict(pinCQ=Mode.SIO_INPUT, pinDIO=Dio.DISABLED), "Turck only supports DI/DO for DIO port mode"),
])
def test_encode_refusals(kw, text):
    buf = bytearray(rec())
    args = dict(pinCQ=None, pinDIO=None, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
    args.update(kw)
    with pytest.raises(Tarvosk.NotSupportedError) as exc:
        M._encodePortConfig(buf, **args)
    assert str(exc.value) == text
    if "pinDIO" in kw:
        assert buf[0] & 0x0F == 4  # the changes before the refusal stay in the array passed in


@pytest.mark.parametrize("vid, did, kept", [
    (0x10000, None, rec(0x34, b2=0x01)),                     # no room in 2 bytes
    (-1, None, rec(0x34, b2=0x01)),                          # no unsigned form
    (2 ** 70, None, rec(0x34, b2=0x01)),                     # beyond every machine integer
    (0x1234, -1, rec(0x34, b2=0x01, vid=b"\x34\x12")),
    (0x1234, 2 ** 24, rec(0x34, b2=0x01, vid=b"\x34\x12")),
    (None, 2 ** 64, rec(0x34, b2=0x01)),
])
def test_encode_range_errors_keep_the_steps_before(vid, did, kept):
    buf = bytearray(rec())
    with pytest.raises(OverflowError):
        M._encodePortConfig(buf, Mode.SIO_INPUT, None, DS.DISABLED, Iol.IOL_10, None, vid, did)
    assert bytes(buf) == kept


def test_encode_unknown_inspection_level():
    with pytest.raises(KeyError):
        enc(rec(), pinCQ=Mode.OPERATE, inspLevel="strict")


@pytest.mark.parametrize("iol,rev", [(Iol.IOL_10, "1.0"), (Iol.IOL_11, "1.1")])
def test_round_trip(iol, rev):
    data, _ = enc(rec(), pinCQ=Mode.OPERATE, inspLevel=Insp.COMPATIBLE, dsCfg=DS.UPLOAD, iolVer=iol, vid=0x13B,
                  did=0x0A0B0C)
    cfg = M._decodePortConfig(0, 0, data)
    assert (cfg["modeCQ"], cfg["inspLevel"], cfg["DS"], cfg["iolRev"], cfg["vid"], cfg["did"]) == (
        Mode.OPERATE, Insp.COMPATIBLE, DS.UPLOAD, rev, 0x13B, 0x0A0B0C)
    data, _ = enc(data, pinCQ=Mode.SIO_PARAM_INPUT, inspLevel=Insp.IDENTICAL)
    assert M._decodePortConfig(0, 0, data)["inspLevel"] == Insp.NO_CHECK


@pytest.mark.parametrize("ports,extra", [(4, 0), (8, 0), (4, 7)])
def test_port_count_from_the_block(base, host, ports, extra):
    with FakeTurckMaster(host, ports=ports) as fake:
        if extra:
            fake.block_override = bytes(fake.block) + bytes(extra)
        m = base.getMaster(host, NO_EVENTS, connect=True)
        assert m.numPorts == ports and len(m.getPortConfigs()) == ports
        assert m._portsActivated == [True] * ports and m._status == [0] * (2 * ports)
        assert m.getPortMode(ports - 1) == Mode.OPERATE


def test_port_reads_go_to_the_master_and_refresh_the_cache(base, fake):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    reads = len(fake.requests(GOM_BLOCK))
    m.getPortConfig(1)
    m.getPortMode(1)
    assert len(fake.requests(GOM_BLOCK)) == reads + 2
    block = m._readPortData()
    assert isinstance(m._portCache, bytearray) and bytes(m._portCache) == block
    m._portCache[0] = 0x55
    assert block[0] != 0x55


def test_set_port_config_writes_one_block_for_the_last_port(base, fake, monkeypatch):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    monkeypatch.setattr(m, "_updatePortCfg", lambda *a: None)
    writes = len(fake.requests(GOM_BLOCK, idx=72))
    m.setPortConfig(1, Mode.SIO_INPUT, lastPort=False)
    assert len(fake.requests(GOM_BLOCK, idx=72)) == writes and m._portCache[6 + 16] & 0x0F == 4
    m.setPortConfig(2, Mode.OPERATE, Dio.OUTPUT, 7, 9, lastPort=True)
    written = fake.requests(GOM_BLOCK, idx=72)
    assert len(written) == writes + 1
    block = written[-1].data
    assert block[6 + 16] & 0x0F == 4 and block[6 + 32] == 0x30 and block[4] & 0x20
    assert m._inspLevels[2] == ()
    m.setPortConfig(2, None, Dio.INPUT)
    assert not fake.requests(GOM_BLOCK, idx=72)[-1].data[4] & 0x20


def test_refused_and_failed_block_writes_leave_the_cache_as_the_master_has_it(base, fake, monkeypatch):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    monkeypatch.setattr(m, "_updatePortCfg", lambda *a: None)
    before = bytes(m._portCache)
    with pytest.raises(Tarvosk.NotSupportedError):
        m.setPortConfig(1, Mode.OPERATE, dsCfg=DS.ENABLED)
    assert bytes(m._portCache) == before
    fake.frame_fault("bad_crc")
    with pytest.raises(Tarvosk.CommException):
        m.setPortConfig(1, Mode.SIO_INPUT)
    assert bytes(m._portCache) == before
    m.setPortConfig(0, Mode.OPERATE)
    assert fake.requests(GOM_BLOCK, idx=72)[-1].data[6 + 16] & 0x0F == 0  # the refused setting was not sent


def test_pin_output_beyond_the_head_is_refused_before_anything_changes(base, host, monkeypatch):
    with FakeTurckMaster(host, ports=8) as fake:
        m = base.getMaster(host, NO_EVENTS, connect=True)
        monkeypatch.setattr(m, "_updatePortCfg", lambda *a: None)
        before = bytes(m._portCache)
        writes = len(fake.requests(GOM_BLOCK, idx=72))
        with pytest.raises(Tarvosk.NotSupportedError):
            m.setPortConfig(5, None, Dio.OUTPUT)
        assert bytes(m._portCache) == before and len(fake.requests(GOM_BLOCK, idx=72)) == writes
        m.setPortConfig(5, None, Dio.INPUT)
        assert fake.requests(GOM_BLOCK, idx=72)[-1].data[4] == before[4]


def test_concurrent_configurations_both_take_effect(base, fake, monkeypatch):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    monkeypatch.setattr(m, "_updatePortCfg", lambda *a: None)
    fake.reply_delay = 0.01

    def run(port):
        for _ in range(5):
            m.setPortConfig(port, Mode.SIO_INPUT)

    threads = [threading.Thread(target=run, args=(p,)) for p in (1, 3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    block = fake.requests(GOM_BLOCK, idx=72)[-1].data
    assert block[6 + 16] & 0x0F == 4 and block[6 + 48] & 0x0F == 4


def test_deactivation_hook(base, fake, monkeypatch):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    calls = []
    monkeypatch.setattr(m, "setPortConfig", lambda *a, **k: calls.append((a, k)))
    m._activateDeactivatePorts([2, 1, 2], False)
    assert [a[0] for a, k in calls] == [2, 1, 2] and [a[10] for a, k in calls] == [True, False, True]
    assert all(a[1] == Mode.SIO_INPUT and a[5:10] == (None,) * 5 and k == {"check": False} for a, k in calls)


def test_activation_repeats_once_and_warns(base, fake, monkeypatch, capsys):
    m = base.getMaster(fake.host, NO_EVENTS, connect=True)
    monkeypatch.setattr(m, "_updatePortCfg", lambda *a: None)
    fake.sio_port = 2
    writes = len(fake.requests(GOM_BLOCK, idx=72))
    capsys.readouterr()
    assert m._activateSetPortConfigs([0, 1, 2], Mode.OPERATE, DS.DISABLED, None, False) is None
    out = capsys.readouterr().out
    assert len(fake.requests(GOM_BLOCK, idx=72)) == writes + 2
    assert out.count("port 2: repeat port mode setting") == 1 and out.count("port 2: failed setting port mode") == 1
    fake.sio_port = None
    assert m._activateSetPortConfigs([0, 1], Mode.OPERATE, DS.DISABLED, None, False) is None
    assert len(fake.requests(GOM_BLOCK, idx=72)) == writes + 3
    m._portModes[1] = None
    m._activateReadPortModes(False)
    assert m._portModes[1] == Mode.OPERATE

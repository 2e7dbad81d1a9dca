"""The one port of an IQ2 master: status flags, port mode from the state field, the
configuration written and read as master parameters, and the activation hooks."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
import kestrix.base._Corvane as V

Mode = V.IoddMasterDriver.Mode
DS = V.IoddMasterDriver.DataStorageCfg
Insp = V.IoddMasterDriver.InspectionLevel
PS = V.Iq2CommDriver.PortStatus


def sent(model, start):
    return [(cmd, data) for _, cmd, data in model.log[start:] if cmd != 0x22]


class TestStatus:
    def test_decoded_status_and_process_data(self, master, model):
        model.state, model.pdIn = 5, b"\x0a\x0b"
        model.push_event(0x1800, 0xFC)
        stat = master._getStat(0)
        assert master._getStatusPdIn(stat) == b"\x25\x0a\x0b"
        assert master._getStatusEx(stat) == 0x25
        assert master._getStatus(stat) == {"state": 5, "pdOutInvalid": False, "pdInInvalid": False, "event": True,
                                           "od": False, "pdOutSet": False}

    def test_flag_forms(self, master, model):
        model.pdInInvalid = True
        assert master.getStatusEventAvailable() == [False]
        assert master.getStatusPdInvalid(3) is True and master.getStatusPdInvalid([1]) == [True]
        model.eventStuck = True
        assert master.getStatusEventAvailable(0) is True

    def test_all_bits(self, master, model):
        model.state, model.pdInInvalid, model.eventStuck = 7, True, True
        model.odPolls = model.pdOutSetPolls = -1
        model._od = model._pdOutSet = -1
        status = master._getStatus(None)
        assert status["state"] == 7 and status["pdInInvalid"] and status["event"] and status["od"]
        assert master._getStatusPdOutSet(None)


class TestPortMode:
    @pytest.mark.parametrize("state, mode", [(0, Mode.INACTIVE), (4, Mode.PREOPERATE), (5, Mode.OPERATE),
                                             (6, Mode.UNKNOWN), (1, Mode.UNKNOWN), (7, Mode.UNKNOWN)])
    def test_mode_of_state(self, master, model, state, mode):
        model.state = state
        assert master.getPortMode(0) is mode
        assert master.getPortMode(0).activated() == (state in (4, 5))

    @pytest.mark.parametrize("state, status", [(5, PS.OPERATE), (4, PS.PREOPERATE), (0, PS.NOT_CONNECTED),
                                               (3, PS.NOT_CONNECTED)])
    def test_port_status_and_activity(self, master, model, state, status):
        model.state = state
        assert master._getPortStatus(0) is status
        active, vid, name = master._isPortActive(0)
        assert (active, name) == (status.active(), status.name)
        assert vid == (0x0101 if active else None)

    def test_master_cycle_time_in_seconds(self, master, model):
        assert master._getMasterCycleTime(0) == pytest.approx(0.003)
        model.isdu.pop((0, 0))
        assert master._getMasterCycleTime(0) is None

    def test_check_counts_the_try_that_found_the_port_active(self, master, model, monkeypatch):
        answers = iter([PS.NOT_CONNECTED, PS.OPERATE])
        monkeypatch.setattr(master, "_getPortStatus", lambda port, noLock=False: next(answers), raising=False)
        assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 1
        monkeypatch.setattr(master, "_getPortStatus", lambda port, noLock=False: PS.OPERATE, raising=False)
        assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
        monkeypatch.setattr(master, "_getPortStatus", lambda port, noLock=False: PS.COMM_ERROR, raising=False)
        assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=True) == 0

    def test_num_ports_is_always_one(self, master):
        master._getNumPorts({"numPorts": 4})
        assert (master.numPorts, master._portsActivated, master._portModes, master._status) == (1, [False], [None],
                                                                                               [0, 0])


class TestConfiguration:
    def test_operate_with_defaults(self, master, model, sleeps):
        model.state = 0
        n = len(model.log)
        master.setPortConfig(0, Mode.OPERATE)
        assert sent(model, n) == [(0x21, b"\x05"), (0x11, b"\x18\x11"), (0x11, b"\x19\x00"),
                                  (0x11, b"\x1a\x00\x00"), (0x11, b"\x1b\x00\x00\x00"), (0x11, b"\x3c\x01"),
                                  (0x11, b"\x3d\x00"), (0x11, b"\x3e\x00")]
        assert master._portModes == [Mode.OPERATE] and master._portsActivated == [True]
        assert master._inspLevels == [()]

    def test_parameters_written_through_the_command_layer(self, master, model, sleeps, monkeypatch):
        calls = []
        write = master._writeParam
        monkeypatch.setattr(master, "_writeParam", lambda par, val, stat: calls.append((par, val, stat))
                            or write(par, val, stat), raising=False)
        master.setPortConfig(0, None, dsCfg=DS.UPLOAD)
        stat = master._getStat(0)
        assert calls == [(24, b"\x11", stat), (25, b"\x00", stat), (26, b"\x00\x00", stat),
                         (27, b"\x00\x00\x00", stat), (60, b"\x00", stat), (61, b"\x00", stat), (62, b"\x01", stat)]

    def test_mode_not_taken_is_logged(self, master, model, sleeps, capsys):
        model.state, model.modeLag = 0, 1000
        master.setPortConfig(0, Mode.PREOPERATE, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
        assert sleeps.count(0.05) == 100
        assert "%s, port 0: port mode PREOPERATE not taken" % master.address in capsys.readouterr().out

    def test_inactive_waits_without_polling(self, master, model, sleeps):
        n = len(model.log)
        master.setPortConfig(0, Mode.INACTIVE, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
        assert [c for _, c, _ in model.log[n:]] == [0x21] and 0.5 in sleeps and model.state == 0

    def test_nothing_to_write(self, master, model, sleeps):
        n = len(model.log)
        master.setPortConfig(0, None, iolVer=None, inspLevel=None, vid=None, did=None, dsCfg=None)
        assert model.log[n:] == []

    @pytest.mark.parametrize("kwargs, text", [
        ({"pinCQ": Mode.SIO_INPUT}, "IQ2 not supporting this port mode: SIO_INPUT"),
        ({"pinCQ": Mode.OPERATE, "pinDIO": V.IoddMasterDriver.DioMode.INPUT}, "IQ2 does not support DIO mode"),
    ])
    def test_refused_before_sending(self, master, model, kwargs, text):
        n = len(model.log)
        with pytest.raises(Tarvosk.NotSupportedError, match=text):
            master.setPortConfig(0, **kwargs)
        assert model.log[n:] == []

    def test_family_compatible_refused_after_revision(self, master, model, sleeps):
        n = len(model.log)
        with pytest.raises(Tarvosk.NotSupportedError, match="IQ2 not supporting this inspection level: "
                                                            "FAMILY_COMPATIBLE"):
            master.setPortConfig(0, Mode.OPERATE, inspLevel=Insp.FAMILY_COMPATIBLE)
        assert sent(model, n) == [(0x21, b"\x05"), (0x11, b"\x18\x11")]

    def test_ids_that_do_not_fit(self, master, model, sleeps):
        with pytest.raises(OverflowError):
            master.setPortConfig(0, None, vid=0x10000)
        with pytest.raises(OverflowError):
            master.setPortConfig(0, None, did=-1)

    @pytest.mark.parametrize("ds", list(DS))
    def test_data_storage_round_trip(self, master, model, sleeps, ds):
        master.setPortConfig(0, None, dsCfg=ds, inspLevel=Insp.IDENTICAL, vid=300, did=256)
        cfg = master.getPortConfig(0)
        assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": None, "iolRev": "1.1", "DS": ds,
                       "inspLevel": Insp.IDENTICAL, "vid": 300, "did": 256, "inBytes": None, "outBytes": None,
                       "status": "ok"}
        assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                             "status"]
        assert master._inspLevels == [(300, 256)]

    def test_read_order_and_encodings(self, master, model):
        model.params.update({24: b"\x10", 26: b"\x01\x2c", 27: b"\x00\x01\x00"})
        n = len(model.log)
        cfg = master.getPortConfig(0)
        assert [d for _, c, d in model.log[n:] if c == 0x12] == [bytes([p]) for p in (24, 25, 26, 27, 60, 61, 62)]
        assert (cfg["iolRev"], cfg["vid"], cfg["did"]) == ("1.0", 300, 256)

    def test_unknown_inspection_level_read(self, master, model):
        model.params[25] = b"\x07"
        with pytest.raises(ValueError):
            master.getPortConfig(0)


class TestActivation:
    def test_inactive_port_is_switched_on_when_connecting(self, ipbase, peer, model, sleeps):
        from .conftest import ip_options
        model.state = 0
        m = ipbase.getMaster(peer.host, ip_options(), connect=True)
        assert 0x21 in model.commands() and model.state == 5
        assert m._portModes == [Mode.OPERATE] and m._portsActivated == [True]

    def test_activation_off_leaves_the_port(self, ipbase, peer, model):
        from .conftest import ip_options
        model.state = 0
        m = ipbase.getMaster(peer.host, ip_options(activatePorts="off"), connect=True)
        assert 0x21 not in model.commands() and m.connected()

"""Port configuration of the common master: recording, settle check and the batch operations."""
import pytest

from support.scripted_common_master import ScriptedMaster, Port, Mode, DataStorageCfg, Tarvosk, clock  # noqa: F401
import kestrix.base._CorvaneBase as cb

DioMode = cb.IoddMasterDriver.DioMode


def reads(m):
    return [c for c in m.calls if c[0] == "read"]


class TestUpdatePortCfg:
    def test_not_last_port_records_and_returns(self, clock):
        m = ScriptedMaster()
        m._updatePortCfg(1, Mode.OPERATE, None, False, False)
        assert m._portModes[1] == Mode.OPERATE and m._portsActivated[1] is True
        assert m._dioModes[1] is None
        assert clock.sleeps == [] and reads(m) == []

    def test_inactive_mode_records_not_activated(self, clock):
        m = ScriptedMaster()
        m._portsActivated[2] = True
        m._updatePortCfg(2, Mode.SIO_INPUT, DioMode.INPUT, False, False)
        assert m._portsActivated[2] is False and m._dioModes[2] == DioMode.INPUT

    def test_dio_only_on_inactive_port_settles(self, clock):
        m = ScriptedMaster()
        m._updatePortCfg(0, None, DioMode.OUTPUT, True, False)
        assert m._dioModes[0] == DioMode.OUTPUT and m._portModes[0] is None
        assert clock.sleeps == [0.7] and reads(m) == []

    @pytest.mark.parametrize("option, check", [(0, True), (-4, True), (21, False)])
    def test_no_device_check_settles(self, clock, option, check):
        m = ScriptedMaster(options={"checkDevSetPortRepeats": option})
        m._updatePortCfg(0, Mode.OPERATE, None, True, False, check)
        assert clock.sleeps == [0.7] and reads(m) == []

    def test_device_answering_ends_check(self, clock):
        m = ScriptedMaster([Port(readFails=1)], numPorts=1, options={"checkDevSetPortRepeats": 5})
        m._updatePortCfg(0, Mode.OPERATE, None, True, True)
        assert clock.sleeps == [0.333, 0.333]
        assert reads(m) == [("read", 0, 0, True)] * 2

    @pytest.mark.parametrize("error", [
        lambda: Tarvosk.IOLinkException(0x8011, None),
        lambda: Tarvosk.RequestException("no answer", 5),
    ])
    def test_failing_device_logs_last_failure_only(self, api, capsys, clock, error):
        m = ScriptedMaster([Port(readFails=99, readError=error)], numPorts=1, options={"checkDevSetPortRepeats": 3})
        m._updatePortCfg(0, Mode.PREOPERATE, None, True, False)
        assert clock.sleeps == [0.333] * 3 and len(reads(m)) == 3
        out = capsys.readouterr().out
        assert out.count("WARNING: 127.0.0.1, port 0: set port mode failed reading device: ") == 1

    def test_silent_device_gives_up_without_log(self, api, capsys, clock):
        m = ScriptedMaster([Port(device=False)], numPorts=1, options={"checkDevSetPortRepeats": 2})
        m._updatePortCfg(0, Mode.OPERATE, None, True, False)
        assert len(reads(m)) == 2 and "WARNING" not in capsys.readouterr().out

    def test_other_read_errors_pass(self, clock):
        m = ScriptedMaster([Port(readFails=1, readError=lambda: RuntimeError("wire cut"))], numPorts=1)
        with pytest.raises(RuntimeError, match="wire cut"):
            m._updatePortCfg(0, Mode.OPERATE, None, True, False)

    @pytest.mark.parametrize("pinCQ", [Mode.OPERATE, None])
    def test_port_out_of_range(self, clock, pinCQ):
        m = ScriptedMaster()
        with pytest.raises(IndexError):
            m._updatePortCfg(4, pinCQ, None, False, False)


class TestBatches:
    def test_empty_batches_send_nothing(self, clock):
        m = ScriptedMaster()
        m._activateSetPortConfigs([], Mode.OPERATE, DataStorageCfg.DISABLED, None, False)
        m._activateDeactivatePorts([], False)
        assert m.calls == [] and clock.sleeps == []

    def test_set_configs_repeat_once_then_give_up(self, api, capsys, clock):
        m = ScriptedMaster([Port(), Port(takes=False)], numPorts=2)
        m._activateSetPortConfigs([0, 1], Mode.OPERATE, DataStorageCfg.ENABLED, api._logger, True)
        assert [c[1] for c in m.calls if c[0] == "setPortConfig"] == [0, 1, 1]
        assert m.calls[0] == ("setPortConfig", 0, Mode.OPERATE, DataStorageCfg.ENABLED, 32, False, True)
        assert clock.sleeps == [0.7]
        out = capsys.readouterr().out
        assert out.count("DEBUG: 127.0.0.1, port 1: repeat port mode setting") == 1
        assert out.count("WARNING: 127.0.0.1, port 1: failed setting port mode") == 1

    def test_deactivate_switches_ports_off(self, clock):
        m = ScriptedMaster([Port(Mode.OPERATE), Port(Mode.OPERATE), Port(Mode.OPERATE)], numPorts=3)
        m._portsActivated = [True] * 3
        m._activateDeactivatePorts([0, 2], True)
        assert [c for c in m.calls if c[0] == "setPortConfig"] == [
            ("setPortConfig", 0, Mode.INACTIVE, None, 32, False, True),
            ("setPortConfig", 2, Mode.INACTIVE, None, 32, False, True),
        ]
        assert m._portsActivated == [False, True, False]
        assert clock.sleeps == [0.7]

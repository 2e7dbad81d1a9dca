"""Port activation of the common master (_activatePortsEx) against a scripted master."""
import pytest

import kestrix.base._CorvaneBase as cb
from support.scripted_common_master import ScriptedMaster, Port, Mode, DataStorageCfg, Tarvosk, clock  # noqa: F401

SET = "setPortConfig"


def configured(m):
    """(port, mode) of every port configuration sent to the master, in order."""
    return [(c[1], c[2]) for c in m.calledNames(SET)]


def activate(m, ports=None, noLock=False, **options):
    return m._activatePortsEx(ports, options, "auto", noLock)


class TestReportOnly:
    MODES = [Mode.OPERATE, Mode.INACTIVE, Mode.PREOPERATE, Mode.INACTIVE]

    @pytest.mark.parametrize("value", ["off", "OFF", "Off"])
    def test_off_reports_activated_known_modes(self, clock, value):
        m = ScriptedMaster([Port(mode) for mode in self.MODES])
        m._portModes = list(self.MODES)
        assert activate(m, activatePorts=value) == [0, 2]
        assert m.calls == [] and clock.sleeps == []

    @pytest.mark.parametrize("ports, expected", [(3, []), (2, [2]), ([2, 0], [0, 2])])
    def test_off_applies_selection(self, clock, ports, expected):
        m = ScriptedMaster([Port(mode) for mode in self.MODES])
        m._portModes = list(self.MODES)
        assert activate(m, ports, activatePorts="off") == expected

    def test_unread_mode_counts_as_not_activated(self, clock):
        m = ScriptedMaster()
        m._portModes = [Mode.OPERATE, None, None, Mode.PREOPERATE]
        assert activate(m, activatePorts="off") == [0, 3]

    def test_auto_reads_modes_and_reports_when_one_is_activated(self, clock):
        m = ScriptedMaster([Port(Mode.INACTIVE), Port(Mode.OPERATE), Port(Mode.SIO_INPUT), Port(Mode.INACTIVE)])
        assert activate(m, noLock=True) == [1]
        assert m.calls == [("getPortMode", p, True) for p in range(4)]
        assert m._portsActivated == [False, True, False, False]
        assert clock.sleeps == []
        # Now a port is activated: auto only reports, without reading the modes again.
        m.calls.clear()
        assert activate(m) == [1]
        assert m.calls == []

    def test_value_not_text_is_refused(self, clock):
        with pytest.raises(AttributeError):
            activate(ScriptedMaster(), activatePorts=1)

    @pytest.mark.parametrize("options", [{"portMode": "fast"}, {"DSconfig": "sometimes"}])
    def test_bad_options_fail_before_anything_is_sent(self, clock, options):
        m = ScriptedMaster()
        with pytest.raises(ValueError):
            activate(m, activatePorts="on", **options)
        assert m.calls == []


class TestActivation:
    def test_auto_on_fresh_master_configures_all_non_dio_ports(self, api, capsys, clock):
        # Port 1 has a device but lies outside the selection; port 2 has none; port 3 is a DIO port.
        m = ScriptedMaster([Port(), Port(), Port(device=False), Port()])
        m._dioPorts.append(3)
        assert activate(m, [0, 2]) == [0]
        assert configured(m) == [(0, Mode.OPERATE), (1, Mode.OPERATE), (2, Mode.OPERATE), (2, Mode.INACTIVE)]
        assert [c[5] for c in m.calledNames(SET)] == [False] * 4  # no per-port wait
        assert [c[1] for c in m.calledNames("reactivate")] == [0, 1, 2]
        # Nothing changed in the mode check: seven passes of the activity check at most.
        assert [c[1] for c in m.calledNames("isPortActive")] == [0, 1, 2] + [2] * 6
        assert clock.sleeps == [0.7] + [0.333] * 6 + [0.7]
        assert [c[1:3] for c in m.calledNames("read")] == [(0, 0)]
        assert m._portsActivated == [True, True, True, False]
        assert m._portModes[:3] == [Mode.OPERATE, Mode.OPERATE, Mode.INACTIVE]
        out = capsys.readouterr().out
        for line in ("127.0.0.1: activate ports", "127.0.0.1: check actual mode", "127.0.0.1: check ports",
                     "127.0.0.1: deactivate ports", "127.0.0.1: read page1 and setup ports"):
            assert "DEBUG: " + line in out
        assert "activated port check" not in out  # only logged in the fifteenth pass

    def test_once_skips_handled_ports_and_on_configures_again(self, clock):
        m = ScriptedMaster([Port(), Port(), Port(device=False), Port()])
        activate(m, activatePorts="once")
        assert m._portsActivated == [True] * 4
        m.calls.clear()
        clock.sleeps.clear()
        # The port switched off for lack of a device counts as handled and as valid.
        assert activate(m, [0, 2], activatePorts="once") == [0, 2]
        assert configured(m) == [] and m.calledNames("isPortActive") == []
        assert [c[1] for c in m.calledNames("read")] == [0, 2]
        assert clock.sleeps == []
        m.calls.clear()
        # "on" configures it again; handled before, it is not tested or switched off again.
        assert activate(m, [2], activatePorts="on") == [2]
        assert configured(m) == [(2, Mode.OPERATE)]

    def test_no_port_in_iolink_mode_raises_malfunction(self, api, capsys, clock):
        m = ScriptedMaster([Port(takes=False), Port(takes=False)], numPorts=2)
        m._masterInfo = {"Product Name": "Hub"}
        with pytest.raises(Tarvosk.MasterMalfunctionException):
            activate(m, activatePorts="on")
        # Each port tried twice, then switched off.
        assert configured(m) == [(0, Mode.OPERATE), (0, Mode.OPERATE), (1, Mode.OPERATE), (1, Mode.OPERATE),
                                 (0, Mode.INACTIVE), (1, Mode.INACTIVE)]
        out = capsys.readouterr().out
        assert out.count("DEBUG: 127.0.0.1, port 0: repeat port mode setting") == 1
        assert out.count("WARNING: 127.0.0.1, port 1: failed setting port mode") == 1

    def test_dio_ports_only_leave_nothing_to_test(self, clock):
        m = ScriptedMaster()
        m._dioPorts.extend([1, 2])
        with pytest.raises(Tarvosk.MasterMalfunctionException):
            activate(m, [1, 2], activatePorts="on")
        assert m.calls == [] and clock.sleeps == []

    def test_change_in_mode_check_runs_all_passes(self, api, capsys, clock):
        m = ScriptedMaster([Port(), Port(device=False)], numPorts=2)
        m.reactivate = {0: 1}
        assert activate(m, activatePorts="on") == [0]
        assert clock.sleeps[:2] == [0.7, 0.7]  # settle after configuration, then after the change
        assert len(m.calledNames("isPortActive")) == 1 + 15
        assert clock.sleeps[2:] == [0.333] * 15 + [0.7]
        out = capsys.readouterr().out
        assert out.count("DEBUG: 127.0.0.1, port 1: activated port check: status = status 1") == 1

    def test_check_ends_when_devices_answer(self, clock):
        m = ScriptedMaster([Port(startup=2), Port()], numPorts=2)
        m.reactivate = {1: 2}
        assert activate(m, activatePorts="on") == [0, 1]
        assert [c[1] for c in m.calledNames("isPortActive")] == [0, 1, 0, 0]
        assert clock.sleeps == [0.7, 0.7, 0.333, 0.333]
        assert m.calledNames(SET) == [(SET, 0, Mode.OPERATE, DataStorageCfg.DISABLED, 32, False, False),
                                      (SET, 1, Mode.OPERATE, DataStorageCfg.DISABLED, 32, False, False)]

    def test_quiet_check_ends_after_its_time(self, clock):
        m = ScriptedMaster([Port(device=False)], numPorts=1)
        check = m._isPortActive

        def slowCheck(port, noLock=False):
            clock.now += 1.0
            return check(port, noLock)

        m._isPortActive = slowCheck
        # In IO-Link mode but without a device: the check gives up once 2.5 s have passed.
        assert activate(m, activatePorts="once") == []
        assert len(m.calledNames("isPortActive")) == 3
        assert clock.sleeps == [0.7, 0.333, 0.333, 0.7]

    @pytest.mark.parametrize("state, error, text", [
        ((True, 1), ValueError, "not enough values to unpack"),
        ((True, 1, "ok", 0), ValueError, "too many values to unpack"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ])
    def test_port_active_must_give_three_items(self, clock, state, error, text):
        m = ScriptedMaster()
        m._isPortActive = lambda port, noLock=False: state
        with pytest.raises(error, match=text):
            activate(m, activatePorts="on")

    def test_options_and_lock_flag_reach_the_master(self, clock):
        m = ScriptedMaster([Port(), Port()], numPorts=2)
        assert activate(m, noLock=True, activatePorts="on", portMode="PreOperate",
                        DSconfig="upload_download") == [0, 1]
        assert m.calledNames(SET)[0] == (SET, 0, Mode.PREOPERATE, DataStorageCfg.UPLOAD_DOWNLOAD, 32, False, True)
        assert all(c[-1] is True for c in m.calls)

    def test_only_connected_ports_selected(self, clock):
        m = ScriptedMaster()
        m.connectedPorts = [1, 3]
        assert activate(m, activatePorts="on", onlyConnected=True) == [1, 3]
        assert [p for p, _ in configured(m)] == [1, 3]

    def test_dio_ports_found_in_mode_check_are_reported(self, api, capsys, clock):
        m = ScriptedMaster([Port(), Port(device=False)], numPorts=2)
        m.becomesDio = {1}
        activate(m, activatePorts="on")
        assert "DEBUG: DIO ports detected for 127.0.0.1: [1]" in capsys.readouterr().out


class TestPage1Phase:
    def test_failing_reads_skip_setup_but_keep_port(self, api, capsys, clock):
        m = ScriptedMaster([Port(readFails=7)], numPorts=1)
        m._pdByteLenSupport = True
        assert activate(m, activatePorts="on") == [0]
        assert len(m.calledNames("read")) == 7
        assert clock.sleeps[-6:] == [0.25] * 6
        assert len(m.calledNames(SET)) == 1
        assert "WARNING: 127.0.0.1: read page 1 of port 0: no answer" in capsys.readouterr().out

    def test_output_length_configured_from_page1(self, monkeypatch, clock):
        decoded = []

        def parse(page, subIdx=None):
            decoded.append(page)
            return ({}, 2, 6, 2.3)

        monkeypatch.setattr(cb.Corvane, "parseDirectParameterPage", staticmethod(parse), raising=False)
        m = ScriptedMaster([Port(readFails=2), Port(device=False)], numPorts=2)
        m._pdByteLenSupport = True
        activate(m, activatePorts="on", DSconfig="download")
        assert len(decoded) == 1
        assert m.calledNames(SET)[-1] == (SET, 0, Mode.OPERATE, DataStorageCfg.DOWNLOAD, 6, False, False)
        assert m.calledNames("reactivate")[-1] == ("reactivate", 0, Mode.OPERATE, DataStorageCfg.DOWNLOAD, 6, True,
                                                   False)

    def test_output_length_from_device_page1_decoder(self, clock):
        m = ScriptedMaster([Port()], numPorts=1)
        m._pdByteLenSupport = True
        activate(m, activatePorts="on")
        assert m.calledNames(SET)[-1][4] == 2  # the output length that PAGE1 announces

    def test_without_length_support_only_page1_is_read(self, clock):
        m = ScriptedMaster([Port(), Port()], numPorts=2)
        activate(m, activatePorts="on")
        assert [c[1] for c in m.calledNames("read")] == [0, 1]
        assert len(m.calledNames(SET)) == 2

    def test_lists_shrink_when_master_has_fewer_ports(self, clock):
        m = ScriptedMaster([Port() for _ in range(8)], numPorts=8)
        read = m.read

        def shrink(*args, **kwargs):  # the page-1 phase learns the real port count
            m.numPorts = 4
            return read(*args, **kwargs)

        m.read = shrink
        activate(m, [0, 1, 2, 3], activatePorts="on")
        assert len(m._portModes) == len(m._dioModes) == len(m._portsActivated) == 4

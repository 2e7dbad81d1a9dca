"""Port configuration of a TMG USB master: refused modes and data-storage configurations
by firmware generation, the protocol core's configuration with every argument as given,
the settle pause and the read-back of the C/Q mode; the port activation hook."""
import pytest

import kestrix.base._Corvane as V
import kestrix.base.Tarvosk as Tarvosk

Mode = V.IoddMasterDriver.Mode
DS = V.IoddMasterDriver.DataStorageCfg


@pytest.fixture
def master(bench, monkeypatch):
    """A connected master whose core configuration is recorded instead of sent."""
    master = bench.master(connect=True)
    master.core = []
    monkeypatch.setattr(V.TmgMasterDriver, "setPortConfig", lambda self, *args: master.core.append(args))
    master.peer.requests.clear()
    bench.sleeps.clear()
    return master


@pytest.mark.parametrize("firmware", ["3.1.9", "3.2.0", None])
@pytest.mark.parametrize("mode", [Mode.FALLBACK, Mode.OPERATE_FALLBACK, Mode.PREOPERATE_FALLBACK])
def test_fallback_modes_refused(master, firmware, mode):
    master._masterInfo = {"Firmware Version": firmware}
    with pytest.raises(Tarvosk.NotSupportedError,
                       match='^Setting mode "%s" not supported by this master: %s$' % (mode.name, master.address)):
        master.setPortConfig(1, mode, dsCfg=None)
    assert master.core == [] and master.peer.requests == []


OLD, NEW = "older", "3.2.0 and later"
# firmware version -> generation; every unreadable version counts as older
FIRMWARE = [("3.1.9", OLD), ("3.1.F", OLD), ("2.5.1", OLD), ("3.G.0", OLD), ("", OLD), (None, OLD), ("3", OLD),
            ("3.2.0", NEW), ("3.A.0", NEW), ("4.0.0", NEW)]
ADMITTED = {OLD: {None, DS.DISABLED, DS.ENABLED}, NEW: {None, DS.DISABLED, DS.DOWNLOAD, DS.UPLOAD_DOWNLOAD}}


@pytest.mark.parametrize("firmware, generation", FIRMWARE)
@pytest.mark.parametrize("dsCfg", [None, DS.DISABLED, DS.ENABLED, DS.UPLOAD, DS.DOWNLOAD, DS.UPLOAD_DOWNLOAD])
def test_data_storage_configurations_by_firmware(master, firmware, generation, dsCfg):
    master._masterInfo = {"Firmware Version": firmware}
    if dsCfg in ADMITTED[generation]:
        master.setPortConfig(0, None, dsCfg=dsCfg)
        assert len(master.core) == 1 and master.core[0][5] is dsCfg
    else:
        with pytest.raises(Tarvosk.NotSupportedError, match='^Setting data storage config "%s" not supported by '
                                                            'this master: %s$' % (dsCfg.name, master.address)):
            master.setPortConfig(0, None, dsCfg=dsCfg)
        assert master.core == []


@pytest.mark.parametrize("info", [None, {}, {"Product Name": "x"}])
def test_no_firmware_version_counts_as_older(master, info):
    master._masterInfo = info
    master.setPortConfig(0, None, dsCfg=DS.ENABLED)
    with pytest.raises(Tarvosk.NotSupportedError):
        master.setPortConfig(0, None, dsCfg=DS.DOWNLOAD)


def test_arguments_pass_unchanged_then_settle_and_read_back(master, bench):
    master.peer.config[1] = bytes([0, 0, 12]) + bytes(29)  # the port reads OPERATE
    master.setPortConfig(1, Mode.OPERATE, None, 2, 3, DS.DISABLED, 0x10, 1, 5, 6, False, False, False)
    assert master.core == [(1, Mode.OPERATE, None, 2, 3, DS.DISABLED, 0x10, 1, 5, 6, False, False, False)]
    assert [s for s in bench.sleeps if s >= 0.25] == [0.25]
    assert master.peer.codes() == [0x10]


def test_defaults_and_no_read_back_without_mode(master, bench):
    master.setPortConfig(0)
    assert master.core == [(0, None, None, 32, 32, DS.DISABLED, V.IoddMasterDriver.IolVersion.IOL_11,
                            V.IoddMasterDriver.InspectionLevel.NO_CHECK, 0, 0, True, False, True)]
    assert bench.sleeps == [0.25] and master.peer.requests == []


def test_mode_that_did_not_take(master):
    master.peer.config[1] = bytes([0, 0, 1]) + bytes(29)  # the port stays in PREOPERATE
    with pytest.raises(Tarvosk.DriverException, match="^Could not set mode PREOPERATE to OPERATE$"):
        master.setPortConfig(1, Mode.OPERATE)
    assert len(master.core) == 1 and master.peer.codes() == [0x10]


def test_core_failure_skips_settle_and_read_back(master, bench, monkeypatch):
    def fail(self, *args):
        raise Tarvosk.DriverException("core says no")

    monkeypatch.setattr(V.TmgMasterDriver, "setPortConfig", fail)
    with pytest.raises(Tarvosk.DriverException, match="^core says no$"):
        master.setPortConfig(1, Mode.OPERATE)
    assert bench.sleeps == [] and master.peer.requests == []


def test_real_configuration_reaches_the_master(bench):
    master = bench.master(connect=True)
    master.setPortConfig(1, Mode.SIO_OUTPUT)
    assert master.peer.mode[1] == 4 and master.getPortMode(1) == Mode.SIO_OUTPUT


def test_activation_hook(master, monkeypatch):
    seen = []
    monkeypatch.setattr(V.TmgUsbSerialMasterDriver, "_activatePortsEx",
                        lambda self, *args: seen.append(args) or "result", raising=False)
    assert master._activatePorts() == "result" and master._activatePorts([1], {"x": 1}, True) == "result"
    assert seen == [(None, None, "auto", False), ([1], {"x": 1}, "auto", True)]

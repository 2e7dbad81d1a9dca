"""The Validation and Backup code of a port configuration."""
import pytest

import kestrix.base._CorvaneBase as cb
from support.scripted_common_master import ScriptedMaster, Tarvosk, page1Info

M = cb.IoddMasterDriver
NO_CHECK, COMPATIBLE, IDENTICAL = M.InspectionLevel.NO_CHECK, M.InspectionLevel.COMPATIBLE, M.InspectionLevel.IDENTICAL
DISABLED, ENABLED, UPLOAD, DOWNLOAD, UPLOAD_DOWNLOAD = (M.DataStorageCfg.DISABLED, M.DataStorageCfg.ENABLED,
                                                       M.DataStorageCfg.UPLOAD, M.DataStorageCfg.DOWNLOAD,
                                                       M.DataStorageCfg.UPLOAD_DOWNLOAD)
IOL_10, IOL_11 = M.IolVersion.IOL_10, M.IolVersion.IOL_11

CODES = [
    (NO_CHECK, DISABLED, IOL_10, (0, False)),
    (NO_CHECK, DISABLED, IOL_11, (0, False)),
    (COMPATIBLE, DISABLED, IOL_10, (1, True)),
    (COMPATIBLE, DISABLED, IOL_11, (2, True)),
    (COMPATIBLE, UPLOAD_DOWNLOAD, IOL_11, (3, True)),
    (COMPATIBLE, DOWNLOAD, IOL_11, (4, True)),
    (int(COMPATIBLE), int(DOWNLOAD), int(IOL_11), (4, True)),  # plain integers equal to the members
]


@pytest.fixture
def master():
    return ScriptedMaster()


@pytest.mark.parametrize("insp, ds, ver, expected", CODES)
def test_config_to_code(master, insp, ds, ver, expected):
    assert master._cfgToBackupMode(insp, ds, ver) == expected


@pytest.mark.parametrize("insp, ds, ver", [
    (COMPATIBLE, UPLOAD_DOWNLOAD, IOL_10),
    (NO_CHECK, DOWNLOAD, IOL_11),
    (IDENTICAL, DISABLED, IOL_11),
    (COMPATIBLE, ENABLED, IOL_11),
    (COMPATIBLE, UPLOAD, IOL_11),
    (COMPATIBLE, DISABLED, 0x12),
])
def test_combination_without_code(master, insp, ds, ver):
    with pytest.raises(Tarvosk.NotSupportedError) as info:
        master._cfgToBackupMode(insp, ds, ver)
    assert str(info.value) == ("TMG-IP does not support the given combination of DS config, inspection level and "
                               "IO-Link revision: %s, %s, %s" % (ds, insp, ver))


@pytest.mark.parametrize("code, expected", [
    (1, (COMPATIBLE, IOL_10, DISABLED)),
    (2, (COMPATIBLE, IOL_11, DISABLED)),
    (3, (COMPATIBLE, IOL_11, UPLOAD_DOWNLOAD)),
    (4, (COMPATIBLE, IOL_11, DOWNLOAD)),
    (7, (COMPATIBLE, IOL_11, DISABLED)),
    (-1, (COMPATIBLE, IOL_11, DISABLED)),
    ("x", (COMPATIBLE, IOL_11, DISABLED)),
])
def test_code_to_config_without_page1(master, code, expected):
    assert master._parseDsMode(code, 0, True) == expected
    assert master.calls == []


@pytest.mark.parametrize("statusOk, iolVerIn, version, expected, page1Read", [
    (False, None, "1.0", IOL_11, False),
    (True, None, "1.0", IOL_10, True),
    (True, None, "1.1", IOL_11, True),
    (True, IOL_11, "1.0", IOL_11, False),
])
def test_code_zero_takes_revision_from_page1(master, statusOk, iolVerIn, version, expected, page1Read):
    master.page1 = {2: (page1Info(version=version), 2, 2, 2.3)}
    assert master._parseDsMode(0, 2, statusOk, iolVerIn, True) == (NO_CHECK, expected, DISABLED)
    assert master.calls == ([("readPage1", 2, False, True)] if page1Read else [])


def test_code_zero_without_page1_keeps_default_revision(master):
    # readPage1 gives four Nones when the read yields no data.
    assert master._parseDsMode(0, 1, True) == (NO_CHECK, IOL_11, DISABLED)


def test_given_revision_wins(master):
    assert master._parseDsMode(1, 0, True, IOL_11) == (COMPATIBLE, IOL_11, DISABLED)


def test_page1_failure_passes(master):
    def fail(port, iodd=None, noneIfException=False, noLock=False):
        raise Tarvosk.DriverException("Device not found: port 0")

    master.readPage1 = fail
    with pytest.raises(Tarvosk.DriverException):
        master._parseDsMode(0, 0, True)


@pytest.mark.parametrize("insp, ds, ver, _", [c for c in CODES[1:6]])
def test_round_trip(master, insp, ds, ver, _):
    code, _compat = master._cfgToBackupMode(insp, ds, ver)
    assert master._parseDsMode(code, 0, True, None if code else ver) == (insp, ver, ds)

import re

import pytest

import kestrix.base.Tarvosk as T

LINE = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\.(\d)(.*)\] (.*)$")


@pytest.mark.parametrize(
    "method, level, head",
    [
        ("deprecated", 0, "DEPRECATED: "),
        ("error", 1, "ERROR: "),
        ("warning", 2, "WARNING: "),
        ("info", 3, "INFO: "),
        ("rw", 4, "R/W: "),
        ("debug", 9, "DEBUG: "),
        ("debugPeriodic", 10, "DEBUG: "),
        ("debugSendRecv", 11, "DEBUG: "),
    ],
)
def test_levels_and_heads(capsys, method, level, head):
    getattr(T.Logger(level), method)("%s sent %d", "TMG-IP", 3)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1
    m = LINE.match(out[0])
    assert m and m.group(6) == head + "TMG-IP sent 3"
    if level > 0:
        getattr(T.Logger(level - 1), method)("hidden")
        assert capsys.readouterr().out == ""


def test_format_rules(capsys):
    log = T.Logger(11, " M1")
    assert log.info("100%% %s", (1, 2)) is None
    log.info("raw %s text")  # no arguments: the text as it stands
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith("] INFO: 100% (1, 2)") and LINE.match(out[0]).group(5) == " M1"
    assert out[1].endswith("INFO: raw %s text")
    with pytest.raises(TypeError):
        log.info("%d", "x")
    with pytest.raises(TypeError):
        log.info(5, 1)  # not a format: the % operator refuses it
    assert capsys.readouterr().out == ""


def test_level_attribute():
    log = T.Logger()
    assert log._logLevel == 3
    log.setLevel(9)
    assert log.getLevel() == 9 == log._logLevel
    with pytest.raises(ValueError):
        log.setLevel(12)

"""Stat, StatMs, StatSec and StatMerge: figures, history, formatting and merging."""
import collections
import json

import pytest

from kestrix.base.Tarvosk import Stat, StatMerge, StatMs, StatSec


def fed(stat, *values):
    for v in values:
        stat.add(v)
    return stat


def test_classes():
    for cls, doc in [(Stat, "Moving statistics"), (StatMs, "Moving statistics for milliseconds"),
                     (StatSec, "Moving statistics for seconds"), (StatMerge, "Merged statistics")]:
        assert cls.__doc__ == doc
        assert cls.__bases__ == ((object,) if cls is Stat else (Stat,))
    assert Stat.mean.__doc__ == "Get mean value" and Stat.add.__doc__ == "Add new value for statistics"
    assert StatMerge._addStat.__doc__ == "Add statistics to merge"


def test_new_stat():
    s = Stat()
    assert (s.count, s.min, s.max, s._sum, s.scale, s.format) == (0, 1000000.0, -1000000.0, 0, 1, "%s")
    assert isinstance(s.hist, collections.deque) and s.hist.maxlen == 10
    assert s.getStat() is None and repr(s) == "null"
    with pytest.raises(ZeroDivisionError):
        s.mean


@pytest.mark.parametrize(
    "stat, values, report",
    [
        (Stat(), [5], {"count": 1, "min": "5", "max": "5", "hist": ["5"]}),
        (Stat(), [3, 1], {"count": 2, "min": "1", "max": "3", "mean": "2.0", "hist": ["3", "1"]}),
        (Stat(), [2.0, 2.0], {"count": 2, "min": "2.0", "max": "2.0", "hist": ["2.0", "2.0"]}),
        (Stat(histSize=3), [1, 2, 3, 4, 5], {"count": 5, "min": "1", "max": "5", "mean": "3.0", "hist": ["3", "4", "5"]}),
        (Stat(histSize=0), [1, 2], {"count": 2, "min": "1", "max": "2", "mean": "1.5"}),
        (Stat(), [2000000], {"count": 1, "min": "1000000.0", "max": "2000000", "mean": "2000000.0", "hist": ["2000000"]}),
        (Stat(), [-2000000], {"count": 1, "min": "-2000000", "max": "-1000000.0", "mean": "-2000000.0", "hist": ["-2000000"]}),
        (Stat(2, "<%d>", 2), [1, 2, 3], {"count": 3, "min": "<2>", "max": "<6>", "mean": "<4>", "hist": ["<4>", "<6>"]}),
        (StatMs(), [0.0123], {"count": 1, "min": "12.300 ms", "max": "12.300 ms", "hist": ["12.300 ms"]}),
        (StatMs(), [0.010, 0.020],
         {"count": 2, "min": "10.000 ms", "max": "20.000 ms", "mean": "15.000 ms", "hist": ["10.000 ms", "20.000 ms"]}),
        (StatSec(), [1.5], {"count": 1, "min": "1.500 s", "max": "1.500 s", "hist": ["1.500 s"]}),
        (StatSec(0), [1.5], {"count": 1, "min": "1.500 s", "max": "1.500 s"}),
    ],
)
def test_report(stat, values, report):
    fed(stat, *values)
    assert stat.getStat() == report
    assert list(stat.getStat()) == list(report)  # key order
    assert json.loads(repr(stat)) == report and repr(stat).startswith('{\n    "count": ')


def test_clear_keeps_presentation_and_capacity():
    s = fed(StatMs(3), 0.1, 0.2, 0.3, 0.4)
    hist = s.hist
    assert s.clear() is None
    assert s.getStat() is None and (s.count, s.min, s.max, s._sum) == (0, 1000000.0, -1000000.0, 0)
    assert s.hist is hist and len(hist) == 0 and hist.maxlen == 3 and s.format == "%.3f ms" and s.scale == 1000
    s.add(0.5)
    assert s.getStat()["hist"] == ["500.000 ms"]


def test_refused_values():
    with pytest.raises(ValueError):
        Stat(histSize=-1)
    s = fed(Stat(), 1)
    with pytest.raises(TypeError):
        s.add("x")


def test_json_keeps_non_ascii():
    s = fed(Stat(1, "%s µs"), 1)
    assert "1 µs" in repr(s)


class TestMerge:
    def test_empty(self):
        m = StatMerge([])
        assert m.getStat() is None and (m.scale, m.format, m.hist, m._inited) == (1, "", None, False)

    def test_first_stat_fixes_presentation(self):
        ms = fed(StatMs(), 0.010, 0.030)
        sec = fed(StatSec(), 2.0)
        m = StatMerge([ms, sec])
        assert m.getStat() == {"count": 3, "min": "10.000 ms", "max": "2000.000 ms", "mean": "680.000 ms"}
        assert m._inited is True
        # an empty first Stat still decides the format, and contributes nothing else
        assert StatMerge([StatSec(), ms]).getStat() == {"count": 2, "min": "0.010 s", "max": "0.030 s", "mean": "0.020 s"}

    def test_one_level_of_dicts(self):
        m = StatMerge([{"a": fed(Stat(), 1), "b": fed(Stat(), 5)}, fed(Stat(), 3)])
        assert m.getStat() == {"count": 3, "min": "1", "max": "5", "mean": "3.0"}

    def test_snapshot(self):
        s = fed(Stat(), 1)
        m = StatMerge([s])
        s.add(100)
        assert m.getStat() == {"count": 1, "min": "1", "max": "1"}

    def test_add_stat(self):
        m = StatMerge([])
        assert m._addStat(fed(StatMs(), 0.002)) is None
        assert m.getStat() == {"count": 1, "min": "2.000 ms", "max": "2.000 ms"}


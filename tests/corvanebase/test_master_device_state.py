"""IoddMasterDriver: wrong-device and lost-device flags, the wrong-device check and the
cache of the ports' validation settings."""
import pytest
import urllib3

import kestrix.base.Tarvosk as Tarvosk
from support.scripted_master import EventMode, Master, make_master, registry  # noqa: F401

A, D, S = EventMode.APPEARED, EventMode.DISAPPEARED, EventMode.SINGLE_SHOT
Insp = Master.InspectionLevel


def apply(rule, events, port=1):
    wrong, lost = {}, {}
    for code, mode in events:
        assert rule(mode, code, 0, "10.0.0.1", port, wrong, lost) is None
    return wrong.get(port), lost.get(port)


class TestEventRules:
    @pytest.mark.parametrize("events, wrong, lost", [
        ([(0x1802, A)], True, False),
        ([(0x1802, A), (0x1802, D)], False, False),
        ([(0x1803, S)], False, None),
        ([(0x6001, A)], True, False),
        ([(0x1800, A)], None, True),
        ([(0x1800, D)], False, False),
        ([(0x1800, A), (0x1802, A)], True, False),
        ([(0x1801, A), (0x1804, A), (0x6000, A)], None, None),
    ])
    def test_standard_rule(self, events, wrong, lost):
        assert apply(Master._processMasterStdEventsState, events) == (wrong, lost)

    @pytest.mark.parametrize("events, wrong, lost", [
        ([(26, A)], True, False),
        ([(64, A)], True, False),
        ([(72, A)], True, False),
        ([(68, D)], False, None),
        ([(63, A), (73, A)], None, None),
        ([(36, S)], False, False),
        ([(36, A)], None, True),
        ([(16, S)], False, False),
        ([(16, A), (36, S)], False, False),
        ([(16, A), (26, A)], True, False),
    ])
    def test_tmg_rule(self, events, wrong, lost):
        assert apply(Master._processMasterTmgEventsState, events) == (wrong, lost)

    def test_plain_integer_mode(self):
        assert apply(Master._processMasterStdEventsState, [(0x1802, 3)]) == (True, False)


class TestWrongDevice:
    def test_flag_answers_without_reading(self, make_master):
        m = make_master()
        m.wrongDevice[1] = True
        assert m.checkWrongDevice(1, 888, 5) is True and m.portConfigReads == 0

    @pytest.mark.parametrize("validation, vid, did, wrong", [
        ((Insp.NO_CHECK, 0, 0), 888, 5, False),
        ((Insp.IDENTICAL, 888, 5), 888, 5, False),
        ((Insp.IDENTICAL, 888, 5), 888, 6, True),
        ((Insp.COMPATIBLE, 888, 5), 889, 5, True),
        (None, 888, 5, False),
    ])
    def test_by_validation(self, make_master, validation, vid, did, wrong):
        m = make_master()
        m.wrongDevice[2] = False
        if validation:
            m.validation[2] = validation
        assert m.checkWrongDevice(2, vid, did) is wrong

    @pytest.mark.parametrize("error", [
        urllib3.exceptions.MaxRetryError(None, "http://127.0.0.1/"),
        urllib3.exceptions.ReadTimeoutError(None, "http://127.0.0.1/", "read timed out"),
    ])
    def test_master_not_answering(self, make_master, error):
        m = make_master()

        def no_answer(port):
            raise error

        m.getPortConfig = no_answer
        assert m.checkWrongDevice(1, 888, 5) is False

    def test_other_errors_pass(self, make_master):
        m = make_master()

        def fails(port):
            raise Tarvosk.CommException("broken")

        m.getPortConfig = fails
        with pytest.raises(Tarvosk.CommException):
            m.checkWrongDevice(1, 888, 5)


class TestValidationCache:
    def test_read_until_stored(self, make_master):
        m = make_master()
        assert m.getCachedInspectionLevel(0) is None and m.getCachedInspectionLevel(0) is None
        assert m.portConfigReads == 2
        m.validation[0] = (Insp.IDENTICAL, 888, 5)
        assert m.getCachedInspectionLevel(0) == (888, 5) and m.getCachedInspectionLevel(0) == (888, 5)
        assert m.portConfigReads == 3

    @pytest.mark.parametrize("args, entry", [
        ((Insp.NO_CHECK, 0, 0), ()),
        ((Insp.IDENTICAL, 888, 5), (888, 5)),
        ((0, 1, 2), ()),
        ((Insp.IDENTICAL, None, 5), "earlier"),
        ((None, 1, 2), "earlier"),
    ])
    def test_store(self, make_master, args, entry):
        m = make_master()
        m._inspLevels[1] = "earlier"
        assert m._setCachedInspLevel(1, *args) is None
        assert m._inspLevels[1] == entry

    def test_port_without_entry(self, make_master):
        with pytest.raises(IndexError):
            make_master().getCachedInspectionLevel(9)

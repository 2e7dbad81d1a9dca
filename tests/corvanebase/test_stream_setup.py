"""The stream set-up check: hardware streaming or timed sampling, and the sample time in ticks."""
import pytest

import kestrix.base.Tarvosk as Tarvosk
from support.data_master import DataMaster

HW = (1, 10, 2550, 0.5)  # minDt, scale, maxDt, minDtTimedMs: 10 ms to 25.5 s by hardware
NO_HW = (2147483647, 1, -1, 1)  # a master without hardware streaming


def check(spec, sampleTimeMs, timedSampling=None):
    minDt, scale, maxDt, minDtTimedMs = spec
    return DataMaster(address="10.0.0.9")._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs,
                                                                 timedSampling)


@pytest.mark.parametrize("spec,sampleTimeMs,timedSampling,result", [
    (HW, 100, None, (10, 10, False)),
    (HW, 15, None, (1, 10, False)),
    (HW, 5, None, (50, 0.1, True)),
    (HW, 25500, None, (2550, 10, False)),
    (HW, 25501, None, (255010, 0.1, True)),
    (HW, 100, True, (1000, 0.1, True)),
    (HW, 0.7, True, (6, 0.1, True)),
    (HW, 100, 1, (1000, 0.1, True)),
    (HW, 100, False, (10, 10, False)),
    (HW, 100, "hw", (10, 10, False)),
    (NO_HW, 100, None, (1000, 0.1, True)),
    (NO_HW, 60000, None, (600000, 0.1, True)),
    (NO_HW, 60000.05, None, (600000, 0.1, True)),
])
def test_choice_and_ticks(spec, sampleTimeMs, timedSampling, result):
    got = check(spec, sampleTimeMs, timedSampling)
    assert got == result and type(got[0]) is int and type(got[2]) is bool


@pytest.mark.parametrize("spec,sampleTimeMs,timedSampling,error,text", [
    (HW, 70000, None, Tarvosk.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): 10.0.0.9"),
    (HW, 0.2, None, Tarvosk.DriverException, "Too low sample time (min. is 10 ms, hw=True): 10.0.0.9"),
    (NO_HW, 60001, None, Tarvosk.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): 10.0.0.9"),
    (NO_HW, 0.5, None, Tarvosk.NotSupportedError, "Hardware streaming not available: 10.0.0.9"),
    (NO_HW, 100, False, Tarvosk.NotSupportedError, "Hardware streaming not available: 10.0.0.9"),
    (NO_HW, 0.5, True, Tarvosk.DriverException, "Too low sample time (min. is 1.0 ms, hw=False): 10.0.0.9"),
    ((5, 10, 5, 1), 100, False, Tarvosk.DriverException, "Hardware streaming not implemented yet: 10.0.0.9"),
])
def test_refused(spec, sampleTimeMs, timedSampling, error, text):
    with pytest.raises(error) as err:
        check(spec, sampleTimeMs, timedSampling)
    assert type(err.value) is error and err.value.message == text

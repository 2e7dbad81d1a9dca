import kestrix.base._Corvane as C


def test_smoke(base, known):
    info = base.getMasterInfo(known.host, None)
    assert info["Vendor ID"] == 0x0110
    m = base.getMaster(known.host, {"TMG-IP": {"timeout": 0.2}}, connect=True)
    assert m.numPorts == 4
    m.disconnect()

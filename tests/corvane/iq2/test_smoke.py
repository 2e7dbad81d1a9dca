import kestrix.base._Corvane as V


def test_connect_and_read(master, peer):
    assert master.connected()
    assert master._masterInfo["Serial Number"] == "IQ2-0001"
    assert master.read(0, 0x10) == b"ACME"

"""Class tables: ISDU errors, identification names and the master event tables with the
merge of the "TMG" entries into "IFM"."""
import kestrix.base._CorvaneBase as C

M = C.IoddMasterDriver
EVENTS = C.CommonMasterDriver._masterEvents


class TestIsduErrors:
    def test_families_and_entries(self):
        errors = M._isduErrors
        assert list(errors) == ["STD", "IQ2"]
        assert list(errors["STD"]) == [0x1000, 0x1100, 0x5600, 0x5700]
        assert list(errors["IQ2"]) == [0x7E00, 0x7F00, 0x7F01]
        assert errors["STD"][4352]["name"] == "Master - ISDU error / timeout"
        assert list(errors["STD"][0x1000]) == ["name", "descr"]
        assert errors["STD"][0x5700]["descr"] == ("The Master generates a negative service response with this "
                                                  "ErrorType, if its data link layer detects an ISDU illegal "
                                                  "service primitive")
        assert errors["IQ2"][0x7F01] == {"name": "On-request data read access in process"}
        assert "4096" not in errors["STD"]
        assert all(code < 0x8000 for family in errors.values() for code in family)
        assert errors["STD"][0x1000] is not errors["STD"][0x1100]

    def test_default_table_is_the_std_family_itself(self):
        assert M.isduErrorsDef is M._isduErrors["STD"] is C.CommonMasterDriver.isduErrorsDef
        M.isduErrorsDef[0x1234] = {"name": "added"}
        try:
            assert M._isduErrors["STD"][0x1234]["name"] == "added"
        finally:
            del M.isduErrorsDef[0x1234]

    def test_ident_names(self):
        assert M._identNames == ("vendorName", "vendorText", "productName", "productId", "productText",
                                 "serialNumber", "hardwareRevision", "firmwareRevision", "applicationSpecificTag")


class TestMasterEvents:
    def test_families_and_sizes(self):
        assert list(EVENTS) == ["TMG", "IFM", "STD"]
        assert [len(EVENTS[f]) for f in EVENTS] == [28, 42, 9]

    def test_tmg_table(self):
        tmg = EVENTS["TMG"]
        assert list(tmg) == [0x02, 0x10, 0x1A, 0x1B, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x28, 0x29, 0x2A,
                             0x2B, 0x2C, 0x2F, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48]
        assert tmg[0x10] == ("Device has been disconnected: ", "line break", "device is in operate")
        assert tmg[26] == "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"
        assert tmg[0x48] == "cycle time not matching"
        assert all(isinstance(v, str) for k, v in tmg.items() if k != 0x10)

    def test_ifm_holds_its_pairs_then_the_tmg_entries(self):
        ifm, tmg = EVENTS["IFM"], EVENTS["TMG"]
        own = list(ifm)[:14]
        assert own == [0x1600, 0x1601, 0x1800, 0x1801, 0x1802, 0x1803, 0x1804, 0x1806, 0x1807, 0x180E, 0x180F,
                       0x1811, 0x6000, 0x6001]
        assert list(ifm)[14:] == list(tmg)
        assert all(ifm[code] is tmg[code] for code in tmg)
        assert ifm[0x1600] == ("Overvoltage US", "US error message")
        assert ifm[0x1811] == ("Short circuit at C/Q - check load",
                               "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3")
        assert all(isinstance(ifm[c], tuple) and len(ifm[c]) == 2 for c in own)

    def test_std_table(self):
        std = EVENTS["STD"]
        assert list(std) == [0x1800, 0x1802, 0x1803, 0x180A, 0x180C, 0x180D, 0x6001, 0xFF22, 0xFF27]
        assert std[0x1800] == std[0xFF22] == "No Device communication (COMLOST)"
        assert std[0x6001] == "Revision fault \u2013 incompatible protocol version"
        assert std[0x6001] != "Revision fault - incompatible protocol version"
        assert EVENTS["IFM"][0x1800][0] == "No Device"
        assert not any(0x1805 in EVENTS[f] for f in EVENTS)

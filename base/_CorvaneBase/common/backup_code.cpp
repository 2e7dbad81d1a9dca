// CommonMasterDriver: the Validation and Backup code of a port configuration
// (0 no check, 1 compatible IO-Link 1.0, 2 compatible 1.1, 3 compatible 1.1 with
// backup and restore, 4 compatible 1.1 with restore only).
#include "_CorvaneBase/common/common_master.hpp"
#include "_CorvaneBase/common/common_support.hpp"

namespace corvanebase::common_master {
using namespace pybind11::literals;
using common::masterAttr;

// Returns the code together with whether the level is COMPATIBLE. For example, COMPATIBLE with
// UPLOAD_DOWNLOAD and IOL_11 gives (3, True), while the same setting with IOL_10 matches no branch
// and raises.
py::tuple cfgToBackupMode(py::object self, py::object inspLevel, py::object dsCfg, py::object iolVer) {
    py::object levels = masterAttr("InspectionLevel");
    py::object storage = masterAttr("DataStorageCfg");
    py::object versions = masterAttr("IolVersion");
    bool isCompat = inspLevel.equal(levels.attr("COMPATIBLE"));
    bool dsDisabled = dsCfg.equal(storage.attr("DISABLED"));
    int code = -1;
    // The revision plays no part in code 0. NO_CHECK with storage enabled falls through every
    // branch and is refused.
    if (dsDisabled && inspLevel.equal(levels.attr("NO_CHECK"))) {
        code = 0;
    } else if (iolVer.equal(versions.attr("IOL_10")) && isCompat && dsDisabled) {
        code = 1;
    } else if (iolVer.equal(versions.attr("IOL_11")) && isCompat) {
        // A storage setting other than the three tested here leaves the code at -1, which leads to
        // the error below.
        if (dsDisabled) {
            code = 2;
        } else if (dsCfg.equal(storage.attr("UPLOAD_DOWNLOAD"))) {
            code = 3;
        } else if (dsCfg.equal(storage.attr("DOWNLOAD"))) {
            code = 4;
        }
    }
    if (code < 0) {
        std::string text = kx::toStr(self.attr("driverName")()) +
                           " does not support the given combination of DS config, inspection level and IO-Link "
                           "revision: " +
                           kx::toStr(dsCfg) + ", " + kx::toStr(inspLevel) + ", " + kx::toStr(iolVer);
        kx::raiseTarvosk("NotSupportedError", py::str(text));
    }
    return py::make_tuple(code, isCompat);
}

// Goes the other way, from a code to (level, revision, storage). The defaults are the answer for
// code 2, which has no branch of its own; an unknown code gets them as well.
py::tuple parseDsMode(py::object self, py::object dsmode, py::object port, py::object statusOk,
                      py::object iolVerIn, py::object noLock) {
    py::object levels = masterAttr("InspectionLevel");
    py::object storage = masterAttr("DataStorageCfg");
    py::object versions = masterAttr("IolVersion");
    py::object dsCfg = storage.attr("DISABLED");
    py::object iolVer = versions.attr("IOL_11");
    py::object inspLevel = levels.attr("COMPATIBLE");
    if (dsmode.equal(py::int_(0))) {
        inspLevel = levels.attr("NO_CHECK");
        // The device is read only when the caller named no revision and reports a good status,
        // since the result would otherwise be overridden or not obtainable.
        if (iolVerIn.is_none() && py::bool_(statusOk)) {
            py::object page1 = self.attr("readPage1")(port, "noLock"_a = noLock)[py::int_(0)];
            // A read that gave no data leaves the default revision.
            if (!page1.is_none() && py::bool_(page1) && py::object(page1[py::str("IO-Link Version ID")]).equal(py::str("1.0")))
                iolVer = versions.attr("IOL_10");
        }
    } else if (dsmode.equal(py::int_(1))) {
        iolVer = versions.attr("IOL_10");
    } else if (dsmode.equal(py::int_(3))) {
        dsCfg = storage.attr("UPLOAD_DOWNLOAD");
    } else if (dsmode.equal(py::int_(4))) {
        dsCfg = storage.attr("DOWNLOAD");
    }
    // A revision given by the caller wins even over code 1: with IOL_11 the result is COMPATIBLE,
    // IOL_11 and DISABLED, which cfgToBackupMode turns into 2.
    if (!iolVerIn.is_none()) iolVer = iolVerIn;
    return py::make_tuple(inspLevel, iolVer, dsCfg);
}

}  // namespace corvanebase::common_master

// SimCore: identification information by name, identifier matching and the printed
// form of the device as JSON text.
#include "_Quellin/device/sim_device.hpp"
#include "common/failure.hpp"

namespace quellin::device {
using namespace pybind11::literals;

namespace {

// The value read on the device's own path, decoded by the description (the
// identification indexes hold texts); none stays none.
py::object decodeOwn(py::handle iodd, py::handle var, py::handle raw) {
    if (raw.is_none()) return py::none();
    return iodd.attr("_parseIoddData")(bitArray(raw), var, py::none(), 0, py::none(), false, false);
}

}  // namespace

// Gives a dict from identification name to value. Each index is read in its own try, so one
// failing read goes to the error handler and leaves none under its name while the others go on.
// The dict is returned only if at least one value is truthy; otherwise the caller gets none.
py::object coreGetDeviceInfo(py::object self, py::object identIndexes, py::object data) {
    py::object iodd = self.attr("iodd");
    py::dict result;
    bool found = false;
    // A lone index is wrapped so that the loop below can walk it.
    if (!py::hasattr(identIndexes, "__iter__")) {
        py::list one;
        one.append(identIndexes);
        identIndexes = one;
    }
    // The device's own read path is taken only when isSimDevice() is false and index 16 reads as
    // something; in the other cases the values come through _readEx of the description. This probe
    // stands outside the try, so its failure reaches the caller.
    bool own = false;
    if (!truthy(self.attr("isSimDevice")())) own = !self.attr("read")(16).is_none();
    py::object getIdentName = modAttr("IoddMasterDriver").attr("getIdentName");
    for (auto index : identIndexes) {
        py::object var = iodd.attr("_getIndexVar")(index);
        if (!truthy(var)) continue;
        py::object name = getIdentName(index, var);
        py::object value = py::none();
        try {
            if (own) {
                iodd.attr("_logger").attr("rw")("reading index %s", index);
                value = decodeOwn(iodd, var, self.attr("read")(index, "data"_a = data));
            } else {
                value = iodd.attr("_readEx")(index, "data"_a = data);
            }
            if (truthy(value)) found = true;
        } catch (abi::__forced_unwind &) {
            // Thread cancellation in glibc unwinds with this exception. It must go on, because
            // swallowing it in the catch-all below would abort the process.
            throw;
        } catch (...) {
            py::error_already_set e = kx::anyFailure();
            iodd.attr("_errorHandler").attr("handleError")(e.value(), 0);
            value = py::none();
        }
        result[name] = value;
    }
    return found ? py::object(result) : py::object(py::none());
}

// The text is a regular expression that ignores case and must cover the whole value: "sim.*"
// matches "Simulation", but "sim" alone does not. One matching entry is enough.
bool coreMatchIdentifier(py::object self, py::object text, py::object identIndexes) {
    py::object info = self.attr("getDeviceInfo")(identIndexes);
    if (!truthy(info)) return false;
    py::object re = modAttr("re");
    py::object pattern = re.attr("compile")(text, re.attr("IGNORECASE"));
    for (auto value : info.attr("values")()) {
        if (!py::isinstance<py::str>(value)) continue;  // an entry whose read failed holds none
        if (!pattern.attr("fullmatch")(value).is_none()) return true;
    }
    return false;
}

py::str coreGetInfo(py::object self, py::object name) {
    py::dict content;
    if (!truthy(self.attr("_valid"))) {
        content[name] = "invalid";
    } else {
        py::object masterInfo, deviceInfo;
        try {
            masterInfo = self.attr("getMasterInfo")();
            deviceInfo = self.attr("getDeviceInfo")();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // One failure text stands in for both entries, even if the master information had
            // already been fetched, so printing the device still works when a read fails.
            py::error_already_set e = kx::anyFailure();
            masterInfo = py::str(e.value());
            deviceInfo = masterInfo;
        }
        py::object undefIfNone = modAttr("Tarvosk").attr("undefIfNone");
        py::object master = self.attr("master");
        py::object baseDrv = self.attr("baseDrv");
        py::dict inner;
        // Without a master there is no address to ask for, so a fixed text keeps the key present.
        inner["address"] = truthy(master) ? py::object(master.attr("address")) : py::object(py::str("undefined"));
        inner["port"] = undefIfNone(self.attr("port"));
        inner["driverInfo"] = undefIfNone(baseDrv.is_none() ? py::object(py::none()) : baseDrv.attr("getDriverInfo")());
        inner["masterInfo"] = undefIfNone(masterInfo);
        inner["mode"] = "Simulation";
        inner["connected"] = self.attr("_connected");
        inner["pluggedin"] = self.attr("_pluggedin");
        inner["deviceInfo"] = undefIfNone(deviceInfo);
        content[name] = inner;
    }
    // With ensure_ascii off, letters outside ASCII stay readable instead of turning into escape
    // sequences.
    return modAttr("json").attr("dumps")(content, "indent"_a = 4, "ensure_ascii"_a = false);
}

py::str coreRepr(py::object self) { return self.attr("_getInfo")("SimCore"); }

}  // namespace quellin::device

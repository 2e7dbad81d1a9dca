// RestMasterDriver: the data storage of a port as one REST object (header and Base64
// content of little-endian entries), and the upload system command.
#include "_Corvane/rest/master_ops.hpp"

#include "common/held_lock.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::rest {
namespace {

// A parameter named iodd would hide this helper. Functions that call it, such as
// dataStorageCommand, must leave that parameter unnamed.
py::object iodd() { return moduleAttr("IoddMasterDriver"); }

py::str dsPath(py::object port) { return moduleAttr("RestMasterDriver").attr("_getDsAdr")(port); }

// Needs two transfers: the storage object comes from its REST resource, while the checksum is read
// from the device at index 3, subindex 4. getDataStorage holds the communication lock around both
// so that they belong together.
py::tuple readDataStorage(py::object self, py::object port, py::object /*iodd*/) {
    py::object stat = self.attr("_getStat")(port);
    py::object data = self.attr("_getTlg")(dsPath(port), stat);
    py::object raw = self.attr("read")(port, 3, 4);
    py::object chksum = py::int_(0);
    // The checksum is big-endian, unlike the little-endian entries: bytes 00 00 01 02 give 258. An
    // empty read leaves it at 0.
    if (py::len(raw) > 0) chksum = py::module_::import("builtins").attr("int").attr("from_bytes")(raw, "big");
    return py::make_tuple(data, chksum);
}

void writeDataStorage(py::object self, py::object port, py::object data, py::object /*iodd*/) {
    self.attr("_getTlg")(dsPath(port), self.attr("_getStat")(port), data);
}

// Has the same six places as a filled result, in the order vendor id, device id, checksum, index
// list, data and a last unused None, so callers can unpack both alike.
py::tuple emptyTuple() { return py::make_tuple(0, 0, 0, py::none(), py::none(), py::none()); }

// Turns the raw object and checksum into the six-part tuple. Missing data or a missing header
// means an empty storage, and the checksum passed in is then dropped in favour of 0.
py::tuple processDataStorageData(py::object data, py::object chksum) {
    py::object header = kx::truthy(data) ? py::object(data[py::str("header")]) : py::object(py::none());
    if (!kx::truthy(header)) return emptyTuple();
    py::object vid = header[py::str("vendorId")], did = header[py::str("deviceId")];
    py::object dsbytes = moduleAttr("base64").attr("b64decode")(data[py::str("content")]);
    // The byte order must match the '<H' format that genDataStorageData gives to _encodeDS, or
    // stored data could not be read back.
    py::tuple decoded = kx::unpack(iodd().attr("_decodeDS")(dsbytes, "little"), 2);
    return py::make_tuple(vid, did, chksum, decoded[0], decoded[1], py::none());
}

// The reverse of processDataStorageData. The checksum and ds0 are accepted but do not go into the
// object; only the ids, the revision and the encoded entries do.
py::dict genDataStorageData(py::object vid, py::object did, py::object, py::object indexList, py::object dsdata,
                            py::object) {
    py::dict hdr;
    hdr["vendorId"] = vid;
    hdr["deviceId"] = did;
    hdr["iolinkRevision"] = "1.1";
    py::object dsbytes = iodd().attr("_encodeDS")(indexList, dsdata, "<H");
    py::dict out;
    out["header"] = hdr;
    // b64encode returns bytes, which JSON cannot carry, so the content is decoded to text first.
    out["content"] = moduleAttr("base64").attr("b64encode")(dsbytes).attr("decode")("ascii");
    return out;
}

// Reads under the lock and decodes after it is released, so the communication lock is held only
// for the transfer.
py::object getDataStorage(py::object self, py::object port, py::object iodd) {
    py::tuple pair;
    {
        kx::HeldLock held(self.attr("_commThreadLock"));
        // The switches do nothing in this driver (see events_stream.cpp), but they are called
        // through self, so a subclass may give them an effect. Each disable therefore needs its
        // enable on the normal and on the error path.
        self.attr("disableEventChecking")();
        try {
            pair = kx::unpack(self.attr("_readDataStorage")(port, iodd), 2);
        } catch (abi::__forced_unwind &) {
            // A forced unwind comes from a thread being ended, not from an error. It has to be
            // passed on, and no Python call is made on the way out.
            throw;
        } catch (...) {
            self.attr("enableEventChecking")();
            throw;
        }
        self.attr("enableEventChecking")();
    }
    return self.attr("_processDataStorageData")(pair[0], pair[1]);
}

void setDataStorage(py::object self, py::object port, py::object vid, py::object did, py::object chksum,
                    py::object indexList, py::object dsdata, py::object ds0, py::object iodd) {
    // The object is built before the lock is taken, so input that cannot be encoded raises without
    // blocking other communication or touching the port.
    py::object data = self.attr("_genDataStorageData")(vid, did, chksum, indexList, dsdata, ds0);
    kx::HeldLock held(self.attr("_commThreadLock"));
    self.attr("disableEventChecking")();
    try {
        self.attr("_writeDataStorage")(port, data, iodd);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Runs before the exception leaves, while the lock is still held; otherwise a failed write
        // would leave event checking switched off.
        self.attr("enableEventChecking")();
        throw;
    }
    self.attr("enableEventChecking")();
}

void dataStorageCommand(py::object self, py::object port, py::object cmd, py::object /*iodd*/) {
    // Every command other than UPLOAD is refused here, before anything is written to the device.
    if (!cmd.equal(iodd().attr("DataStorageCmd").attr("UPLOAD")))
        kx::raiseTarvosk("NotSupportedError", "Data Storage command not supported by REST masters");
    // Writes the single byte 5 to index 2, subindex 0. The explicit length makes it exactly one
    // byte. A falsy return code means the command was accepted.
    py::object code = self.attr("write")(port, 2, 0, py::bytes("\x05", 1), py::none());
    // A rejected system command is a failed upload, never a silent success.
    if (kx::truthy(code))
        kx::raiseTarvosk("DriverException", py::str("Data Storage command UPLOAD failed (code " + str(code) + ")"));
}

void readDsChunkSize(py::object, py::object, py::object, py::object) {
    // error_already_set takes over the Python error that is pending, so the error has to be set
    // before the throw.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

void addDataStorageOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("getDataStorage", &getDataStorage, "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &setDataStorage, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
               "ds0"_a, "iodd"_a = none);
    cls.method("dataStorageCommand", &dataStorageCommand, "port"_a, "cmd"_a, "iodd"_a = none);
}

void addDataStorageInternalOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("_readDsChunkSize", &readDsChunkSize, "port"_a, "base"_a, "stat"_a);
    cls.method("_readDataStorage", &readDataStorage, "port"_a, "iodd"_a = none);
    cls.method("_writeDataStorage", &writeDataStorage, "port"_a, "data"_a, "iodd"_a = none);
}

void addDataStorageStaticOps(kx::ClassStatement &cls) {
    // Static because both conversions work on their arguments alone, with no master and no lock,
    // and can be used on stored data offline.
    cls.staticmethod("_processDataStorageData", &processDataStorageData, "data"_a, "chksum"_a);
    cls.staticmethod("_genDataStorageData", &genDataStorageData, "vid"_a, "did"_a, "chksum"_a, "indexList"_a,
                     "dsdata"_a, "ds0"_a);
}

}  // namespace corvane::rest

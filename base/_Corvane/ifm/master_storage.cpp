// IfmMasterDriver: the Data Storage of a port moved in chunks (blob read with
// getblobdata, write with start_stream_set and stream_set), the TMG image codec on top,
// and the upload command.
#include "_Corvane/assembly/vendor.hpp"
#include "common/exit_stop.hpp"
#include "common/number.hpp"
#include "_Corvane/ifm/ifm.hpp"
#include "common/bytes_like.hpp"
#include "common/held_lock.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::ifm::master {

namespace {

std::string dsBase(O port) { return kx::toStr(masterClass().attr("_getDsAdr")(port)); }
O base64Module() { return kx::hostModule("base64"); }

// Reads only the `_masterInfo` already kept on the object and never asks the master, so an error
// text can be built while a request has just failed. Missing info, or info that is not a dict,
// gives the text "None".
std::string infoText(O self, const char *key) {
    O info = py::getattr(self, "_masterInfo", py::none());
    if (info.is_none() || !PyDict_Check(info.ptr())) return "None";
    py::dict d = info;
    return d.contains(key) ? kx::toStr(d[key]) : std::string("None");
}

// Runs `body` under _commThreadLock with event checking off; both are restored however
// the body ends.
template <typename Body>
O withTransferState(O self, Body body) {
    // The guard is declared first and so destroyed last: event checking is switched off and on
    // again while the lock is still held.
    kx::HeldLock guard(self.attr("_commThreadLock"));
    self.attr("disableEventChecking")();
    try {
        O result = body();
        self.attr("enableEventChecking")();
        return result;
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds with this exception and the runtime aborts the process if it
        // is swallowed, so it gets its own handler ahead of the catch-all, one that makes no
        // Python call.
        throw;
    } catch (...) {
        self.attr("enableEventChecking")();
        throw;
    }
}

}  // namespace

O readDsChunkSize(O self, O, O base, O stat) {
    O size;
    try {
        size = self.attr("_getTlgValue")(py::str(kx::toStr(base) + "chunksize/getdata"), stat);
    } catch (py::error_already_set &e) {
        // Only the 404 case is turned into "not supported"; other errors, such as a failed
        // connection, go on unchanged so that they are not mistaken for a missing feature.
        if (!isRequestError(e, 404)) throw;
        kx::raiseTarvosk("NotSupportedError", "Data Storage read/write not supported by this master/firmware at " +
                                                  kx::toStr(self.attr("address")) + ": ifm " +
                                                  infoText(self, "Product Name") + ", fw " +
                                                  infoText(self, "Firmware Version"));
    }
    return size;
}

namespace {
// The chunk size is a divisor and the loop step in both transfers, so zero or a negative number
// must not get past here. Python's bool is a subclass of int and passes PyLong_Check, which is why
// it is excluded separately.
long long checkedChunkSize(O self, O port, O size) {
    if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr()) || kx::toInt<long long>(size) <= 0)
        kx::raiseTarvosk("DriverException", "Invalid Data Storage chunk size " + py::repr(size).cast<std::string>() +
                                                " from " + kx::toStr(self.attr("address")) + " port " +
                                                kx::toStr(port));
    return kx::toInt<long long>(size);
}
}  // namespace

// Returns (number of chunks, dict of chunk index to bytes), or (0, None) if the size is not
// available or zero. The chunk size is read before the size, so a port without Data Storage
// support ends in an error and not in an empty result.
O readDataStorage(O self, O port, O) {
    O stat = self.attr("_getStat")(port);
    std::string base = dsBase(port);
    long long chunk = checkedChunkSize(self, port, self.attr("_readDsChunkSize")(port, py::str(base), stat));
    O sizeObj = self.attr("_getTlgValueNotAvail")(py::str(base + "size/getdata"), stat);
    if (sizeObj.is_none() || sizeObj.equal(py::int_(0))) return py::make_tuple(0, py::none());
    long long size = kx::toInt<long long>(kx::pyInt(sizeObj));
    // Division rounded up: 100 bytes in chunks of 32 give (100 + 31) / 32 = 4 requests.
    long long n = (size + chunk - 1) / chunk;
    py::dict chunks;
    for (long long k = 0; k < n; ++k) {
        long long pos = k * chunk;
        // The last chunk is cut to what is left: with 100 bytes and chunks of 32, k = 3 starts at
        // 96 and asks for 4 bytes. A size of 64 ends exactly with k = 1, pos 32 and a full 32
        // bytes.
        long long length = pos + chunk >= size ? size - pos : chunk;
        py::dict data;
        data["pos"] = pos;
        data["length"] = length;
        O reply = self.attr("_getTlgData")(py::str(base + "getblobdata"), stat, data);
        // The blob arrives as Base64 text. The key is the chunk's index k, not its byte position.
        chunks[py::int_(k)] = base64Module().attr("b64decode")(reply[py::str("data")]);
    }
    return py::make_tuple(n, chunks);
}

O writeDataStorage(O self, O port, O data, O iodd) {
    py::bytes image = kx::bytesLike(data);  // before the first request
    std::string base = dsBase(port);
    O stat = self.attr("_getStat")(port);
    long long chunk = checkedChunkSize(self, port, self.attr("_readDsChunkSize")(port, py::str(base), stat));
    long long length = static_cast<long long>(py::len(image));
    // Announces the length of the raw image, not of the longer Base64 text sent below. An empty
    // image is announced with size 0 and then no chunk follows, as n becomes 0.
    self.attr("_getTlg")(py::str(base + "start_stream_set"), stat, py::str("\"size\":" + std::to_string(length)),
                         "iodd"_a = iodd);
    kx::pause(1.0);  // between two exchanges of the transfer
    long long n = (length + chunk - 1) / chunk;
    // Declared outside the try block so that the handler can tell which chunk failed; it counts
    // from 0.
    long long k = 0;
    try {
        for (; k < n; ++k) {
            long long pos = k * chunk;
            long long size = pos + chunk >= length ? length - pos : chunk;
            O piece = image[py::slice(pos, pos + size, 1)];
            // The Base64 alphabet has no quote, backslash or control character, so the text can go
            // between JSON quotes without escaping.
            std::string text = kx::toStr(base64Module().attr("b64encode")(piece).attr("decode")("ascii"));
            self.attr("_getTlg")(py::str(base + "stream_set"), stat, py::str("\"value\":\"" + text + "\""));
            kx::pause(0.01);
        }
    } catch (py::error_already_set &) {
        // Reached only after the stream was announced; an error from start_stream_set itself
        // passes without this warning. The exception is rethrown in either case, so the log entry
        // does not replace it.
        O log = logger();
        if (!log.is_none())
            log.attr("warning")("ifm " + kx::toStr(self.attr("address")) + " port " + kx::toStr(port) +
                                ": Data Storage download failed at chunk " + std::to_string(k) + " of " +
                                std::to_string(n) + "; the port's Data Storage is incomplete");
        throw;
    }
    return py::none();
}

O getDataStorage(O self, O port, O iodd) {
    // Only the transfer runs under the lock; the chunks are put through the TMG codec afterwards,
    // when other users of the lock can go on.
    O got = withTransferState(self, [&]() { return self.attr("_readDataStorage")(port, iodd); });
    py::tuple parts = kx::unpack(got, 2);
    return moduleAttr("TmgMasterDriver").attr("_processDataStorageData")(parts[0], parts[1], false);
}

O setDataStorage(O self, O port, O vid, O did, O chksum, O indexList, O dsdata, O ds0, O iodd) {
    // The image is built before the lock is taken, so data that the codec rejects causes no
    // request and leaves event checking alone.
    O image = moduleAttr("TmgMasterDriver").attr("_genDataStorageData")(vid, did, chksum, indexList, dsdata, ds0);
    withTransferState(self, [&]() { return self.attr("_writeDataStorage")(port, image, iodd); });
    return py::none();
}

O dataStorageCommand(O self, O port, O cmd, O) {
    O upload = moduleAttr("IoddMasterDriver").attr("DataStorageCmd").attr("UPLOAD");
    if (!cmd.equal(upload)) kx::raiseTarvosk("NotSupportedError", "Data Storage command not supported by ifm masters");
    // `write` is taken from the class and given self by hand, so it is not looked up on the
    // instance. It reports a refusal by its return code, where 0 means success, and the explicit
    // length 1 makes the payload exactly one byte.
    O code = masterClass().attr("write")(self, port, 2, 0, py::bytes("\x05", 1), py::none());
    if (!code.equal(py::int_(0))) {
        // The master refused the system command: report it instead of a silent success.
        kx::raiseTarvosk("RequestException",
                         "Data Storage upload refused by " + kx::toStr(self.attr("address")) + " port " +
                             kx::toStr(port) + ": " + kx::toStr(ipBaseDriver().attr("_getCodeText")(code)),
                         code);
    }
    return py::none();
}

}  // namespace corvane::ifm::master

// TMG over USB serial: data-storage upload and download. The transfer holds the
// master's lock and the line with event polling suspended; the image is built before
// and decoded after, and of a download's chunks only the last one is answered.
#include "_Corvane/tmg/usb.hpp"
#include "common/number.hpp"
#include "common/held_lock.hpp"
#include <cxxabi.h>

using namespace pybind11::literals;

namespace corvane::tmgusb {

namespace {

constexpr int kLastChunk = 0x80;

// The V3 image layout: a master whose firmware version begins with "3.". The master
// information is read before any lock is taken (its read takes the lock itself).
bool isV3(py::object self) {
    py::object info = self.attr("getMasterInfo")();
    if (info.is_none()) kx::raiseTarvosk("MasterNotConnectedException");
    return kx::truthy(info[py::str("Firmware Version")].attr("startswith")("3."));
}

// Runs `transfer` holding the master's lock and the line, with event polling suspended.
template <typename Transfer>
py::object whileTransferring(py::object self, Transfer transfer) {
    kx::refuseSelfWait(self.attr("_commThreadLock"));  // as a request does (_sendTMG)
    kx::HeldLock master(self.attr("_threadLock"));
    kx::HeldLock line(self.attr("_commThreadLock"));
    self.attr("disableEventChecking")();
    py::object result;
    try {
        settleOwedReply(self);  // a reply that an earlier exchange left owing, out of the way first
        result = transfer();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        self.attr("enableEventChecking")();
        throw;
    }
    self.attr("enableEventChecking")();
    return result;
}

}  // namespace

py::object getDataStorage(py::object self, py::object port, py::object iodd) {
    bool v3 = isV3(self);
    py::object read = whileTransferring(self, [&] { return self.attr("_readDataStorage")(port, iodd); });
    py::tuple chunks = kx::unpack(read, 2);
    return moduleAttr("TmgMasterDriver").attr("_processDataStorageData")(chunks[0], chunks[1], v3);
}

void setDataStorage(py::object self, py::object port, py::object vid, py::object did, py::object chksum,
                    py::object indexList, py::object dsdata, py::object ds0, py::object iodd) {
    bool v3 = isV3(self);
    py::object image =
        moduleAttr("TmgMasterDriver").attr("_genDataStorageData")(vid, did, chksum, indexList, dsdata, ds0, v3);
    whileTransferring(self, [&] { return self.attr("_writeDataStorage")(port, image, iodd); });
}

py::object setDataStorageChunk(py::object self, py::object port, py::object cnt, py::object data, py::object stat,
                               py::object iodd) {
    py::object telegram = moduleAttr("TmgMasterDriver").attr("_genDataStorageChunk")(port, cnt, data);
    if (kx::toInt<int>(cnt) & kLastChunk) {
        py::tuple reply = kx::unpack(
            self.attr("_processTMG")(telegram, stat, "iodd"_a = iodd, "retPort"_a = true, "noLock"_a = true), 3);
        return reply[0];
    }
    self.attr("_sendTMGdata")(toTelegram(telegram));
    return py::none();
}

}  // namespace corvane::tmgusb

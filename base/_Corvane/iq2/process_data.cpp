// Process data of an IQ2 master (status request 0x22 for PD in, command 0x23 for PD
// out, with a wait on the PD-out-set flag), the refused pin and multi-data operations,
// the data-storage upload and the limits of software-sampled streams.
#include "_Corvane/iq2/iq2.hpp"
#include "common/stream_lock.hpp"

using namespace pybind11::literals;

namespace corvane::iq2 {
namespace {

// Moves process data in and out of the single port and answers the rest of the framework's data
// interface, mostly by refusing it. Input comes from the status reply with its leading status byte
// removed; output is a command followed by a bounded wait until the master clears its pending
// flag. SIO access and the combined transfer are built on these two, called through the Python
// object so that overrides apply. Data storage offers one command, sent as an ISDU write, and
// streaming offers only its limits and a start calculation.
constexpr int kWritePdOut = 0x23;
// 200 polls with a pause of 0.001 s add up to about 0.2 s, plus the time of the status requests.
constexpr int kPdOutPolls = 200;
constexpr double kPdOutPollPause = 0.001;

[[noreturn]] void notSupported() { kx::raiseTarvosk("NotSupportedError"); }

py::object readProcessData(py::object self, py::object /*ports*/, py::object stat, py::object noLock) {
    Bytes data;
    {
        // If this object holds the lock, the request below is told so through noLock and does not
        // take it again; otherwise the caller's own noLock applies. The inner block ends the hold
        // before the bytes are converted.
        kx::StreamSampleLock sample(self, truthy(noLock));
        data = bytesOf(self.attr("_getStatusPdIn")(stat, sample.held() ? py::object(py::bool_(true)) : noLock));
    }
    // Guards the begin() + 1 below, which needs at least one byte. A reply of 05 12 34 returns 12
    // 34, and a reply with the status byte alone returns empty bytes.
    if (data.empty()) return py::bytes("");
    return toPy(Bytes(data.begin() + 1, data.end()));
}

// The flag is tested before each pause, so a master that takes the data at once costs no sleep.
// The return value is 0 also after the warning; only the log tells the two outcomes apart.
int writeProcessData(py::object self, py::object /*ports*/, py::object pdOut, py::object stat) {
    self.attr("_iolCmd")(kWritePdOut, pdOut, stat);
    for (int poll = 0; poll < kPdOutPolls; ++poll) {
        if (!truthy(self.attr("_getStatusPdOutSet")(stat))) return 0;
        sleep(kPdOutPollPause);
    }
    log("warning", "%s: process data out still pending after %s polls", self.attr("address"), kPdOutPolls);
    return 0;
}

py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    // Read first, so the returned input dates from before the new output is sent.
    py::object retPD = self.attr("readProcessData")(ports, stat);
    self.attr("writeProcessData")(ports, pdOut, stat);
    return retPD;
}

// SIO input has no command of its own here: the caller gets the process data bytes, not a single
// flag.
py::object readSioInput(py::object self, py::object ports, py::object stat) {
    return self.attr("readProcessData")(ports, stat);
}

py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat) {
    return self.attr("writeProcessData")(ports, value, stat);
}

// The refused operations are registered with their full signatures, so a correct call ends in
// NotSupportedError and not in a missing attribute or an argument error. The number in each name
// counts the arguments after self.
void refuse2(py::object, py::object, py::object) { notSupported(); }
void refuse3(py::object, py::object, py::object, py::object) { notSupported(); }
void refuseMulti(py::object, py::object, py::object, py::args) { notSupported(); }

// Empty, in keeping with prepareMultiData and readMultiData, which both refuse.
py::tuple multiDataCapabilities() { return py::tuple(); }

// ---- data storage and streaming ----------------------------------------------------------

constexpr int kSystemCommandIndex = 2;
// The byte that dataStorageCommand sends for UPLOAD, the one command it accepts.
constexpr int kParamDownloadStore = 0x05;

py::object dataStorageCommand(py::object self, py::object port, py::object cmd, py::object /*iodd*/) {
    if (!cmd.equal(masterAttr("DataStorageCmd").attr("UPLOAD")))
        kx::raiseTarvosk("NotSupportedError", "Data Storage command not supported by Iq2 masters");
    py::bytes data = intBytes(py::int_(kParamDownloadStore), 1);
    // Becomes an ISDU write whose request body is 00 02 00 05: index in two bytes, subindex, data.
    // The None for stat makes write fetch the port's own statistics object.
    self.attr("write")(port, kSystemCommandIndex, 0, data, py::none());
    return py::none();
}

void getDataStorage(py::object, py::object, py::object) { notSupported(); }
void setDataStorage(py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                    py::object) {
    notSupported();
}

// The order of the four values is a contract with streamStartCmd, which picks them by position.
// The last one depends on the platform: 50 on Windows, 1 elsewhere.
py::tuple getStreamingSpec(py::object /*self*/) {
    bool windows = kx::toStr(py::module_::import("platform").attr("system")()) == "Windows";
    return py::make_tuple(2147483647, 1, -1, windows ? 50 : 1);
}

py::tuple streamStartCmd(py::object self, py::object /*port*/, py::object sampleTimeMs, py::object timedSampling) {
    py::tuple limits(self.attr("getStreamingSpec")());
    // Passes the limits in the order 1, 0, 2, 3, not as the tuple holds them.
    py::tuple checked(self.attr("_checkStreamSetup")(sampleTimeMs, limits[1], limits[0], limits[2], limits[3], timedSampling));
    // Nothing is sent to the master for a start. The second entry is the product of the first two
    // checked values, so 10 and 5 give (-1, 50).
    return py::make_tuple(-1, checked[0] * checked[1]);
}

void parseStreamCmd(py::object, py::object, py::object) { notSupported(); }
void streamStopCmd(py::object) { notSupported(); }

}  // namespace

// Several Python names share one refusing function; each must list as many arguments as that
// function takes after self.
void addProcessDataOps(kx::ClassStatement &cls) {
    cls.method("prepareMultiData", &refuseMulti, "func"_a, "globalColl"_a);
    cls.method("readMultiData", &refuse2, "coll"_a, "globalColl"_a);
    cls.method("readProcessData", &readProcessData, "ports"_a, "stat"_a, "noLock"_a = false);
    cls.method("writeProcessData", &writeProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("transferProcessData", &transferProcessData, "ports"_a, "pdOut"_a, "stat"_a);
    cls.method("getWriteProcessData", &refuse2, "ports"_a, "stat"_a);
    cls.method("readDigitalInput", &refuse2, "ports"_a, "stat"_a);
    cls.method("writeDigitalOutput", &refuse3, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteDigitalOutput", &refuse2, "ports"_a, "stat"_a);
    cls.method("readSioInput", &readSioInput, "ports"_a, "stat"_a);
    cls.method("writeSioOutput", &writeSioOutput, "ports"_a, "value"_a, "stat"_a);
    cls.method("getWriteSioOutput", &refuse2, "ports"_a, "stat"_a);
    cls.staticmethod("multiDataCapabilities", &multiDataCapabilities);
}

void addDataStorageOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.method("getDataStorage", &getDataStorage, "port"_a, "iodd"_a = none);
    cls.method("setDataStorage", &setDataStorage, "port"_a, "vid"_a, "did"_a, "chksum"_a, "indexList"_a, "dsdata"_a,
               "ds0"_a, "iodd"_a = none);
    cls.method("dataStorageCommand", &dataStorageCommand, "port"_a, "cmd"_a, "iodd"_a = none);
    cls.method("getStreamingSpec", &getStreamingSpec);
    cls.method("streamProcessDataStartCmd", &streamStartCmd, "port"_a, "sampleTimeMs"_a = 100,
               "timedSampling"_a = none);
    // Parsing and stopping are refused, matching a start that issues no command.
    cls.method("parseStreamProcessDataCmd", &parseStreamCmd, "data"_a, "finish"_a);
    cls.method("streamProcessDataStopCmd", &streamStopCmd);
}

}  // namespace corvane::iq2

// SimCore: system commands (index 2), Data Storage commands (index 3, subindex 1),
// block parameterisation with its optional check, the upload request to the master,
// and the registration of the block check and of the write callbacks.
#include "_Quellin/device/sim_device.hpp"
#include "common/exit_stop.hpp"
#include "common/foreign_call.hpp"
#include "common/number.hpp"

namespace quellin::device {

namespace {

void requireDefined(py::handle self, py::object values, py::handle cmd) {
    if (!values.contains(cmd)) isduError(self, "Function not available");
}

void closeBlock(py::handle self) {
    self.attr("_blockparamState") = paramState("INACTIVE");
    // Wrapping an attribute that is already a dict gives that same dict, not a copy, so clear()
    // empties the stored buffer itself.
    py::dict(self.attr("_blockWriteData")).clear();
}

}  // namespace

void coreSetBlockParamWriteCheckDataCallback(py::object self, py::object callback) {
    // A falsy callback is stored as None, and the block check then accepts the buffer unasked.
    self.attr("_blockParamWriteCheckDataCallback") = truthy(callback) ? callback : py::object(py::none());
}

// The key is the pair of index and subindex, so a second callback for the same pair replaces the
// first. A falsy callback removes the entry, and does nothing if there is none.
void coreSetWriteCallback(py::object self, py::object index, py::object subIdx, py::object callback) {
    py::dict callbacks = self.attr("_writeCallback");
    py::tuple key = py::make_tuple(index, subIdx);
    if (truthy(callback)) callbacks[key] = callback;
    else if (callbacks.contains(key)) callbacks.attr("pop")(key);
}

// Commands 1 and 3 open a block with an empty buffer, 2 and 6 close it and drop what was buffered,
// and 4 and 5 close it and put the buffer to the check. So 3 followed by 4 can bring buffered
// values into data, while 3 followed by 2 leaves data as it was.
void coreExecSysCmd(py::object self, py::object cmd) {
    requireDefined(self, self.attr("iodd").attr("_getValues")(2), cmd);
    switch (kx::toInt<long long>(cmd)) {
    case 128: self.attr("_reset")(); break;
    case 129: self.attr("_uploadRequest")(); break;
    case 1:
        self.attr("_blockparamState") = paramState("UPLOAD");
        py::dict(self.attr("_blockWriteData")).clear();
        break;
    case 3:
        self.attr("_blockparamState") = paramState("DOWNLOAD");
        py::dict(self.attr("_blockWriteData")).clear();
        break;
    case 2:
    case 6:
        self.attr("_blockParamWriteCheckInactive")();
        closeBlock(self);
        break;
    case 4:
        self.attr("_blockParamWriteCheckInactive")();
        self.attr("_blockParamWriteCheckData")();
        break;
    case 5:
        // Unlike 4, this does not ask for an open block, and the upload request follows whether
        // the check took the buffer or refused it.
        self.attr("_blockParamWriteCheckData")();
        self.attr("_uploadRequest")();
        break;
    default: break;
    }
}

void coreExecDsCmd(py::object self, py::object cmd) {
    requireDefined(self, self.attr("iodd").attr("_getValues")(3, 1), cmd);
    switch (kx::toInt<long long>(cmd)) {
    case 1: self.attr("_dsState") = paramState("UPLOAD"); break;
    case 3: self.attr("_dsState") = paramState("DOWNLOAD"); break;
    case 2:
    case 4:
        // After command 1, a first 2 returns the state to INACTIVE and a second 2 gets this error.
        // Command 5 resets from any state.
        if (equals(self.attr("_dsState"), paramState("INACTIVE"))) isduError(self, "Function temporarily unavailable");
        self.attr("_dsState") = paramState("INACTIVE");
        break;
    case 5: self.attr("_dsState") = paramState("INACTIVE"); break;
    default: break;
    }
}

// Passes only while a block is open; the error is for the INACTIVE state.
void coreBlockParamWriteCheckInactive(py::object self) {
    if (equals(self.attr("_blockparamState"), paramState("INACTIVE"))) {
        isduError(self, "Function temporarily unavailable");
    }
}

// The state is already INACTIVE when the callback runs. A refused buffer is discarded and data
// stays unchanged.
void coreBlockParamWriteCheckData(py::object self) {
    self.attr("_blockparamState") = paramState("INACTIVE");
    py::dict buffer = self.attr("_blockWriteData");
    py::object check = self.attr("_blockParamWriteCheckDataCallback");
    bool take = true;
    if (truthy(check)) {
        kx::CallOut running;  // the check of the simulated device's user
        take = truthy(kx::callForeignWith(check, modAttr("SimData")(self, buffer)));
    }
    // Only the buffered keys are overwritten; other entries of data keep their values.
    if (take) py::dict(self.attr("data")).attr("update")(buffer);
    buffer.clear();
}

void coreUploadRequest(py::object self) {
    py::object master = self.attr("master");
    if (!truthy(master)) return;
    py::object core = master.attr("core");
    py::object port = self.attr("port");
    py::object dsCfg = core.attr("_getDsConfig")(port);
    // Either condition is enough, and _isDsInvalid is asked only when hasUpload says no.
    if (truthy(dsCfg.attr("hasUpload")()) || truthy(core.attr("_isDsInvalid")(dsCfg, port))) {
        master.attr("dataStorageCommand")(port, masterEnum("DataStorageCmd", "UPLOAD"), self.attr("iodd"));
    }
}

}  // namespace quellin::device

// SimMasterDriver: device data (ISDU, process data, pins, streaming), handed to the
// core after the communication check, and the data-storage commands of a port.
#include "_Quellin/master/sim_master.hpp"

namespace quellin {
using namespace pybind11::literals;

namespace {

// Upload, download or clear the master's data-storage copy of a port. A port whose
// configuration asks for upload or download but holds no copy yet always uploads.
void dataStorageCommand(py::object self, py::object port, py::object cmd, py::object iodd) {
    // Each branch below only changes the stored record or the device and chooses an event number;
    // the event itself is raised once at the end. No communication check is made on this path.
    py::object core = self.attr("core");
    // None if no device is attached to the port. Only the clear command still has an effect then.
    py::object sim = core.attr("_simDevices").attr("get")(port);
    py::object cmds = masterBase().attr("DataStorageCmd");
    // This replaces the command before any branch looks at it, whichever command the caller
    // passed.
    if (truthy(core.attr("_isDsInvalid")(core.attr("_getDsConfig")(port), port))) cmd = cmds.attr("UPLOAD");
    bool tmg = truthy(core.attr("_useTmgEvents")());
    py::object mode = core.attr("_masterEventMode");
    py::object event = py::none();
    // Storing into this list changes the core's own records, as py::list does not copy a Python
    // list.
    py::list records = core.attr("_dataStorage");
    if (cmd.equal(cmds.attr("CLEAR"))) {
        // The copy is dropped even without an attached device, but the event is then suppressed by
        // the test at the end.
        records[port] = py::none();
        if (tmg) event = py::int_(40);
    } else if (!sim.is_none() && cmd.equal(cmds.attr("UPLOAD"))) {
        // With data storage disabled for the port, an upload neither changes the record nor raises
        // an event.
        if (truthy(core.attr("_isDsEnabled")(port))) {
            py::object content = sim.attr("dataStorage").attr("readDevice")();
            // The order of this tuple is a contract with the download branch, which reads it by
            // position: 0 vendor ID, 1 device ID, 2 checksum, 3 index list, 4 data, 5 _ds0.
            records[port] = py::make_tuple(content.attr("vendorId"), content.attr("deviceId"), content.attr("checksum"),
                                           content.attr("indexList"), content.attr("_data"), content.attr("_ds0"));
            // The event number depends on the master's event mode: 51 for TMG, 65319 for STD, and
            // no event for another mode.
            if (tmg) event = py::int_(51);
            else if (mode.equal(py::str("STD"))) event = py::int_(65319);
        }
    } else if (!sim.is_none() && cmd.equal(cmds.attr("DOWNLOAD")) && truthy(core.attr("_isDsEnabled")(port))) {
        py::object devChksum = sim.attr("dataStorage").attr("checksum");
        // None if nothing was ever uploaded or the copy was cleared; a download then does nothing.
        py::object record = records[port];
        if (!record.is_none()) {
            py::tuple r(record);
            // Equal checksums mean that the device already holds this content, so it is not
            // written again. In TMG mode event 40 is raised instead of the 50 that follows a real
            // download.
            if (py::object(r[2]).equal(devChksum)) {
                if (tmg) event = py::int_(40);
            } else {
                // _genDs takes the fields in another order than the record holds them: data, index
                // list, checksum, vendor ID, device ID, and _ds0 at the end. A change to the tuple
                // must be repeated in these indexes.
                py::object content = sim.attr("master").attr("dataStorage").attr("_genDs")(
                    r[4], iodd, r[3], r[2], r[0], r[1], port, py::none(), r[5]);
                sim.attr("dataStorage").attr("writeDevice")(content);
                if (tmg) event = py::int_(50);
            }
        }
    }
    if (!sim.is_none() && !event.is_none()) {
        // No source is passed, so triggerEvent uses its default, MASTER, and also updates the
        // wrong-device and lost-device state.
        self.attr("triggerEvent")(port, event, deviceEnum("EventType", "NOTIFICATION"),
                                  deviceEnum("EventMode", "SINGLE_SHOT"));
    }
}

// Ending a stream needs no wire: the stop command (registered without the check) and the
// collection of the samples already queued when the stream ends (`finish`) also work on a
// master that was unplugged while streaming, so that it can still be disconnected.
py::object parseStreamProcessDataCmd(py::object self, py::object data, py::object finish) {
    // A normal parse needs a working connection; only the final collection skips the check.
    if (!truthy(finish)) checkComm(self);
    return self.attr("core").attr("parseStreamProcessDataCmd")(data, finish);
}

}  // namespace

// The digit in a Forward type is the number of arguments handed on and has to match the names
// listed after it: read has six, from port to noLock, and setDataStorage has eight. The flag true
// puts the communication check before the call.
void addDriverDataOps(ClassStatement &c) {
    c.method("read", Forward6{"read", true}, "port"_a, "index"_a, "subIdx"_a = 0, "stat"_a = py::none(),
             "iodd"_a = py::none(), "noLock"_a = false);
    c.method("write", Forward6{"write", true}, "port"_a, "index"_a, "subIdx"_a, "data"_a, "stat"_a,
             "iodd"_a = py::none());
    c.method("readProcessData", Forward3{"readProcessData", true}, "ports"_a, "stat"_a, "noLock"_a = false);
    c.method("writeProcessData", Forward3{"writeProcessData", true}, "ports"_a, "pdOut"_a, "stat"_a);
    c.method("transferProcessData", Forward3{"transferProcessData", true}, "ports"_a, "pdOut"_a, "stat"_a);
    c.method("getWriteProcessData", Forward2{"getWriteProcessData", true}, "ports"_a, "stat"_a);
    c.method("readDigitalInput", Forward2{"readDigitalInput", true}, "ports"_a, "stat"_a);
    c.method("writeDigitalOutput", Forward3{"writeDigitalOutput", true}, "ports"_a, "value"_a, "stat"_a);
    c.method("getWriteDigitalOutput", Forward2{"getWriteDigitalOutput", true}, "ports"_a, "stat"_a);
    c.method("readSioInput", Forward2{"readSioInput", true}, "ports"_a, "stat"_a);
    c.method("writeSioOutput", Forward3{"writeSioOutput", true}, "ports"_a, "value"_a, "stat"_a);
    c.method("getWriteSioOutput", Forward2{"getWriteSioOutput", true}, "ports"_a, "stat"_a);
    // The three setRead operations and getStreamingSpec run without the communication check, so
    // input values can be prepared before the master is connected.
    c.method("setReadProcessData", Forward3{"setReadProcessData", false}, "ports"_a, "pdIn"_a, "invalid"_a = false);
    c.method("setReadDigitalInput", Forward2{"setReadDigitalInput", false}, "ports"_a, "value"_a);
    c.method("setReadSioInput", Forward2{"setReadSioInput", false}, "ports"_a, "value"_a);
    c.method("getStreamingSpec", Forward0{"getStreamingSpec", false});
    c.method("streamProcessDataStartCmd", Forward3{"streamProcessDataStartCmd", true}, "port"_a,
             "sampleTimeMs"_a = 100, "timedSampling"_a = py::none());
    c.method("parseStreamProcessDataCmd", &parseStreamProcessDataCmd, "data"_a, "finish"_a);
    c.method("streamProcessDataStopCmd", Forward0{"streamProcessDataStopCmd", false});
    // Bound to the function above and not to a Forward, because the command raises its event
    // through the driver's own triggerEvent.
    c.method("dataStorageCommand", &dataStorageCommand, "port"_a, "cmd"_a, "iodd"_a = py::none());
    c.method("getDataStorage", Forward2{"getDataStorage", true}, "port"_a, "iodd"_a = py::none());
    c.method("setDataStorage", Forward8{"setDataStorage", true}, "port"_a, "vid"_a, "did"_a, "chksum"_a,
             "indexList"_a, "dsdata"_a, "ds0"_a, "iodd"_a = py::none());
}

}  // namespace quellin

// Device driver operations passed to the master driver with the device's port: the pins
// (after the connection check), the process-data stream and the events.
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/device/device_driver.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase::device {
namespace {

// The state is asked anew on each call, by running the device's connected() and taking the Python
// truth of its answer. The pin helpers call this before they look at the master, so a device that
// is not connected raises NotConnectedException even when it has no master either.
void checkConnected(py::object self) {
    if (!truthy(self.attr("connected")())) kx::raiseTarvosk("NotConnectedException");
}

// Pin reads: 0 without a master.
py::object readPin(py::object self, const char *op) {
    checkConnected(self);
    py::object master = self.attr("master");
    // The attribute is read directly because masterFor would raise for a missing master, where a
    // read has to give 0. The test is Python truth, so None counts as no master, and so does an
    // object that is false.
    if (!truthy(master)) return py::int_(0);
    return master.attr(op)(self.attr("port"), self.attr("stat"));
}

py::object readDigitalInput(py::object self) { return readPin(self, "readDigitalInput"); }
py::object readSioInput(py::object self) { return readPin(self, "readSioInput"); }

// Takes the same port and stat arguments as readPin, but goes through masterFor: without a master
// it raises NotConnectedException, so a caller cannot mistake a missing master for an output
// written as 0.
py::object getWrittenPin(py::object self, const char *op) {
    checkConnected(self);
    return masterFor(self).attr(op)(self.attr("port"), self.attr("stat"));
}

py::object getWriteDigitalOutput(py::object self) { return getWrittenPin(self, "getWriteDigitalOutput"); }
py::object getWriteSioOutput(py::object self) { return getWrittenPin(self, "getWriteSioOutput"); }

// The arguments go by position, so the value has to stay between the port and stat. It is handed
// on as the Python object it came as, with no conversion or range check here, and the result of
// the master's call is dropped.
void writePin(py::object self, const char *op, py::object value) {
    checkConnected(self);
    masterFor(self).attr(op)(self.attr("port"), value, self.attr("stat"));
}

void writeDigitalOutput(py::object self, py::object value) { writePin(self, "writeDigitalOutput", value); }
void writeSioOutput(py::object self, py::object value) { writePin(self, "writeSioOutput", value); }

// The master's operation `op` with the device's port.
py::object withPort(py::object self, const char *op) { return masterFor(self).attr(op)(self.attr("port")); }

// The operations built on withPort do not call checkConnected; the check they make here is the one
// in masterFor, for a missing master.
py::object isStreamingActive(py::object self) { return withPort(self, "isStreamingActive"); }
py::object readEvent(py::object self) { return withPort(self, "readEvent"); }
py::object getStatusEventAvailable(py::object self) { return withPort(self, "getStatusEventAvailable"); }
py::object getStatusPdInvalid(py::object self) { return withPort(self, "getStatusPdInvalid"); }
py::object getEventCollectionSize(py::object self) { return withPort(self, "getEventCollectionSize"); }
py::object getEventCollection(py::object self) { return withPort(self, "getEventCollection"); }
// The result of the master's call is dropped, so Python gets None.
void clearEventCollection(py::object self) { withPort(self, "clearEventCollection"); }
py::object getEventCallback(py::object self) { return withPort(self, "getEventCallback"); }

py::object setEventCollectionSize(py::object self, py::object size) {
    return masterFor(self).attr("setEventCollectionSize")(self.attr("port"), size);
}

// Both arguments are passed even when the caller left them out; the master then receives None for
// each, and defaults of its own do not come into play.
void setEventCallback(py::object self, py::object callback, py::object iodd) {
    masterFor(self).attr("setEventCallback")(self.attr("port"), callback, iodd);
}

// Stream operations of the master's one stream: no port.
py::object streamProcessDataGetNumErrors(py::object self) {
    return masterFor(self).attr("streamProcessDataGetNumErrors")();
}
py::object getStreamTable(py::object self) { return masterFor(self).attr("getStreamTable")(); }

// The ten arguments follow the port by position, not by keyword. A change to their order or number
// has to be made in this signature, in the call below and in the names listed in addForwardingOps,
// since pybind11 pairs names with parameters by position alone.
void streamProcessDataStart(py::object self, py::object filename, py::object sampleTimeMs, py::object timedSampling,
                            py::object iodd, py::object format, py::object append, py::object plot,
                            py::object callback, py::object matlabFieldNaming, py::object readNamedValues) {
    masterFor(self).attr("streamProcessDataStart")(self.attr("port"), filename, sampleTimeMs, timedSampling, iodd,
                                                   format, append, plot, callback, matlabFieldNaming,
                                                   readNamedValues);
}

py::object streamProcessDataEstimatedTime(py::object self, py::object maxNumber, py::object maxDurationSecs) {
    return masterFor(self).attr("streamProcessDataEstimatedTime")(self.attr("port"), maxNumber, maxDurationSecs);
}

// Both limits are passed every time, as 0 when the caller gives none, because of the defaults set
// in addForwardingOps.
py::object streamProcessDataStop(py::object self, py::object maxNumber, py::object maxDurationSecs) {
    return masterFor(self).attr("streamProcessDataStop")(self.attr("port"), maxNumber, maxDurationSecs);
}

}  // namespace

// The argument names after each text belong to the parameters that follow self, in the same order.
void addForwardingOps(kx::ClassStatement &cls) {
    cls.method("isStreamingActive", &isStreamingActive);
    cls.method("readDigitalInput", &readDigitalInput, "Read digital input of pin 2");
    cls.method("writeDigitalOutput", &writeDigitalOutput, "Write digital output of pin 2", "value"_a);
    cls.method("getWriteDigitalOutput", &getWriteDigitalOutput, "Get digital output of pin 2");
    cls.method("readSioInput", &readSioInput, "Read standard input of pin 4");
    cls.method("writeSioOutput", &writeSioOutput, "Write standard output of pin 4", "value"_a);
    cls.method("getWriteSioOutput", &getWriteSioOutput, "Get standard output of pin 4");
    cls.method("streamProcessDataGetNumErrors", &streamProcessDataGetNumErrors, "Get num errors of PD streaming");
    // A call without arguments therefore sends the master the port, None, 100, None, None, an
    // empty text, False, None, None, False and None.
    cls.method("streamProcessDataStart", &streamProcessDataStart, "Start process data streaming.",
               "filename"_a = py::none(), "sampleTimeMs"_a = 100, "timedSampling"_a = py::none(),
               "iodd"_a = py::none(), "format"_a = "", "append"_a = false, "plot"_a = py::none(),
               "callback"_a = py::none(), "matlabFieldNaming"_a = false, "readNamedValues"_a = py::none());
    cls.method("getStreamTable", &getStreamTable, "Get stream table");
    cls.method("streamProcessDataEstimatedTime", &streamProcessDataEstimatedTime,
               "Estimated time for process data streaming (seconds)", "maxNumber"_a = 0, "maxDurationSecs"_a = 0);
    cls.method("streamProcessDataStop", &streamProcessDataStop, "Stop process data streaming", "maxNumber"_a = 0,
               "maxDurationSecs"_a = 0);
    cls.method("readEvent", &readEvent);
    cls.method("getStatusEventAvailable", &getStatusEventAvailable);
    cls.method("getStatusPdInvalid", &getStatusPdInvalid);
    cls.method("getEventCollectionSize", &getEventCollectionSize);
    cls.method("setEventCollectionSize", &setEventCollectionSize, "size"_a);
    cls.method("getEventCollection", &getEventCollection);
    cls.method("clearEventCollection", &clearEventCollection);
    cls.method("getEventCallback", &getEventCallback);
    cls.method("setEventCallback", &setEventCallback, "callback"_a = py::none(), "iodd"_a = py::none());
}

}  // namespace corvanebase::device

// Device driver: one device on one master port, with its page-1 cache.
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/device/device_driver.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace device {
namespace {

// Keeps the whole state of a device in attributes of the Python object and leaves the actual port
// traffic to the master, which is called with the stored port. Construction only fills in
// placeholders; _connectReadPage1 later replaces them with the values from page 1, and the cached
// getters return whatever is stored at that moment without any transfer. addDeviceOps at the end
// binds these functions to the class.
void init(py::object self, py::object master, py::object port, py::object iodd, py::object baseDrv) {
    // Any falsy baseDrv, not just None, falls back to the master's own, so the master must then
    // have a baseDrv attribute.
    if (!truthy(baseDrv)) baseDrv = master.attr("baseDrv");
    self.attr("baseDrv") = baseDrv;
    self.attr("master") = master;
    self.attr("port") = port;
    self.attr("iodd") = iodd;
    self.attr("_connectediodd") = py::none();
    self.attr("_connected") = false;
    self.attr("_isduSupport") = py::none();
    self.attr("_masterCycleTimeSec") = py::none();
    self.attr("vendorId") = 0;
    self.attr("deviceId") = 0;
    // None means not read yet, which differs from a length of 0. Python cannot order None against
    // a number, so comparisons with these lengths belong after page 1 has been read.
    self.attr("pdInByteLength") = py::none();
    self.attr("pdOutByteLength") = py::none();
    self.attr("varPdStatus") = py::none();
    self.attr("_devIdent") = py::none();
    self.attr("_page1") = py::none();
    // Comes last so that the statistics code receives a device whose other fields are all set.
    self.attr("stat") = moduleAttr("IoddBaseDriver").attr("globalStat").attr("getDevStatistics")(self);
}

py::object isValid(py::object self) { return self.attr("master").attr("isValid")(); }

// The data argument is accepted but ignored. The logger is taken from iodd, so iodd must be an
// object with a _logger here.
py::object getDeviceInfo(py::object self, py::object identIndexes, py::object data) {
    (void)data;
    return self.attr("master").attr("getDeviceInfo")(self.attr("port"), identIndexes,
                                                      self.attr("iodd").attr("_logger"));
}

py::object getCachedDevIdent(py::object self) { return self.attr("_devIdent"); }

py::object getCachedPage1(py::object self) { return self.attr("_page1"); }

// Without a master this answers None, whereas masterFor raises.
py::object getMasterInfo(py::object self) {
    py::object master = self.attr("master");
    if (!truthy(master)) return py::none();
    return master.attr("getMasterInfo")();
}

// None until page 1 has been read, so unknown can be told apart from a device that reports no
// support.
py::object hasIsduSupport(py::object self) { return self.attr("_isduSupport"); }

// Reads and caches page 1; the transport then waits at least 232 master cycles for a reply.
void connectReadPage1(py::object self) {
    py::tuple result = py::tuple(self.attr("master").attr("readPage1")(self.attr("port"), self.attr("iodd")));
    // Repeats the errors of a Python four-way unpacking; three items give "expected 4, got 3". The
    // check precedes every assignment, so a result of the wrong length leaves the cache as it was.
    if (py::len(result) != 4) {
        throw py::value_error(py::len(result) < 4 ? "not enough values to unpack (expected 4, got " +
                                                        std::to_string(py::len(result)) + ")"
                                                  : "too many values to unpack (expected 4)");
    }
    py::object page1 = result[0];
    self.attr("_page1") = page1;
    self.attr("pdInByteLength") = result[1];
    self.attr("pdOutByteLength") = result[2];
    self.attr("vendorId") = page1["Vendor ID"];
    self.attr("deviceId") = page1["Device ID"];
    self.attr("_isduSupport") = page1["Frame Capability"]["IsduSupport"];
    py::object cycleTimeMs = result[3];
    // Without a cycle time, the previous _masterCycleTimeSec and timeout stay in force. With 10
    // ms, 0.01 s is stored and 2.32 s goes to _updateTimeout.
    if (!cycleTimeMs.is_none()) {
        self.attr("_masterCycleTimeSec") = cycleTimeMs / py::float_(1000.0);
        self.attr("_updateTimeout")(py::object(self.attr("_masterCycleTimeSec")) * py::int_(232));
    }
}

py::object driverName(py::object cls) { return cls.attr("getBaseDriverType")().attr("driverName")(); }

}  // namespace

py::object masterFor(py::object self) {
    py::object master = self.attr("master");
    if (!truthy(master)) kx::raiseTarvosk("NotConnectedException");
    return master;
}

}  // namespace device

// Corvane: the device-driver operations and the page-1 codecs.
void addDeviceOps(kx::ClassStatement &cls) {
    using namespace device;
    cls.init(&init, "Constructor.", "master"_a, "port"_a, "iodd"_a, "baseDrv"_a = py::none());
    addPage1Codecs(cls);
    cls.method("isValid", &isValid, "Return True, iff master driver is valid.");
    // The range excludes its end, so the default asks for indexes 16 to 24. It is built once at
    // registration and shared by all calls, which is harmless as a range cannot be changed.
    cls.method("getDeviceInfo", &getDeviceInfo,
               "identIndexes"_a = py::module_::import("builtins").attr("range")(16, 25), "data"_a = py::none());
    cls.method("getCachedDevIdent", &getCachedDevIdent, "Get cached device identifiers if available.");
    cls.method("getCachedPage1", &getCachedPage1, "Get cached page1 if available.");
    cls.method("getMasterInfo", &getMasterInfo, "Retrieve master information.");
    addForwardingOps(cls);
    cls.method("hasIsduSupport", &hasIsduSupport);
    cls.method("_connectReadPage1", &connectReadPage1);
    cls.classmethod("driverName", &driverName, "Returns driver name");
}

}  // namespace corvanebase

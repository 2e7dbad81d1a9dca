// The class statements of the abstract master driver IoddMasterDriver (class tables,
// nested command set and enums, abstract contract) and of CommonMasterDriver. The
// concrete operations come from master/ and common/ (see contrib.hpp).
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "common/interop.hpp"

using namespace pybind11::literals;

namespace corvanebase {
namespace {

// The public download address of the IO-Link vendor-ID list.
constexpr const char *vendorUrl = "https://io-link.com/share/Downloads/Vendor_ID_Table.xml";

// Serves an operation that concrete drivers have to supply. The Python error is set first because
// error_already_set takes over the pending one; the caller then sees NotImplementedError without a
// message.
[[noreturn]] void multiDataCapabilitiesAbstract() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

// Fills the body in dependent steps: class attributes, the nested command set and enums, the
// abstract contract, then the concrete operations. Later steps read what earlier ones placed, and
// the Python class exists only after create(). DrvEnum must be in the module already, as
// defineMasterEnums looks it up.
void defineIoddMasterDriver(py::module_ &m) {
    ClassStatement c(m, "IoddMasterDriver", py::tuple(), "Abstract master driver class.");
    py::dict isduErrors = isduErrorTables();
    c.attr("_isduErrors", isduErrors);
    // The table must have an "STD" entry; without it the item access raises KeyError and the class
    // is not built.
    c.attr("isduErrorsDef", isduErrors["STD"]);
    c.attr("_identNames", identNames());
    // These are class attributes, so drivers share them until a subclass or instance assigns its
    // own. The _vendors dict is mutable: an entry added in place shows up in every driver that
    // shares it.
    c.attr("_userDir", py::none());
    c.attr("_vendorUrl", py::str(vendorUrl));
    c.attr("_vendors", py::dict());
    c.attr("_vendorsVersion", py::int_(0));
    // One MasterCommands object is made while the class is being defined and is shared through the
    // class, so tarvosk has to be importable at this point.
    c.attr("_emptyCommands", kx::tarvosk().attr("MasterCommands")());
    {
        // The nested class goes through its own complete cycle of filling, ordering and creation
        // before the outer body continues.
        ClassStatement commands(c, "IpMasterCommands", py::make_tuple(kx::tarvosk().attr("MasterCommands")),
                                "Base IP master commands.");
        addIpMasterCommandsOps(commands);
        orderAsDefined(commands);
        commands.create();
    }
    // Has to come before addAbstracts: the setPortConfig defaults name DataStorageCfg, IolVersion
    // and InspectionLevel, which are found in c.ns().
    defineMasterEnums(c);

    // Defaults in the parameter lists are Python expressions that see the names in c.ns(), passed
    // as the last argument; dsCfg defaults to the member DISABLED (0) and identIndexes to
    // range(16, 25), the indexes 16 to 24.
    addAbstracts(c,
                 {
                     {"readEvent", "self, port=None, timeout=0"},
                     {"getStatusEventAvailable", "self, port=None"},
                     {"getStatusPdInvalid", "self, port"},
                     {"disableEventChecking", "self"},
                     {"enableEventChecking", "self"},
                     {"getLostDeviceInfo", "self, port"},
                     {"hasConnectionError", "self"},
                     {"isWrongDevice", "self, iodd"},
                     {"getPortMode", "self, port, noLock=False"},
                     {"getPortConfig", "self, port"},
                     {"setPortConfig",
                      "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED, "
                      "iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
                      "noLock=False, check=True"},
                     {"getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None"},
                     {"getDevices", "self, maxNum=0, ports=None, options=None"},
                     {"connect", "self, options=None, check=False, activatePorts=True"},
                     {"disconnect", "self, options=None, force=False, removeDriverOrigin=False, check=False"},
                     {"read", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False"},
                     {"prepareMultiData", "self, func, globalColl, *args", false, "Prepare multi data entry"},
                     {"readMultiData", "self, coll, globalColl", false, "Read multi data collection"},
                     {"writeMultiData", "self, coll, globalColl, values, mode", false, "Write multi data collection"},
                     {"write", "self, port, index, subIdx, data, stat, iodd=None"},
                     {"readProcessData", "self, ports, stat, noLock=False", false, "Read process data in."},
                     {"writeProcessData", "self, ports, pdOut, stat", false, "Write Process data out."},
                     {"transferProcessData", "self, ports, pdOut, stat", false,
                      "Transfer (read/write) process data in/out."},
                     {"getWriteProcessData", "self, ports, stat", false, "Get the written process data."},
                     {"readDigitalInput", "self, ports, stat", false, "Read digital input of pin 2"},
                     {"writeDigitalOutput", "self, ports, value, stat", false, "Write digital output of pin 2"},
                     {"getWriteDigitalOutput", "self, ports, stat", false, "Get digital output of pin 2"},
                     {"readSioInput", "self, ports, stat", false, "Read standard input of pin 4"},
                     {"writeSioOutput", "self, ports, value, stat", false, "Write standard output of pin 4"},
                     {"getWriteSioOutput", "self, ports, stat", false, "Get standard output of pin 4"},
                     {"getStreamingSpec", "self", false, "Get process data streaming limits."},
                     {"streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", false,
                      "Execute start process data streaming."},
                     {"parseStreamProcessDataCmd", "self, data, finish", false, "Receive and parse stream data."},
                     {"streamProcessDataStopCmd", "self", false, "Execute stop process data streaming."},
                     {"getMasterInfo", "self"},
                     {"dataStorageCommand", "self, port, cmd, iodd=None", false,
                      "Send data storage command to master."},
                     {"getDataStorage", "self, port, iodd=None", false, "Read data storage buffer of master."},
                     {"setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", false,
                      "Write to data storage buffer of master."},
                     {"getMasterEventDef", "self"},
                     {"getMasterEventName", "self, code, mode=None"},
                     {"getIoddMasterBridge", "self"},
                     {"_hasData", "self"},
                     {"_getWrongDeviceInfo", "self, port"},
                     {"driverName", "", true},
                     {"getBaseDriverType", "", true},
                     {"getDriverType", "", true},
                 },
                 c.ns());
    // Added apart from the list above because it raises through its own function; being static, it
    // can be called on a driver class without an instance.
    c.staticmethod("multiDataCapabilities", &multiDataCapabilitiesAbstract, "List of multi data capabilities");

    addMasterCoreOps(c);
    addMasterDataOps(c);
    // Runs once both hooks have added their operations, because it arranges the whole body.
    orderAsDefined(c);
    c.create();
}

// Requires IoddMasterDriver in the module: it is the base class and also the name that a default
// below refers to.
void defineCommonMasterDriver(py::module_ &m) {
    ClassStatement c(m, "CommonMasterDriver", basesOf(m, {"IoddMasterDriver"}), "Common master communication driver.");
    c.attr("_masterEvents", masterEventTables());
    // The enums are inherited and so are not in this body's own namespace; the default of
    // _checkAndReactivateIolinkMode therefore reaches DataStorageCfg through IoddMasterDriver, and
    // the dict passed last makes that name known.
    addAbstracts(c,
                 {
                     {"_activatePorts", "self, ports=None, options=None, noLock=False"},
                     {"_isPortActive", "self, port, noLock=False", false,
                      "Check port is active?\n\nReturns:\n    active connection (bool)\n    vendor id\n"
                      "    status for log"},
                     {"_checkAndReactivateIolinkMode",
                      "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
                      "checkConn=False, noLock=False"},
                 },
                 py::dict("IoddMasterDriver"_a = m.attr("IoddMasterDriver")));
    addCommonMasterOps(c);
    orderAsDefined(c);
    c.create();
}

}  // namespace corvanebase

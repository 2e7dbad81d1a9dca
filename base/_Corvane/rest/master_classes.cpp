// REST: the class statement of the protocol master RestMasterDriver and its command sets.
#include "_Corvane/rest/master_ops.hpp"
#include "_Corvane/rest/tree.hpp"

using namespace pybind11::literals;

namespace corvane {

// Builds the class in a fixed sequence: nested command sets, lookup tables, operations, member
// order, and create() at the very end. New members belong ahead of the orderAs and create() calls,
// because those work on what the statement has gathered so far.
void defineRestMasterDriver(py::module_ &m) {
    ClassStatement cls(m, "RestMasterDriver", basesOf({"CommonMasterDriver"}), "REST API master communication driver.");
    {
        // The base is the IpMasterCommands class nested in IoddMasterDriver, so that class has to
        // be defined before this function runs.
        ClassStatement nested(cls, "RestMasterCommands",
                              py::make_tuple(nestedBase(cls, "IoddMasterDriver", "IpMasterCommands")),
                              "REST API master commands");
        // These are the schema composition keywords of OpenAPI, under which a schema lists
        // alternative or combined subschemas.
        nested.attr("_annots", py::make_tuple("allOf", "oneOf", "anyOf"));
        rest::addCommandOps(nested);
        rest::addTreeUserOps(nested);
        rest::addHelpOps(nested);
        rest::addTreeInternalOps(nested);
        rest::addHelpStaticOps(nested);
        rest::addTreeStaticOps(nested);
        // Names the members in their intended sequence, which differs from the grouping of the add
        // calls above. A renamed member has to be renamed here too.
        nested.orderAs({"_annots", "__init__", "configNames", "getTreeInfo", "getTree", "getTreeTags", "helpTree",
                        "getValue", "setValue", "execService", "reboot", "reset", "_getTree", "_chkDlTree",
                        "_rawGetTree", "_getTypeInfo", "_getExampInfo", "_getPropInfo", "_getSimpleInfo",
                        "_isAdrSpec", "_getTreeInfo", "_getType", "_getSchema", "_getTypeName", "_isAnnot",
                        "_getParameters", "_getDef", "_getTreeRef", "_getHelpAdr", "_getAdr"});
        nested.create();
    }
    {
        // Both vendor sets take RestMasterCommands as their base, so the block that creates it has
        // to stay in front of them. The braces end the life of each nested statement before the
        // next one begins.
        ClassStatement nested(cls, "BalluffRestMasterCommands", py::make_tuple(nestedBase(cls, "RestMasterCommands")),
                              "Balluff specific REST API master commands");
        rest::addBalluffOps(nested);
        nested.create();
    }
    {
        ClassStatement nested(cls, "SickRestMasterCommands", py::make_tuple(nestedBase(cls, "RestMasterCommands")),
                              "Sick specific REST API master commands");
        rest::addSickOps(nested);
        nested.create();
    }
    // The enumerations of IoddMasterDriver supply the dictionary keys below, so IoddMasterDriver
    // must already be present in the module.
    py::object master = moduleAttr("IoddMasterDriver");
    py::object mode = master.attr("Mode"), dio = master.attr("DioMode");
    py::dict cq;
    cq[mode.attr("INACTIVE")] = "DEACTIVATED";
    cq[mode.attr("SIO_INPUT")] = "DIGITAL_INPUT";
    cq[mode.attr("SIO_OUTPUT")] = "DIGITAL_OUTPUT";
    // OPERATE stands for two REST mode names and therefore maps to a tuple, while the other modes
    // map to a plain string. Code that reads this table, or searches it backwards from a name, has
    // to handle both shapes.
    cq[mode.attr("OPERATE")] = py::make_tuple("IOLINK_MANUAL", "IOLINK_AUTOSTART");
    cls.attr("_modeCQmap", cq);
    // Kept apart from the table above because the keys come from DioMode, not Mode.
    // "DIGITAL_INPUT" and "DIGITAL_OUTPUT" occur in both tables, so such a name alone does not
    // tell which enumeration it belongs to.
    py::dict dioMap;
    dioMap[dio.attr("DISABLED")] = "NOT_SUPPORTED";
    dioMap[dio.attr("INPUT")] = "DIGITAL_INPUT";
    dioMap[dio.attr("OUTPUT")] = "DIGITAL_OUTPUT";
    cls.attr("_modeDIOmap", dioMap);
    // The keys are plain integers 0 to 4 and not enumeration members; for example, 3 gives the
    // name that ends in BACKUP_AND_RESTORE.
    py::dict ds;
    ds[py::int_(0)] = "NO_DEVICE_CHECK";
    ds[py::int_(1)] = "TYPE_COMPATIBLE_DEVICE_V1.0";
    ds[py::int_(2)] = "TYPE_COMPATIBLE_DEVICE_V1.1";
    ds[py::int_(3)] = "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE";
    ds[py::int_(4)] = "TYPE_COMPATIBLE_DEVICE_V1.1_RESTORE";
    cls.attr("_dsmodeMap", ds);
    // Each call from here on only adds operations to the pending class statement.
    rest::addMasterCoreOps(cls);
    rest::addIsWrongDeviceOp(cls);
    rest::addPortModeOps(cls);
    rest::addSetPortConfigOp(cls);
    rest::addReadOp(cls);
    rest::addWriteOp(cls);
    rest::addEventOps(cls);
    rest::addModeValsOps(cls);
    rest::addEventTailOps(cls);
    rest::addNumPortsOp(cls);
    rest::addPortCheckOps(cls);
    rest::addActivatePortsOp(cls);
    rest::addProcessDataOps(cls);
    rest::addProcessDataInternalOps(cls);
    rest::addDataStorageOps(cls);
    rest::addDataStorageInternalOps(cls);
    rest::addDataStorageStaticOps(cls);
    rest::addDeviceInfoOp(cls);
    rest::addMultiDataOps(cls);
    rest::addMultiDataStaticOp(cls);
    rest::addStreamOps(cls);
    rest::addEventSwitchOps(cls);
    rest::addEventDefOp(cls);
    rest::addMasterWrapperOps(cls);
    rest::addAddressOps(cls);
    // The sequence here is independent of the add calls: getDeviceInfo, for instance, is listed
    // before read although its operation is added later. The nested classes and the three tables
    // come first.
    cls.orderAs({"RestMasterCommands", "BalluffRestMasterCommands", "SickRestMasterCommands", "_modeCQmap",
                 "_modeDIOmap", "_dsmodeMap", "__init__", "isWrongDevice", "getPortMode", "getPortConfig",
                 "setPortConfig", "getDeviceInfo", "read", "prepareMultiData", "readMultiData", "writeMultiData",
                 "write", "readEvent", "getStatusPdInvalid", "readProcessData", "writeProcessData",
                 "transferProcessData", "getWriteProcessData", "readDigitalInput", "writeDigitalOutput",
                 "getWriteDigitalOutput", "readSioInput", "writeSioOutput", "getWriteSioOutput", "getStreamingSpec",
                 "streamProcessDataStartCmd", "parseStreamProcessDataCmd", "streamProcessDataStopCmd",
                 "getDataStorage", "setDataStorage", "dataStorageCommand", "disableEventChecking",
                 "enableEventChecking", "isMasterEventCode", "getMasterEventName", "_getModeVals", "_readPortModes",
                 "_getStatusEventAvailableDirect", "_getNumPorts", "_isPortActive", "_getMasterCycleTime",
                 "_getPortStatus", "_checkAndReactivateIolinkMode", "_readDsChunkSize", "_readDataStorage",
                 "_writeDataStorage", "_activatePorts", "_readProcessData", "_writeProcessData", "_setTlgValueStr",
                 "_setTlgValue", "_getTlg", "_getTlgWithNoneCode", "__repr__", "multiDataCapabilities",
                 "getMasterEventDef", "_processDataStorageData", "_genDataStorageData", "_getIolEventAdr",
                 "_getGatewayEventAdr", "_getDsAdr", "_getBlockAdr", "_getParamAdr", "_getDevAdr", "_getDevsAdr",
                 "_getPortAdr", "_getMasterAdr", "_getMastersAdr", "_getGatewayAdr", "_getBaseAdr"});
    // Comes last, after the nested classes, tables, operations and member order have been handed
    // to the statement.
    cls.create();
}

}  // namespace corvane

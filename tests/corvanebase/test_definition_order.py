"""The order of definition of every class body of the framework: class tables, nested classes
and operations appear in the class namespace in the order the class defines them, although
the operations come together from several folders. An enum's members and its operations are
two sequences of their own (the enum keeps its members apart from the rest of its body)."""
import pytest

import kestrix.base._CorvaneBase as C

# Qualified class name -> the sequences of names its body defines, each in order.
DEFINITION_ORDER = {
    "SubAccMode": ("NONE DIRECT INDIRECT_RECORD INDIRECT_ARRAY",),
    "MultiDataFunc": (
        "MASTER DEVICE RAW READ WRITE PROCESS_DATA READ_PROCESS_DATA WRITE_PROCESS_DATA DIGITAL_IO "
        "READ_DIGITAL_INPUT WRITE_DIGITAL_OUTPUT RW_MASK",
    ),
    "DrvEnum": ("__str__ fromStr _fromStr",),
    "DrvStrEnum": ("__str__",),
    "IoddBaseDriver": (
        "commonDrivers globalStat _basemaster _masterIps __init__ getDriverInfo getDriverVersion getMaster connect "
        "discover discoveryBlink refreshOptions isValid close getOptions _getStat _genMasterBridge _registerMasterIp "
        "_hasMasterIp clearMasterIps __del__ __repr__ driverName getMasterDriverType exist optionsCopy "
        "getDriverOptions getBaseMaster updateDriverOptions getModuleVersions isIpAddress _targetToAddress _vidToStr "
        "_getSetValue",
    ),
    "IoddMasterBridge": (
        "__init__ address mac vendorId deviceId name vendor productName productCode fwVersion serial special "
        "__repr__",
    ),
    "IoddMasterDriver": (
        "_isduErrors isduErrorsDef _identNames _userDir _vendorUrl _vendors _vendorsVersion _emptyCommands "
        "IpMasterCommands MultiDataCapabilities MultiDataWriteMode BaudRate Mode DioMode DataStorageCfg "
        "DataStorageCmd IolVersion InspectionLevel __init__ readEvent logEvent getStatusEventAvailable "
        "getStatusPdInvalid disableEventChecking enableEventChecking getEventCallback setEventCallback "
        "getEventCollectionSize _getEventCollectionSize setEventCollectionSize popEventFifo getEventCollection "
        "clearEventCollection registerWaitEvent getWaitEvent popWaitEvent getWaitEventRet execWaitEventCommand "
        "getDriverInfo getDriverVersion connected isStreamingActive checkWrongDevice getLostDeviceInfo "
        "getCachedInspectionLevel hasConnectionError isWrongDevice getPortMode getPortConfig setPortConfig "
        "getPortModes setPortModes getDeviceInfo getDevices connect disconnect reconnect readPage1 read "
        "prepareMultiData readMultiData writeMultiData write readProcessData writeProcessData transferProcessData "
        "getWriteProcessData readDigitalInput writeDigitalOutput getWriteDigitalOutput readSioInput writeSioOutput "
        "getWriteSioOutput getStreamingSpec streamProcessDataGetNumErrors streamProcessDataStart getStreamTable "
        "streamProcessDataEstimatedTime streamProcessDataStop readStreamProcessData streamProcessDataStartCmd "
        "parseStreamProcessDataCmd streamProcessDataStopCmd stopAllThreads getCachedMasterInfo getMasterInfo isValid "
        "refreshOptions dataStorageCommand getDataStorage setDataStorage isMasterEventCode getMasterEventDef "
        "getMasterEventName getIoddMasterBridge eventCheckPeriod _streamProcessDataStopTime _setEventCallback "
        "_setEventCollectionSize _setEventCheckPeriod updateEventSettings _hasData _checkRefreshConnection "
        "_getWrongDeviceInfo _connectStat _setCachedInspLevel _getWaitEvent _popWaitEvent _addEventOrder "
        "_removeEventOrder _eventTimerCallback _pdStreamTimerCallback _parseEvent _processWaitEvent _checkLock "
        "_stopEventTimer _isEventCollectionEnabled _setupEventTimer _startEventCallback _stopEventCallback "
        "_checkStreamSetup _stopPdStreamTimer _preparePdStream _disconnectDefault _disconnectMaster _getPorts "
        "_isMultiPorts _parsePorts _getStat driverName getBaseDriverType getDriverType getDefaultEventCheckPeriod "
        "getMinEventCheckPeriod multiDataCapabilities isSpeedSlow getMasterEventNameEx _hasIolink _isMultiPortVar "
        "getIdentName checkValidationCfg _decodeDS _encodeDS getBoolValue _getMultiDataPort "
        "_processMasterStdEventsState _processMasterTmgEventsState clearVendorList _readVendorList isSinglePortRet "
        "_readVendorListEx deleteUserVendorList _updateVendorList",
    ),
    "IoddMasterDriver.IpMasterCommands": ("discoveryBlink",),
    "IoddMasterDriver.MultiDataCapabilities": (
        "READ WRITE PROCESSDATA_VALID READ_PROCESSDATA WRITE_PROCESSDATA READ_DIGITAL_INPUT WRITE_DIGITAL_OUTPUT "
        "MULTI_PORT",
    ),
    "IoddMasterDriver.MultiDataWriteMode": ("MDW_ERR_RETURN MDW_ERR_FAIL",),
    "IoddMasterDriver.BaudRate": ("COM1 COM2 COM3",),
    "IoddMasterDriver.Mode": (
        "INACTIVE SIO_INPUT SIO_INVERTED_INPUT SIO_DIAGNOSTIC_INPUT SIO_OUTPUT STARTUP PREOPERATE "
        "PREOPERATE_FALLBACK OPERATE OPERATE_FALLBACK FALLBACK SIO_PARAM_INPUT UNKNOWN",
        "activated inactive",
    ),
    "IoddMasterDriver.DioMode": ("DISABLED INPUT OUTPUT DIAGNOSTIC_INPUT INVERTED_INPUT",),
    "IoddMasterDriver.DataStorageCfg": (
        "DISABLED ENABLED UPLOAD DOWNLOAD UPLOAD_DOWNLOAD",
        "hasUpload hasUpOrDownload",
    ),
    "IoddMasterDriver.DataStorageCmd": ("UPLOAD DOWNLOAD CLEAR",),
    "IoddMasterDriver.IolVersion": (
        "IOL_10 IOL_11",
        "fromStr",
    ),
    "IoddMasterDriver.InspectionLevel": ("NO_CHECK COMPATIBLE IDENTICAL FAMILY_COMPATIBLE",),
    "Corvane": (
        "EventInstance EventType EventMode EventSource __init__ encodePdLength parsePdLength parseCycleTime "
        "parseCycleTimeMs parseIolRev toStr parseDirectParameterPage connected isStreamingActive hasIolink "
        "disconnect connect isValid getDeviceInfo getCachedDevIdent getCachedPage1 getMasterInfo read write "
        "readProcessData writeProcessData transferProcessData getWriteProcessData setWriteProcessDataValid "
        "readDigitalInput writeDigitalOutput getWriteDigitalOutput readSioInput writeSioOutput getWriteSioOutput "
        "streamProcessDataGetNumErrors streamProcessDataStart getStreamTable streamProcessDataEstimatedTime "
        "streamProcessDataStop readEvent getStatusEventAvailable getStatusPdInvalid getEventCollectionSize "
        "setEventCollectionSize getEventCollection clearEventCollection getEventCallback setEventCallback "
        "hasIsduSupport _connectReadPage1 _updateTimeout driverName getBaseDriverType getMasterDriverType",
    ),
    "Corvane.EventInstance": ("UNKNOWN PL DL AL APPLICATION",),
    "Corvane.EventType": (
        "DEBUG INFO NOTIFICATION WARNING ERROR CRITICAL ALERT EMERGENCY",
        "fromStr",
    ),
    "Corvane.EventMode": (
        "SINGLE_SHOT DISAPPEARED APPEARED",
        "fromStr",
    ),
    "Corvane.EventSource": (
        "DEVICE PORT MASTER GATEWAY",
        "fromSimple isMaster hasPort",
    ),
    "BaseMaster": (
        "__init__ connect disconnect getEventCallback setEventCallback getEventCollectionSize setEventCollectionSize "
        "getEventCollection clearEventCollection registerWaitEvent getWaitEvent popWaitEvent getWaitEventRet "
        "execWaitEventCommand eventCheckPeriod multiDataCapabilities driverName getIoddMasterBridge __repr__",
    ),
    "CommonMasterDriver": (
        "_masterEvents __init__ _didToNameCode getDevices getIoddMasterBridge _activateReadPortModes "
        "_activateSetPortConfigs _activateDeactivatePorts _activatePorts _isPortActive _cfgToBackupMode _parseDsMode "
        "_updatePortCfg _activatePortsEx _checkAndReactivateIolinkMode _evModeFromRaw _evTypeFromRaw",
    ),
    "CommonDrv": ("hasIolink readProcessData writeProcessData transferProcessData getWriteProcessData",),
    "TcpListenerBaseDriver": ("__init__ _startListener _stopListener _initCallbackIp",),
    "EthBaseDriver": ("__init__ exist refreshOptions",),
    "HttpBaseDriver": (
        "ReqMode __init__ close isConnected addConnected removeConnected discover initHttp getHttp postHttp "
        "deleteHttp _reqHttp _sendRcv _getBroadcastIP _checkMacs _macThreadId _getMac _checkPing _pingThreadId",
    ),
    "HttpBaseDriver.ReqMode": ("REQ_GET REQ_POST REQ_DELETE",),
    "UdpBaseDriver": ("__init__ close initUdp _udpDiscover _processDiscoverRet _processDiscoverData _clearBuffer",),
    "CommDriver": (
        "__init__ _processEventTmg _processEvent _processMasterEventsState _checkUpdateEvents _processEventEx "
        "_parseTmgRawEvent _parseRestEvent",
    ),
    "UsbCommDriver": (
        "_processEvent _processUsbMasterTmgEventsState _processUsbMasterStdEventsState "
        "_getStatusEventAvailableFromBuffer",
    ),
    "IpCommDriver": (
        "__init__ hasConnectionError getLostDeviceInfo _getWrongDeviceInfo _readEventBuffer _processEvent "
        "_processIpMasterTmgEventsState _processIpMasterStdEventsState _getStatusEventAvailableFromBuffer "
        "_tryGetFwVer",
    ),
    "IpMasterDriver": ("__init__ hasConnectionError getLostDeviceInfo _getWrongDeviceInfo",),
    "TcpMasterDriver": (
        "__init__ connect tcpReconnect connected disconnect refreshOptions _tcpWriteRead _tcpWriteReadLock "
        "_tcpWriteReadNoLock _tcpWriteNoLock _tcpReadNoLock _reconnect _connect",
    ),
    "SerialBaseDriver": ("__init__ close getMaster getMasterInfo _getMasterInfo _getSerialMasters exist _usbToNameCode",),
    "UsbSerialMasterDriver": (
        "__init__ connect connected disconnect reconnect refreshOptions getUsbMasterInfo disableEventChecking "
        "enableEventChecking hasConnectionError _reconfigurePorts _getWrongDeviceInfo _readEventBuffer",
    ),
    "UsbSerial": ("__init__ connected disconnect connect read write _updateTimeout __repr__",),
}


def classOf(qualname):
    cls = C
    for part in qualname.split("."):
        cls = getattr(cls, part)
    return cls


@pytest.mark.parametrize("qualname", list(DEFINITION_ORDER))
def test_class_body_follows_definition_order(qualname):
    body = list(vars(classOf(qualname)))
    for sequence in DEFINITION_ORDER[qualname]:
        names = sequence.split()
        assert [n for n in names if n not in body] == []
        assert [n for n in body if n in names] == names

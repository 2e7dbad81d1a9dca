// The class statements of the transport classes: the TCP listener, Ethernet, HTTP
// and UDP base drivers, the IP and TCP master drivers and the USB serial drivers.
// Their operations come from transport/ (see contrib.hpp).
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {

void defineTcpListenerBaseDriver(py::module_ &m) {
    classWithOps(m, "TcpListenerBaseDriver", {"IoddBaseDriver"}, "TCP listener base driver", &addTcpListenerOps);
}

void defineEthBaseDriver(py::module_ &m) {
    classWithOps(m, "EthBaseDriver", {}, "Ethernet base driver", &addEthBaseOps);
}

void defineHttpBaseDriver(py::module_ &m) {
    ClassStatement c(m, "HttpBaseDriver", basesOf(m, {"EthBaseDriver", "IoddBaseDriver"}), "Http base driver.");
    defineReqMode(c);
    addHttpBaseOps(c);
    orderAsDefined(c);
    c.create();
}

void defineUdpBaseDriver(py::module_ &m) {
    ClassStatement c(m, "UdpBaseDriver", basesOf(m, {"EthBaseDriver"}), "UDP base driver");
    addAbstracts(c, {
                        {"_processDiscoverRet", "self, data, addr"},
                        {"_processDiscoverData", "self, data, addr, options=None"},
                    });
    addUdpBaseOps(c);
    orderAsDefined(c);
    c.create();
}

void defineIpMasterDriver(py::module_ &m) {
    classWithOps(m, "IpMasterDriver", {}, "IP master driver.", &addIpMasterOps);
}

void defineTcpMasterDriver(py::module_ &m) {
    classWithOps(m, "TcpMasterDriver", {"IpMasterDriver", "IoddMasterDriver"}, "TCP master driver", &addTcpMasterOps);
}

void defineSerialBaseDriver(py::module_ &m) {
    classWithOps(m, "SerialBaseDriver", {"IoddBaseDriver"}, "USB serial base driver.", &addSerialBaseOps);
}

void defineUsbSerialMasterDriver(py::module_ &m) {
    classWithOps(m, "UsbSerialMasterDriver", {}, "USB master driver.", &addUsbSerialMasterOps);
}

}  // namespace corvanebase

// The class statements of the transport classes: the TCP listener, Ethernet, HTTP
// and UDP base drivers, the IP and TCP master drivers and the USB serial drivers.
// Their operations come from transport/ (see contrib.hpp).
#include "_CorvaneBase/core/contrib.hpp"
#include "_CorvaneBase/core/core.hpp"

namespace corvanebase {

void defineTcpListenerBaseDriver(py::module_ &m) {
    ClassStatement c(m, "TcpListenerBaseDriver", basesOf(m, {"IoddBaseDriver"}), "TCP listener base driver");
    addTcpListenerOps(c);
    c.create();
}

void defineEthBaseDriver(py::module_ &m) {
    ClassStatement c(m, "EthBaseDriver", py::tuple(), "Ethernet base driver");
    addEthBaseOps(c);
    c.create();
}

void defineHttpBaseDriver(py::module_ &m) {
    ClassStatement c(m, "HttpBaseDriver", basesOf(m, {"EthBaseDriver", "IoddBaseDriver"}), "Http base driver.");
    defineReqMode(c);
    addHttpBaseOps(c);
    c.create();
}

void defineUdpBaseDriver(py::module_ &m) {
    ClassStatement c(m, "UdpBaseDriver", basesOf(m, {"EthBaseDriver"}), "UDP base driver");
    addAbstracts(c, {
                        {"_processDiscoverRet", "self, data, addr"},
                        {"_processDiscoverData", "self, data, addr, options=None"},
                    });
    addUdpBaseOps(c);
    c.create();
}

void defineIpMasterDriver(py::module_ &m) {
    ClassStatement c(m, "IpMasterDriver", py::tuple(), "IP master driver.");
    addIpMasterOps(c);
    c.create();
}

void defineTcpMasterDriver(py::module_ &m) {
    ClassStatement c(m, "TcpMasterDriver", basesOf(m, {"IpMasterDriver", "IoddMasterDriver"}), "TCP master driver");
    addTcpMasterOps(c);
    c.create();
}

void defineSerialBaseDriver(py::module_ &m) {
    ClassStatement c(m, "SerialBaseDriver", basesOf(m, {"IoddBaseDriver"}), "USB serial base driver.");
    addSerialBaseOps(c);
    c.create();
}

void defineUsbSerialMasterDriver(py::module_ &m) {
    ClassStatement c(m, "UsbSerialMasterDriver", py::tuple(), "USB master driver.");
    addUsbSerialMasterOps(c);
    c.create();
}

}  // namespace corvanebase

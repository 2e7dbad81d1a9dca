// UDP base driver: the family's datagram socket and the broadcast and directed
// discovery of masters.
#include "_CorvaneBase/core/contrib.hpp"
#include "common/exchange_mark.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"
#include "_CorvaneBase/core/core.hpp"
#include "_CorvaneBase/transport/transport.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace corvanebase {
namespace {

constexpr double kDrainTimeout = 0.1;
constexpr int kRecvSize = 1024;
// Bounds of a drain and of one attempt's receiving: a peer that never falls silent
// must not keep the socket and the family's lock.
constexpr int kMaxDrained = 1024;
constexpr double kMaxDrainSeconds = 2.0;
constexpr int kMaxRepliesPerAttempt = 1024;
constexpr double kAttemptWindowTimeouts = 5.0;  // receive window of one attempt, in receive time-outs
constexpr int kPayloadlessSkipped = 5;

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void udpInit(py::object self, py::object udpPort, py::object /*driverPaths*/, py::object /*options*/,
             py::object /*portNumbering*/) {
    self.attr("_udp") = py::none();
    self.attr("_udpport") = udpPort;
    self.attr("_udpTimeout") = 2.3;
    moduleAttr("EthBaseDriver").attr("__init__")(self);
}

void udpClose(py::object self) {
    kx::BaseClose closing(self);
    if (closing.later()) return;
    // Closed from here on: a stream tick that meets the socket gone ends quietly.
    self.attr("_active") = false;
    py::object sock = self.attr("_udp");
    if (!sock.is_none()) {
        if (!kx::apiLogger().is_none())
            net::log("debug", "%s: Closing UDP socket %s", net::driverName(self), sock.attr("fileno")());
        // The close ends the socket first: an exchange of another thread on it ends by its own
        // time-out at most, and sends nothing more (the close's stamp). A signal handler on
        // the thread of an exchange on the socket: that exchange fails at once.
        if (kx::cutExchangesHere({self, sock})) kx::endNow(sock, kx::ExitKind::Socket);
        sock.attr("close")();
        self.attr("_udp") = py::none();
    }
    moduleAttr("IoddBaseDriver").attr("close")(self);
}

void clearBuffer(py::object self) {
    py::object sock = self.attr("_udp");
    sock.attr("settimeout")(kDrainTimeout);
    int count = 0;
    py::set senders;
    double end = monotonic() + kMaxDrainSeconds;
    while (count < kMaxDrained && monotonic() < end) {
        try {
            py::tuple got = sock.attr("recvfrom")(kRecvSize);
            senders.add(py::tuple(got[1])[0]);
            ++count;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            break;
        }
    }
    if (count > 0)
        net::log("warning", "%s: clear buffer %s messages received from %s", net::driverName(self), count, senders);
    sock.attr("settimeout")(self.attr("_udpTimeout"));
}

// Whether the host's UDP socket table (of this thread's network namespace) lists a socket
// other than the one of inode `own` on local `port` where a bind of all IPv4 addresses
// meets it: bound to any IPv4 address, to the IPv6 any address or to an IPv4-mapped one.
// The table is read, never probed with a bind of the port: a socket bound without port
// sharing, even for a moment, makes another program's shared bind fail meanwhile. A host
// without the table says nothing.
bool otherSocketOnPort(unsigned port, unsigned long long own) {
    for (const char *table : {"udp", "udp6"}) {
        std::ifstream in(std::string("/proc/thread-self/net/") + table);
        if (!in) in.open(std::string("/proc/net/") + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || inode == own) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            std::string addr = local.substr(0, colon);
            if (addr.size() == 32) {  // IPv6: four words of eight hex digits
                std::string mapped = addr.substr(16, 8);
                bool anyOrMapped = addr.compare(0, 16, std::string(16, '0')) == 0 &&
                                   (addr.compare(16, 16, std::string(16, '0')) == 0 || mapped == "FFFF0000" ||
                                    mapped == "0000FFFF");
                if (!anyOrMapped) continue;
            }
            return true;
        }
    }
    return false;
}

// Whether another socket on this host holds UDP `port` besides the driver's socket `sock`,
// which is bound to it already.
bool udpPortHeld(py::object sock, py::object port) {
    struct stat st {};
    if (fstat(kx::toInt<int>(sock.attr("fileno")()), &st) != 0) return false;
    unsigned wanted = kx::toInt<unsigned>(port);
    if (wanted == 0) return false;  // an ephemeral port of its own
    unsigned long long own = st.st_ino;
    py::gil_scoped_release released;
    return otherSocketOnPort(wanted, own);
}

// The socket is bound with port sharing, so that another tool on the host may keep the
// port as well. The kernel then hands the datagrams of each sender to one of the sharing
// sockets: when the port was already held, the user is told that some masters' replies
// and events may go to the other program.
void initUdp(py::object self, py::object bindPort) {
    net::HeldLock held(self.attr("_threadLock"));
    py::object socketMod = moduleAttr("socket");
    // A socket of this driver that is opened again holds the port itself: no look-up then.
    bool firstOpen = self.attr("_udp").is_none();
    py::object sock = socketMod.attr("socket")(socketMod.attr("AF_INET"), socketMod.attr("SOCK_DGRAM"),
                                               socketMod.attr("IPPROTO_UDP"));
    kx::endAtExit(sock, kx::ExitKind::Socket);
    try {
        if (py::hasattr(socketMod, "SO_REUSEPORT"))
            sock.attr("setsockopt")(socketMod.attr("SOL_SOCKET"), socketMod.attr("SO_REUSEPORT"), 1);
        sock.attr("settimeout")(kDrainTimeout);
        sock.attr("bind")(py::make_tuple("", bindPort));
    } catch (py::error_already_set &) {
        sock.attr("close")();
        throw;
    }
    // Looked up after the bind, so that of two programs binding at once the later one at
    // least sees the other.
    if (firstOpen && udpPortHeld(sock, bindPort))
        net::log("warning",
                 "%s: UDP port %s is already in use by another program; replies and events of some masters "
                 "may reach the other program instead of this one",
                 net::driverName(self), bindPort);
    py::object old = self.attr("_udp");
    self.attr("_udp") = sock;
    if (!old.is_none()) old.attr("close")();
    self.attr("_clearBuffer")();
    net::log("debug", "%s: Using UDP socket %s", net::driverName(self), sock.attr("fileno")());
}

// One discovery target: an address text (directed) or a host interface record (broadcast).
struct Target {
    py::object value;
    bool direct;
    bool pending = true;
};

// Whether `sender` lies in the network of the interface record `rec`.
bool inNetwork(py::handle sender, py::handle rec) {
    return net::broadcastIP(sender, rec["netmask"]).equal(rec["broadcast"]);
}

// Replies of a discovery that names addresses are taken only from those addresses or
// from inside the networks of its interface targets; a broadcast-only discovery takes
// every reply.
bool acceptedSender(const std::vector<Target> &targets, bool anyDirect, py::handle sender) {
    if (!anyDirect) return true;
    for (const Target &t : targets) {
        if (t.direct ? t.value.equal(sender) : inNetwork(sender, t.value)) return true;
    }
    return false;
}

// Sends the request to every pending target; true when at least one send went out.
bool sendRequests(py::object self, std::vector<Target> &targets, py::object udp, bool addrCheck,
                  const py::str &drv, bool &ifaceTarget) {
    py::object socketMod = moduleAttr("socket");
    py::object sock = self.attr("_udp");
    py::object port = self.attr("_udpport");
    py::object solSocket = socketMod.attr("SOL_SOCKET");
    py::object soBroadcast = socketMod.attr("SO_BROADCAST");
    bool sent = false;
    for (Target &t : targets) {
        if (!t.pending) continue;
        if (t.direct) {
            if (addrCheck && !net::truthy(self.attr("isIpAddress")(t.value))) continue;
            net::log("debug", "%s %s: send discovery request", drv, t.value);
            try {
                sock.attr("sendto")(udp, py::make_tuple(t.value, port));
                sent = true;
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                py::error_already_set e = kx::anyFailure();
                net::log("debug", "%s %s: send discovery failed: %s", drv, t.value, e.value());
                t.pending = false;
            }
        } else {
            ifaceTarget = true;
            py::object bcast = t.value["broadcast"];
            net::log("debug", "%s %s: send discovery broadcast", drv, bcast);
            sock.attr("setsockopt")(solSocket, soBroadcast, 1);
            try {
                sock.attr("sendto")(udp, py::make_tuple(bcast, port));
            } catch (py::error_already_set &e) {
                sock.attr("setsockopt")(solSocket, soBroadcast, 0);
                if (!e.matches(PyExc_OSError)) throw;
                net::log("debug", "%s %s: send discovery broadcast failed: %s (Error %s)", drv, bcast,
                         e.value().attr("strerror"), e.value());
                continue;
            }
            sock.attr("setsockopt")(solSocket, soBroadcast, 0);
            sent = true;
        }
    }
    return sent;
}

py::object udpDiscover(py::object self, py::object udp, py::object address, py::object options,
                       py::object /*match*/) {
    py::str drv(net::driverName(self));
    std::vector<Target> targets;
    if (net::truthy(address)) {
        if (py::isinstance<py::str>(address)) {
            targets.push_back({address, true});
        } else {
            for (py::handle a : address) targets.push_back({py::reinterpret_borrow<py::object>(a), py::isinstance<py::str>(a)});
        }
    } else {
        for (py::handle rec : self.attr("_addresses")) targets.push_back({py::reinterpret_borrow<py::object>(rec), false});
    }
    bool anyDirect = false;
    for (const Target &t : targets) anyDirect = anyDirect || t.direct;
    bool addrCheck = true;
    if (net::truthy(options)) addrCheck = net::truthy(options.attr("get")("addrCheck", true));
    py::list result;
    py::list seen;
    bool ifaceTarget = false;

    net::HeldLock held(self.attr("_threadLock"));
    double t0 = net::now();
    py::object sock = self.attr("_udp");
    int retries = kx::toInt<int>(self.attr("_discoverRetries"));
    double window = kAttemptWindowTimeouts * kx::toFloat(self.attr("_udpTimeout"));
    for (int attempt = 0; attempt < retries; ++attempt) {
        if (!sendRequests(self, targets, udp, addrCheck, drv, ifaceTarget)) break;
        int payloadless = 0;
        int received = 0;
        double end = monotonic() + window;
        bool attemptDone = false;
        while (!attemptDone) {
            // Wait for a datagram that the family's hook flags as a discovery reply.
            py::object payload = py::none();
            py::object sender;
            try {
                while (true) {
                    if (received >= kMaxRepliesPerAttempt || monotonic() > end) {
                        payload = py::none();
                        break;
                    }
                    py::tuple got = sock.attr("recvfrom")(kRecvSize);
                    ++received;
                    sender = py::tuple(got[1])[0];
                    py::tuple ret = self.attr("_processDiscoverRet")(got[0], sender);
                    payload = ret[0];
                    if (payload.is_none()) {
                        if (++payloadless < kPayloadlessSkipped) continue;
                    }
                    if (net::truthy(ret[1])) break;
                }
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                kx::anyFailure();
                break;  // time-out or a failing hook: this attempt's receiving ends
            }
            if (!net::truthy(payload)) break;
            if (!acceptedSender(targets, anyDirect, sender)) {
                net::log("debug", "%s %s: discovery reply from outside the targets ignored", drv, sender);
                continue;
            }
            py::object info = self.attr("_processDiscoverData")(payload, sender, options);
            if (!net::truthy(info)) continue;
            py::tuple values(info);
            if (values.size() != 8)
                throw py::value_error("discovery reply info needs 8 values, got " + std::to_string(values.size()));
            py::object mac = values[0], fw = values[1], vid = values[2], did = values[3], name = values[4],
                       vendor = values[5], product = values[6], code = values[7];
            if (seen.contains(sender)) {
                net::log("debug", "%s discover again: %s, %s %s (%s), fw %s (ignoring it)", drv, sender, vendor, product,
                         code, fw);
            } else {
                py::object rec = self.attr("_genMasterBridge")(sender, mac, vid, did, name, vendor, product, code, fw,
                                                               "unknown");
                net::log("debug", "%s discover: %s, %s %s (%s), fw %s", drv, sender, vendor, product, code, fw);
                result.append(rec);
                seen.append(sender);
            }
            bool fromTarget = false;
            for (const Target &t : targets) fromTarget = fromTarget || (t.direct && t.value.equal(sender));
            py::object stat = self.attr("_getStat")(sender);
            stat.attr(fromTarget ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add")(net::now() - t0);
            stat.attr(fromTarget ? "discoveryAddrRepeats" : "discoveryAllRepeats").attr("add")(attempt);
            for (Target &t : targets) {
                if (!t.pending) continue;
                if (t.direct ? t.value.equal(sender) : inNetwork(sender, t.value)) {
                    t.pending = false;
                    break;
                }
            }
            attemptDone = targets.size() == 1 && targets[0].direct && !targets[0].pending;
        }
    }
    self.attr("_checkAndStopStreaming")(py::none());
    if (targets.size() == 1 && result.size() == 1 && !ifaceTarget) return result[0];
    return std::move(result);
}

}  // namespace

// UdpBaseDriver: UDP socket, discovery broadcasts, replies.
void addUdpBaseOps(kx::ClassStatement &cls) {
    py::object none = py::none();
    cls.init(&udpInit, "udpPort"_a, "driverPaths"_a = none, "options"_a = none, "portNumbering"_a = 0);
    cls.method("close", &udpClose);
    cls.method("initUdp", &initUdp, "bindPort"_a);
    cls.method("_udpDiscover", &udpDiscover, "udp"_a, "address"_a = none, "options"_a = none, "match"_a = none);
    // The abstract hooks, already in the body, take their places between _udpDiscover and _clearBuffer.
    py::object ns = cls.ns();
    for (const char *hook : {"_processDiscoverRet", "_processDiscoverData"}) {
        py::object op = ns.attr("pop")(hook);
        ns[py::str(hook)] = op;
    }
    cls.method("_clearBuffer", &clearBuffer);
}

}  // namespace corvanebase

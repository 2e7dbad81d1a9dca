// TMG process data and pin I/O: the PD read telegram (0x0A PD in, 0x0D PD out read
// back) with its single-channel and all-channels replies, and the PD write telegram
// (0x0B write, 0x0C transfer) per channel or for all channels at once.
#include "_Corvane/tmg/tmg.hpp"
#include "common/bytes_like.hpp"
#include "common/number.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

namespace {
// This number goes into the channel byte of a telegram, so it addresses all channels at once and
// cannot serve as a port number.
constexpr long long kAllChannels = 255;
constexpr std::size_t kChannelDataLimit = 32;

// Python's bool is a subclass of int and passes too. None and lists do not, which is how callers
// tell one port from several.
bool isNumber(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// First byte of a channel's data, or the failure naming the port for an empty record.
py::object firstByte(py::handle entry, py::handle port) {
    // An empty record has no pin level to report, so it fails here instead of being read past its
    // end.
    Bytes data = bytesOf(entry);
    if (data.empty()) driverError("Empty process data record of port " + kx::toStr(port));
    return py::int_(data[0]);
}

// A pin value: an integer becomes its one byte.
Bytes pinValue(py::handle value) {
    // An integer must fit one byte; other values are taken as bytes unchanged. Data already packed
    // by _writeProcessDataAll therefore passes through a second call intact.
    if (PyLong_Check(value.ptr())) return Bytes{static_cast<std::uint8_t>(fieldValue(value, 255, "pin value"))};
    return bytesOf(value);
}

py::object stdCode(py::handle code) { return py::str(code); }
}  // namespace

// ---- Reading ----------------------------------------------------------------------------

py::object parsePdPorts(py::object self, py::object ports, py::object pdSel) {
    // None or a list of ports is served by one read of all channels, from which _processPDret then
    // picks the wanted records.
    if (!isNumber(ports)) return py::int_(kAllChannels);
    py::object channel = kx::pyInt(ports);
    // Only selection 2 moves to the DIO channel; selection 3 reads the pin level from the port's
    // own channel.
    if (eq(pdSel, py::int_(2))) channel = self.attr("_getDioPort")(channel);
    return channel;
}

// Every read runs through here: the ports become one channel, the reply is split by _processPdIn,
// and _processPDret shapes it for the caller. The code decides whether a status byte is expected,
// and pdSel decides which pin is meant.
py::object readProcessDataRaw(py::object self, py::object ports, py::object stat, py::object code,
                              py::object pdSel, py::object noLock) {
    py::object channel = self.attr("_parsePdPorts")(ports, pdSel);
    long long c = fieldValue(channel, 255, "channel");
    // The all-channels read belongs to no single port, so -1 is passed for it.
    if (!kx::truthy(stat)) stat = self.attr("_getStat")(c < kAllChannels ? c : -1);
    std::string request = "050002" + std::string(py::str(code)) + hexByte(c);
    py::object result = self.attr("_processTMG")(request, stat, "raiseErr"_a = false, "retPort"_a = true,
                                                 "noLock"_a = noLock);
    py::object reply = payloadOf(self, result, static_cast<int>(c));
    py::object retPD = self.attr("_processPdIn")(reply, channel, code);
    return self.attr("_processPDret")(ports, retPD, pdSel);
}

// A single-channel reply gives the bare data, an all-channels reply a list with one entry per
// channel. Replies with code 0A also carry status bytes, which are split off and kept in _status
// for getStatusPdInvalid.
py::object processPdIn(py::object self, py::object ret, py::object port, py::object code) {
    Bytes data = bytesOf(ret);
    const bool pdIn = eq(stdCode(code), py::str("0A"));
    long long channel = kx::toInt<long long>(py::int_(kx::pyInt(port)));
    if (channel != kAllChannels) {
        if (!pdIn) return toPyArray(data);
        // Taking the last byte of an empty vector would be undefined, so this check must stay
        // ahead of it.
        if (data.empty()) driverError("Invalid data length");
        // The status byte comes last: 12 34 80 stores 0x80 and returns 12 34. For a channel from
        // numPorts upwards the byte is cut off but not stored.
        if (py::int_(channel) < self.attr("numPorts")) self.attr("_status")[py::int_(channel)] = data.back();
        data.pop_back();
        return toPyArray(data);
    }
    std::vector<ChannelRecord> records;
    try {
        records = splitChannelRecords(data, pdIn);
    } catch (const RecordOverrun &e) {
        driverError("Invalid process data: record of channel " + std::to_string(e.channel) + " runs past the data");
    }
    py::list out;
    py::list status = self.attr("_status");
    const std::size_t sized = py::len(status);
    for (std::size_t c = 0; c < records.size(); ++c) {
        // The position of a record is its channel. Records beyond the end of the status list still
        // go to the output, just without a stored status.
        if (pdIn && sized && c < sized) status[c] = records[c].status;
        out.append(toPyArray(records[c].data));
    }
    return out;
}

// Expects the all-channels list with the ports in the first half and their DIO pins in the second.
// With 16 records n is 8, so the DIO pin of port 2 is at index 10. For a single port number retPD
// is already that channel's data and n is not used.
py::object processPDret(py::object ports, py::object retPD, py::object pdSel) {
    const long long sel = kx::toInt<long long>(py::int_(kx::pyInt(pdSel)));
    const std::size_t n = py::len(retPD) / 2;
    if (ports.is_none()) {
        if (sel == 0) return retPD;
        py::list out;
        if (sel & 1) {
            for (std::size_t i = 0; i < n; ++i) out.append(retPD[py::int_(i)]);
        } else {
            for (std::size_t i = n; i < py::len(retPD); ++i) {
                Bytes d = bytesOf(retPD[py::int_(i)]);
                // In this full listing an empty record counts as level 0, whereas a port asked for
                // by number or in a list fails in firstByte.
                out.append(py::int_(d.empty() ? 0 : d[0]));
            }
        }
        return out;
    }
    if (isNumber(ports)) return sel >= 2 ? firstByte(retPD, ports) : retPD;
    py::list out;
    for (py::handle p : ports) {
        py::object idx = kx::pyInt(p);
        // Only selection 2 looks in the second half; selection 3 stays at the port's own index and
        // takes the first byte there.
        if (sel == 2) idx = idx + py::int_(n);
        py::object entry = retPD[idx];
        out.append(sel >= 2 ? firstByte(entry, p) : entry);
    }
    return out;
}

py::object readProcessData(py::object self, py::object ports, py::object stat, py::object noLock) {
    return self.attr("_readProcessData")(ports, stat, "0A", "noLock"_a = noLock);
}

// Code 0D reads the outputs back. Its records carry no status byte, so _status keeps the values of
// the last input read.
py::object getWriteProcessData(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, "0D");
}

py::object readDigitalInput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, "0A", "pdSel"_a = 2);
}

py::object readSioInput(py::object self, py::object ports, py::object stat) {
    return self.attr("_readProcessData")(ports, stat, "0A", "pdSel"_a = 3);
}

// A TMG master gives the written pin outputs back only as the pins' input levels.
py::object getWriteDigitalOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("readDigitalInput")(ports, stat);
}

py::object getWriteSioOutput(py::object self, py::object ports, py::object stat) {
    return self.attr("readSioInput")(ports, stat);
}

// Works on the status byte stored by the last 0A read and sends nothing, so the answer is as old
// as that read. The result is true when the valid bit is not set.
py::object getStatusPdInvalid(py::object self, py::object port) {
    py::object pdValid = moduleAttr("TmgUsbSerialMasterDriver").attr("SensorStatus").attr("SS_PDVALID");
    py::object status = self.attr("_status")[port];
    return py::bool_(!kx::truthy(status & pdValid));
}

// ---- Writing ----------------------------------------------------------------------------

py::object writeProcessDataRaw(py::object self, py::object ports, py::object pdOut, py::object stat,
                               py::object code, py::object pdSel) {
    const bool isList = PyList_Check(pdOut.ptr());
    py::list channels = self.attr("_parsePorts")(ports, pdSel);
    const long long sel = kx::toInt<long long>(py::int_(kx::pyInt(pdSel)));
    const std::string codeText = py::str(code);
    const bool plainWrite = codeText == "0B";
    kx::PortValues values(pdOut, isList);  // a value per channel, or one for all of them
    py::list results;
    for (std::size_t i = 0; i < py::len(channels); ++i) {
        py::object channel = channels[i];
        // 255 is no port and has no DIO counterpart, so it must skip the mapping.
        if (sel == 2 && !eq(channel, py::int_(kAllChannels))) channel = self.attr("_getDioPort")(channel);
        long long c = fieldValue(channel, 255, "channel");
        py::object st = kx::truthy(stat) ? stat : self.attr("_getStat")(channel);
        py::object value = values.at(i);
        Bytes data = sel >= 2 ? pinValue(value) : bytesOf(value);
        if (c < kAllChannels && data.size() > kChannelDataLimit) driverError("Process data length exceeded");
        // The all-channels telegram has no data limit of its own, but its length must fit 16 bits.
        if (data.size() + 5 > 0xFFFF) driverError("Process data length exceeded");
        // The length counts the whole telegram, five bytes plus the data. AA BB for channel 1 with
        // code 0B gives 07 00 02 0B 01 AA BB.
        std::string request = hexLe16(data.size() + 5) + "02" + codeText + hexByte(c) + hexBytes(data);
        // A plain write returns only the first byte of the reply as a number. Other codes return
        // the whole payload, because transferProcessData decodes input data from it.
        if (plainWrite) {
            py::object result = self.attr("_processTMG")(request, st, "raiseErr"_a = false);
            Bytes payload = bytesOf(payloadOf(self, result, static_cast<int>(c)));
            if (payload.empty()) driverError("Invalid data length");
            results.append(py::int_(payload[0]));
        } else {
            py::object result = self.attr("_processTMG")(request, st, "raiseErr"_a = false, "retPort"_a = true);
            results.append(payloadOf(self, result, static_cast<int>(c)));
        }
    }
    if (kx::truthy(moduleAttr("IoddMasterDriver").attr("isSinglePortRet")(results, ports))) return results[0];
    return results;
}

// Packs one record per port for the port group, then one per port for the DIO group, which makes 2
// * numPorts records in a single telegram. Ports that are not listed get an empty record, so each
// later record keeps its place.
py::object writeProcessDataAll(py::object self, py::object portsPd, py::object pdOut, py::object portsDo,
                               py::object dOut, py::object stat, py::object code, py::object pdSel) {
    py::object isList = kx::tarvosk().attr("is_list");
    const long long n = kx::toInt<long long>(py::int_(self.attr("numPorts")));
    Bytes data;
    const std::pair<py::object, py::object> groups[] = {{portsPd, pdOut}, {portsDo, dOut}};
    const long long sel = kx::toInt<long long>(py::int_(kx::pyInt(pdSel)));
    for (int g = 0; g < 2; ++g) {
        py::list groupPorts = self.attr("_parsePorts")(groups[g].first);
        // The k-th value goes to the k-th listed port and the last one to every port past the
        // list's end; a value that is no list serves every port of the group.
        kx::PortValues values(groups[g].second, kx::truthy(isList(groups[g].second)), true);
        for (long long p = 0; p < n; ++p) {
            Bytes value;
            py::int_ port(p);
            if (groupPorts.contains(port)) {
                // Records go out in port order, not list order, so the value is looked up by the
                // port's place in the list. With ports [3, 1] and values [A, B], port 1 comes
                // first and gets B. A port listed twice uses its first place.
                std::size_t k = kx::toInt<std::size_t>(py::int_(groupPorts.attr("index")(port)));
                py::object v = values.at(k);
                // Pin values (DIO group, and the port group of an SIO write) go as one byte.
                value = (g == 1 || sel >= 2) ? pinValue(v) : bytesOf(v);
            }
            // The limit here is 255 bytes per record; the 32-byte limit applies only to writes to
            // a single channel.
            if (value.size() > 255) driverError("Process data length exceeded");
            appendRecord(data, value);
        }
    }
    return self.attr("_writeProcessData")(kAllChannels, toPy(data), stat, code, pdSel);
}

py::object writeProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    if (kx::truthy(self.attr("_isMultiPorts")(ports)))
        return self.attr("_writeProcessDataAll")(ports, pdOut, py::list(), py::none(), stat, "0B");
    return self.attr("_writeProcessData")(ports, pdOut, stat, "0B");
}

// Several pins share one telegram, in which they form the DIO group. A single pin is written to
// its DIO channel, which pdSel 2 selects.
py::object writeDigitalOutput(py::object self, py::object ports, py::object value, py::object stat) {
    if (kx::truthy(self.attr("_isMultiPorts")(ports)))
        return self.attr("_writeProcessDataAll")(py::list(), py::none(), ports, value, stat, "0B", "pdSel"_a = 2);
    return self.attr("_writeProcessData")(ports, value, stat, "0B", "pdSel"_a = 2);
}

// The values go to the ports' own channels, so for several ports they form the port group; pdSel 3
// makes each integer a single byte.
py::object writeSioOutput(py::object self, py::object ports, py::object value, py::object stat) {
    if (kx::truthy(self.attr("_isMultiPorts")(ports)))
        return self.attr("_writeProcessDataAll")(ports, value, py::list(), py::none(), stat, "0B", "pdSel"_a = 3);
    return self.attr("_writeProcessData")(ports, value, stat, "0B", "pdSel"_a = 3);
}

// The reply to code 0C carries input data, so it is decoded like a 0A read, which also refreshes
// _status. The channels are worked out again to give each reply its port: the reply at index i
// belongs to channels[i].
py::object transferProcessData(py::object self, py::object ports, py::object pdOut, py::object stat) {
    py::object replies = self.attr("_writeProcessData")(ports, pdOut, stat, "0C");
    py::list channels = self.attr("_parsePorts")(ports, 1);
    if (PyList_Check(replies.ptr())) {
        py::list out;
        for (std::size_t i = 0; i < py::len(replies); ++i)
            out.append(self.attr("_processPdIn")(replies[py::int_(i)], channels[i], "0A"));
        return out;
    }
    return self.attr("_processPdIn")(replies, channels[0], "0A");
}

}  // namespace corvane::tmg

// TMG data storage: the image (CRC-16, header, DataStorageContent) and its transfer:
// the data-storage command (0x15), the upload (0x16 chunks) and the download (start
// 0x18, chunk telegrams 0x17).
#include "_Corvane/tmg/tmg.hpp"
#include "common/exit_stop.hpp"
#include "common/failure.hpp"
#include "common/number.hpp"

#include "_Corvane/tmg/ds_image.hh"
#include "_CorvaneBase/transport/owed_reply.hpp"

namespace corvane::tmg {
using namespace pybind11::literals;

namespace {
// Converts data storage between its byte image and Python values, and moves images to and from the
// master in chunks. For an upload, readDataStorage sends one request and gathers chunk records
// until the final one is in; processDataStorageData then joins the chunks, checks the image and
// decodes its content. In the other direction genDataStorageData builds an image, and
// writeDataStorage asks the master for its chunk size, splits the image and sends the pieces in
// order. The steps of a transfer call each other through self, so driver classes can replace them.
std::string hexDump(const Bytes &data, const char *delim) {
    return py::str(kx::tarvosk().attr("toHexDelim")(toPy(data), delim));
}

// Has the same six positions as a decoded image, so callers can unpack either. The list and
// dictionary are new on each call. The last item is 0 here but None for a decoded image.
py::tuple emptyDataStorage() { return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0); }

}  // namespace

// ---- The image -----------------------------------------------------------------------

py::int_ crc16Xmodem(py::object data, py::object crc) {
    // Masking happens on the Python integer, before the conversion to a fixed width, so negative
    // or very large values work too: -1 becomes 0xFFFF and 0x12345 becomes 0x2345.
    py::int_ start = kx::pyInt(crc) & py::int_(0xFFFF);
    return py::int_(ds::crc16(bytesOf(data), kx::toInt<std::uint64_t>(start)));
}

py::object processDataStorageData(py::object numChunks, py::object chunks, py::object isV3) {
    const long long n = kx::toInt<long long>(py::int_(kx::pyInt(numChunks)));
    // Zero chunks is a valid outcome, an upload without data, and returns before chunks is looked
    // at.
    if (n == 0) return emptyDataStorage();
    Bytes image;
    for (long long i = 0; i < n; ++i) {
        // Chunks are fetched by number, not in dictionary order, so arrival order does not matter.
        // With a count of 3 and keys 0 and 2, the error names chunk 1.
        if (!chunks.contains(py::int_(i))) driverError("Missing data storage chunk: " + std::to_string(i));
    }
    for (long long i = 0; i < n; ++i) {
        Bytes part = bytesOf(chunks[py::int_(i)]);
        image.insert(image.end(), part.begin(), part.end());
    }
    const bool v3 = kx::truthy(isV3);
    ds::Image parsed;
    try {
        parsed = ds::parseImage(image, v3);
    } catch (const ds::WrongSize &e) {
        // driverError must throw in each of these handlers; if it returned, the code below would
        // go on with a default-constructed image.
        driverError("Wrong data storage size: " + std::to_string(e.have) + "/" + std::to_string(e.field));
    } catch (const ds::CrcMismatch &) {
        driverError(std::string("Data storage check failed. Please contact developer! V3 = ") + (v3 ? "True" : "False") +
                    ", data: " + hexDump(image, " "));
    } catch (const ds::UnknownHeader &) {
        driverError("Data storage unknown header. Please contact developer! data: " + hexDump(image, " "));
    }
    // An image that parses as empty gives the same result as no chunks at all.
    if (parsed.empty) return emptyDataStorage();
    // The byte order given here must match the ">H" or "<H" that genDataStorageData passes to
    // _encodeDS.
    py::tuple decoded =
        moduleAttr("IoddMasterDriver").attr("_decodeDS")(toPy(parsed.content), v3 ? "big" : "little");
    return py::make_tuple(parsed.header.vid, parsed.header.did, parsed.header.chksum, decoded[0], decoded[1],
                          py::none());
}

py::bytes genDataStorageData(py::object vid, py::object did, py::object chksum, py::object indexList,
                             py::object dsdata, py::object, py::object isV3) {
    const bool v3 = kx::truthy(isV3);
    // Adds up 4 per index entry plus the length of each value: two entries with values of 3 and 5
    // bytes give 8 + 3 + 5 = 16. The sum comes from the arguments, not from the encoded content,
    // and buildImage receives both.
    std::uint64_t counted = 4 * py::len(indexList);
    for (py::handle subs : dsdata.attr("values")())
        for (py::handle value : subs.attr("values")()) counted += py::len(value);
    ds::Header header;
    // The limits are the field widths: 16 bits for the vendor ID, 32 bits for the device ID and
    // the checksum.
    header.vid = static_cast<std::uint64_t>(fieldValue(vid, 0xFFFF, "vendor ID"));
    header.did = static_cast<std::uint64_t>(fieldValue(did, 0xFFFFFFFFll, "device ID"));
    header.chksum = static_cast<std::uint64_t>(fieldValue(chksum, 0xFFFFFFFFll, "checksum"));
    Bytes content = bytesOf(moduleAttr("IoddMasterDriver").attr("_encodeDS")(indexList, dsdata, v3 ? ">H" : "<H"));
    try {
        return toPy(ds::buildImage(header, counted, content, v3));
    } catch (const ds::FieldRange &e) {
        // A value that does not fit is the caller's input, so it is raised as ValueError instead
        // of a driver error.
        throw py::value_error(e.what());
    }
}

py::str genDataStorageChunk(py::object port, py::object cnt, py::object data) {
    Bytes chunk = bytesOf(data);
    // Chunk length plus 8 has to fit in 16 bits, so the longest chunk accepted is 65527 bytes.
    if (chunk.size() + 8 > 0xFFFF) throw py::value_error("data storage chunk too long: " + std::to_string(chunk.size()));
    return py::str(chunkTelegram(static_cast<int>(fieldValue(port, 255, "port")),
                                 static_cast<int>(fieldValue(cnt, 255, "chunk counter")), chunk));
}

// ---- The transfer -------------------------------------------------------------------

py::object dataStorageCommand(py::object self, py::object port, py::object cmd, py::object iodd) {
    std::string request = "06000215" + hexByte(fieldValue(port, 255, "port")) +
                          hexByte(fieldValue(cmd, 255, "data storage command"));
    // The reply is dropped and None returned, so a rejected command is noticed only if _processTMG
    // raises.
    self.attr("_processTMG")(request, self.attr("_getStat")(port), "iodd"_a = iodd);
    return py::none();
}

py::tuple readDataStorageChunk(py::object self, py::object stat, py::object) {
    // Nothing is sent here. The single request in readDataStorage starts the series, and each call
    // takes the next telegram.
    py::object telegram = self.attr("_recvTMG")(stat);
    // 22 is 0x16, the code of the upload request that this telegram answers.
    py::tuple split = self.attr("_processTMGmsg")(telegram, 22, "retPort"_a = true);
    if (split[0].is_none()) driverError("Failed to read data storage chunk: " + hexDump(bytesOf(split[1]), " "));
    Bytes payload = bytesOf(split[0]);
    Chunk c;
    try {
        c = parseChunk(payload);
    } catch (const ChunkShort &e) {
        driverError("Wrong data storage length: " + std::to_string(e.present) + "/" + std::to_string(e.declared) +
                    " Bytes");
    }
    // A marker carries no chunk. Index -1 with a true final flag makes readDataStorage skip
    // storing and compute a count of -1 + 1 = 0.
    if (c.marker) return py::make_tuple(py::bytes(), -1, true, 0);
    // The payload is returned whole, with its three leading bytes; readDataStorage strips them.
    return py::make_tuple(toPy(payload), c.index, c.final ? 0x80 : 0, c.declared);
}

py::tuple readDataStorage(py::object self, py::object port, py::object iodd) {
    self.attr("_sendTMGdata")("05000216" + hexByte(fieldValue(port, 255, "port")));
    py::object stat = self.attr("_getStat")(port);
    py::tuple record = self.attr("_readDataStorageChunk")(stat, iodd);
    long long numChunks = -1;
    py::dict chunks;
    while (true) {
        const long long index = kx::toInt<long long>(py::int_(record[1]));
        const long long declared = kx::toInt<long long>(py::int_(record[3]));
        if (index >= 0) {
            // Every chunk record is stored, an empty one too, so that a final chunk
            // without data still completes the upload.
            Bytes payload = bytesOf(record[0]);
            // The first three bytes precede the data, so a payload of 10 bytes holds 7. If 5 are
            // declared, the two extra bytes are cut off below.
            const long long present = static_cast<long long>(payload.size()) - 3;
            // Lengths are checked again because the record may come from an overriding
            // _readDataStorageChunk. Without this test the iterator range below could run past the
            // buffer.
            if (declared < 0 || present < declared) {
                driverError("Wrong data storage length: " + std::to_string(present) + "/" + std::to_string(declared) +
                            " Bytes");
            }
            Bytes data(payload.begin() + 3, payload.begin() + 3 + declared);
            // A repeated index replaces the stored chunk and does not raise the count.
            chunks[py::int_(index)] = toPy(data);
        }
        // The final flag fixes the total but does not end the loop by itself. If chunk 2 is final,
        // 3 chunks are expected, and with only 0 and 2 stored reading goes on.
        if (kx::truthy(record[2])) numChunks = index + 1;
        const long long have = static_cast<long long>(py::len(chunks));
        if (numChunks >= 0 && numChunks <= have) break;
        // Tested after the completion check, so an upload that is complete with exactly kMaxChunks
        // chunks still succeeds.
        if (have >= static_cast<long long>(kMaxChunks))
            driverError("Data storage upload did not end after " + std::to_string(kMaxChunks) + " chunks");
        record = self.attr("_readDataStorageChunk")(stat, iodd);
    }
    return py::make_tuple(numChunks, chunks);
}

py::object writeDataStorage(py::object self, py::object port, py::object data, py::object iodd) {
    const long long p = fieldValue(port, 255, "port");
    Bytes image = bytesOf(data);  // before the first request
    py::object stat = self.attr("_getStat")(port);
    py::tuple result = self.attr("_processTMG")("05000218" + hexByte(p), stat, "iodd"_a = iodd, "retPort"_a = true,
                                                "noLock"_a = true);
    self.attr("_checkPortRet")(port, result[2]);
    Bytes reply = bytesOf(payloadOf(self, result, static_cast<int>(p)));
    if (reply.size() < 3) driverError("Invalid data length");
    // The size arrives low byte first: 0x40 followed by 0x01 is 0x0140, or 320 bytes.
    const std::size_t chunkSize = reply[1] | (static_cast<std::size_t>(reply[2]) << 8);
    if (chunkSize == 0) driverError("Invalid data storage chunk size: 0");
    ChunkPlan plan = planChunks(image.size(), chunkSize);
    // The plan counts full chunks, and one closing chunk is always sent after them, hence the + 1.
    // An image of 1000 bytes in chunks of 320 takes 3 full chunks and a last one of 40.
    if (plan.full + 1 > kMaxChunks) {
        driverError("Data storage image too large: " + std::to_string(image.size()) + " bytes need more than " +
                    std::to_string(kMaxChunks) + " chunks of " + std::to_string(chunkSize) + " bytes");
    }
    kx::pause(1.0, moduleAttr("time"));  // between two exchanges of the transfer
    // Declared outside the try block so that the handler can name the chunk that failed.
    std::size_t index = 0, offset = 0;
    try {
        for (; index < plan.full; ++index, offset += chunkSize) {
            Bytes chunk(image.begin() + offset, image.begin() + offset + chunkSize);
            self.attr("_setDataStorageChunk")(port, index, toPy(chunk), stat, iodd);
            kx::pause(0.01, moduleAttr("time"));
        }
        Bytes last(image.begin() + offset, image.end());
        // Adding 0x80 marks the last chunk: after 3 full chunks the counter is 0x83. index already
        // equals plan.full here, so an error reports the plain number 3.
        self.attr("_setDataStorageChunk")(port, plan.full + 0x80, toPy(last), stat, iodd);
    } catch (abi::__forced_unwind &) {
        // GCC unwinds a cancelled thread with this exception, and the process is aborted if a
        // handler does not rethrow it. It must therefore be caught before the catch-all.
        throw;
    } catch (...) {
        py::error_already_set err = kx::anyFailure();
        // A TimeoutError that is no exchange's own time-out was raised by a signal handler of
        // the script's: it leaves the call as it is.
        if (err.matches(PyExc_TimeoutError) && !corvanebase::wire::ownTimeout(err)) throw err;
        // Other failures become one driver error that keeps just the text of the original, so
        // callers cannot tell them apart by type.
        driverError("Failed to send DS chunk nr " + std::to_string(index) + " for " + kx::toStr(self.attr("address")) +
                    ": " + kx::toStr(err.value()));
    }
    return py::none();
}

}  // namespace corvane::tmg

// Turck port records (16 bytes, as the callers check): decoded with any flags; any
// settings encoded into them.
#include "_Corvane/turck/port_record.hh"
#include "fuzz_support.hh"

#include <vector>

using namespace turck::port_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const unsigned pr = in.byte(), oe = in.byte();
    const std::uint8_t pick = in.byte();
    std::vector<std::uint8_t> record(in.rest().begin(), in.rest().end());
    record.resize(16);  // the callers check the record's length first
    (void)decode(pr, oe, record);
    Settings s;
    if (pick & 1) s.mode = static_cast<CqMode>(pr % 4);
    if (pick & 2) s.dio = static_cast<DioMode>(oe % 3);
    if (pick & 4) s.dataStorage = static_cast<int>(pr) - 2;
    if (pick & 8) s.iol10 = oe & 1;
    if (pick & 16) s.inspection = static_cast<int>(oe) - 1;
    if (pick & 32) s.vid = static_cast<std::uint64_t>(pr) << (oe % 24);
    if (pick & 64) s.did = static_cast<std::uint64_t>(oe) << (pr % 32);
    const std::size_t before = record.size();
    (void)encode(record, s);
    fuzz::check(record.size() == before, "encoding changed the record's size");
    return 0;
}

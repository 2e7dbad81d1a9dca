// The Turck event history ring; see event_ring.hh.
#include "_Corvane/turck/event_ring.hh"

namespace turck::event_ring {

History walk(std::span<const std::uint8_t> r) {
    History h;
    // A reply without the full four-byte header gives an empty history, not an error.
    if (r.size() < 4) return h;
    std::size_t offs = r[0] | (static_cast<std::size_t>(r[1]) << 8);
    std::size_t num = r[2] | (static_cast<std::size_t>(r[3]) << 8);
    // A partial record at the end is ignored: 20 bytes after the header make two records.
    std::size_t nhist = (r.size() - 4) / 8;
    if (nhist == 0) return h;
    if (offs >= nhist) {
        h.error = Error::OffsetOutOfRange;
        return h;
    }
    for (std::size_t l = nhist; l-- > 0;) {
        // With 4 records and offset 1, l = 3 maps to position 0 (newest) and l = 0 to position 1
        // (oldest).
        std::size_t pos = l + offs;
        if (pos >= nhist) pos -= nhist;
        auto rec = r.subspan(4 + 8 * pos, 8);
        int key = static_cast<int>(rec[4] & 0x0F) - 1;
        Entry e;
        // With num 2 of 4 records, l = 2 and 3 are flagged. The first test keeps the unsigned
        // subtraction from wrapping when num exceeds nhist.
        e.ists = num >= nhist || l >= nhist - num;
        for (int i = 0; i < 4; ++i) e.ret[i] = rec[i];
        for (int i = 5; i < 8; ++i) e.ret[i - 1] = rec[i];
        auto &list = h.ports[key];
        // The walk runs from newest to oldest, so inserting at the front leaves each list oldest
        // first.
        list.insert(list.begin(), e);
    }
    return h;
}

std::uint64_t systemTime(std::span<const std::uint8_t> t) {
    std::uint64_t v = 0;
    for (std::size_t i = t.size(); i-- > 0;) v = (v << 8) | t[i];
    return v;
}

}  // namespace turck::event_ring

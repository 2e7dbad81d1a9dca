// The Turck event ring and system time read from any reply bytes.
#include "_Corvane/turck/event_ring.hh"
#include "fuzz_support.hh"

using namespace turck::event_ring;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    History h = walk(in.all());
    std::size_t entries = 0;
    for (const auto &[port, list] : h.ports) entries += list.size();
    fuzz::check(entries <= size, "more ring entries than reply bytes");
    (void)systemTime(in.all());
    return 0;
}

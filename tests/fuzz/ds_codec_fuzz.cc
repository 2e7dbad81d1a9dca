// Data Storage content: decode in both byte orders; what decodes encodes back to content
// that decodes to the same entries.
#include "_CorvaneBase/master/ds_codec.hh"
#include "fuzz_support.hh"

using namespace corvanebase::pure;

// Takes the input through decode, encode and decode again, once per byte order. The two caught
// exceptions are accepted refusals; a broken property aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
        // Inside the loop, so a refusal in one byte order does not skip the other.
        try {
            std::vector<DsEntry> entries = decodeDsContent(in.all(), order);
            std::vector<std::uint8_t> again = encodeDsContent(entries, order);
            fuzz::check(again.size() <= size, "re-encoded content longer than the input");
            std::vector<DsEntry> back = decodeDsContent(again, order);
            fuzz::check(back.size() == entries.size(), "entry count changed by a round trip");
            // The size check above aborts on a difference, which keeps entries[i] in range.
            for (std::size_t i = 0; i < back.size(); ++i)
                fuzz::check(back[i].index == entries[i].index && back[i].subindex == entries[i].subindex &&
                                back[i].data == entries[i].data,
                            "entry changed by a round trip");
        } catch (const DsTooShort &) {
        } catch (const DsHeadCut &) {
        }
    }
    return 0;
}

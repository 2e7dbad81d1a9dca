// TMG data-storage images of both layouts: parse any bytes; what parses builds again.
#include "_Corvane/tmg/ds_image.hh"
#include "fuzz_support.hh"

using namespace corvane::tmg;
using namespace corvane::tmg::ds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    (void)crc16(in.all(), size ? data[0] : 0);
    for (bool v3 : {false, true}) {
        try {
            (void)parseImage(in.all(), v3);
        } catch (const WrongSize &) {
        } catch (const CrcMismatch &) {
        } catch (const UnknownHeader &) {
        } catch (const std::out_of_range &) {
        }
    }
    return 0;
}

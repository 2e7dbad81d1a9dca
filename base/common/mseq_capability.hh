#pragma once
// The IO-Link M-sequence capability byte: bit 0 ISDU, bits 1-3 OPERATE code, bits 4-5
// PREOPERATE code; the OPERATE type also depends on the process-data lengths. Shared by
// Tarvosk.parseMseqCapability and the page-1 decode of _CorvaneBase.
#include <cstdint>

namespace kx {

struct MseqCapability {
    bool isduSupport;
    const char *operate;
    const char *preoperate;
};

inline MseqCapability decodeMseqCapability(std::int64_t mSeqCap, std::int64_t pdIn, std::int64_t pdOut) {
    const std::int64_t operate = (mSeqCap >> 1) & 0x07;
    const std::int64_t preoperate = (mSeqCap >> 4) & 0x03;
    static const char *const pre[] = {"TYPE_0", "TYPE_1_2", "TYPE_1_V", "TYPE_1_V"};
    const char *op = "reserved";
    if (pdIn == 0 && pdOut == 0) {
        if (operate == 0) op = "TYPE_0";
        else if (operate == 1) op = "TYPE_1_2";
        else if (operate == 6 || operate == 7) op = "TYPE_1_V";
    } else if (pdIn <= 2 && pdOut <= 2) {
        if (operate == 0) {
            if (pdIn == 1 && pdOut == 0) op = "TYPE_2_1";
            else if (pdIn == 2 && pdOut == 0) op = "TYPE_2_2";
            else if (pdIn == 0 && pdOut == 1) op = "TYPE_2_3";
            else if (pdIn == 0 && pdOut == 2) op = "TYPE_2_4";
            else if (pdIn == 1 && pdOut == 1) op = "TYPE_2_5";
            else op = "TYPE_2_V";
        } else if (operate >= 4 && operate <= 7) {
            op = "TYPE_2_V";
        }
    } else {
        if (operate == 0) op = "TYPE_1_1/1_2";
        else if (operate >= 4 && operate <= 7) op = "TYPE_2_V";
    }
    return {(mSeqCap & 0x01) != 0, op, pre[preoperate]};
}

}  // namespace kx

// A small stand-in for libFuzzer where clang is missing: links to a harness's
// LLVMFuzzerTestOneInput, runs every corpus input once, then `-runs=N` random mutations
// of them (bit flips, byte changes, inserts, cuts, repeats, splices). Built with GCC's
// address and undefined-behaviour sanitizers, it finds what they see on the inputs it
// makes; it has no coverage feedback. Flags as libFuzzer's: -runs=N, -seed=S,
// -max_len=L, -timeout=SECS; other flags are ignored; other arguments are corpus files
// or directories.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

// Runs one fuzz target in this process, first on known inputs, then on random changes of them. The
// main function reads flags and corpus paths, replays each input and an empty one, then makes the
// requested number of mutants. Mutants always start from the loaded corpus and are not added to
// it. A crash, a failed check or a timeout ends the whole process, so reaching the last line means
// that no input did.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

// A path that cannot be opened gives an empty input, not an error.
Input readFile(const std::filesystem::path &path) {
    std::ifstream f(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The name must be followed directly by '=': for "-runs=500" n is 5 and the number is read from
// index 6. Anything else returns def. Reading arg[n] stays inside the string because the first n
// characters matched.
long long flagValue(const char *arg, const char *name, long long def) {
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0 && arg[n] == '=') return std::atoll(arg + n + 1);
    return def;
}

void runOne(const Input &in, unsigned timeout) {
    alarm(timeout);  // a hang ends the run with SIGALRM
    // For an empty input the pointer may be null, so a target must go by the size.
    LLVMFuzzerTestOneInput(in.data(), in.size());
    // Cancels the pending alarm, so time spent between inputs does not count.
    alarm(0);
}

// Applies one to eight random steps to a copy of a corpus input, or to an empty one when there is
// no corpus.
Input mutate(const std::vector<Input> &corpus, std::mt19937_64 &rng, std::size_t maxLen) {
    // Gives an index below n; zero is treated as one to avoid a division by zero. Callers pass
    // size() + 1 where the end is also a valid position.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
    Input in = corpus.empty() ? Input() : corpus[pick(corpus.size())];
    int steps = 1 + static_cast<int>(rng() % 8);
    static const std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF, '"', '\\', ':',
                                                '=',  '{',  '}',  '<',  '>',  '@',  '%',  ' ', '\n', 'u'};
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 8) {
        case 0:
            if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
            break;
        case 2:
            if (!in.empty()) in[pick(in.size())] = kInteresting[pick(sizeof kInteresting)];
            break;
        case 3:
            in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<std::uint8_t>(rng()));
            break;
        case 4:
            if (!in.empty()) {
                std::size_t at = pick(in.size());
                // Cuts 1 to 16 bytes without passing the end: at the last byte the minimum is 1,
                // so n is 1.
                std::size_t n = 1 + pick(std::min<std::size_t>(16, in.size() - at));
                in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
            }
            break;
        case 5:
            if (!in.empty()) {
                std::size_t at = pick(in.size());
                std::size_t n = 1 + pick(std::min<std::size_t>(32, in.size() - at));
                // Copied out first, because inserting a vector's own range into itself is not
                // allowed.
                Input part(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
                in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), part.begin(), part.end());
            }
            break;
        case 6:
            if (!corpus.empty()) {
                const Input &other = corpus[pick(corpus.size())];
                // Joins a front part of this input to a tail of another; either may be empty.
                std::size_t cut = pick(in.size() + 1);
                std::size_t from = pick(other.size() + 1);
                in.resize(cut);
                in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
            }
            break;
        default:
            in.resize(pick(in.size() + 1));
            break;
        }
    }
    // Steps may exceed the limit in between; only the result is cut. Replayed corpus inputs are
    // not cut.
    if (in.size() > maxLen) in.resize(maxLen);
    return in;
}

}  // namespace

int main(int argc, char **argv) {
    long long runs = -1;
    unsigned long long seed = 0;
    std::size_t maxLen = 4096;
    unsigned timeout = 10;
    std::vector<Input> corpus;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] == '-') {
            // Every flag is tried on each argument and keeps its value when the name differs, so
            // unknown flags change nothing and the last repeat wins.
            runs = flagValue(arg, "-runs", runs);
            seed = static_cast<unsigned long long>(flagValue(arg, "-seed", static_cast<long long>(seed)));
            maxLen = static_cast<std::size_t>(flagValue(arg, "-max_len", static_cast<long long>(maxLen)));
            timeout = static_cast<unsigned>(flagValue(arg, "-timeout", timeout));
            continue;
        }
        std::filesystem::path p(arg);
        if (std::filesystem::is_directory(p)) {
            for (const auto &e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) corpus.push_back(readFile(e.path()));
        } else {
            corpus.push_back(readFile(p));
        }
    }
    // Zero means a random seed; the last line prints the one used.
    if (seed == 0) seed = std::random_device{}();
    for (const Input &in : corpus) runOne(in, timeout);
    runOne(Input(), timeout);
    std::printf("corpus: %zu inputs replayed\n", corpus.size());
    // Without -runs only the replay takes place.
    if (runs < 0) runs = 0;
    std::mt19937_64 rng(seed);
    for (long long r = 0; r < runs; ++r) runOne(mutate(corpus, rng, maxLen), timeout);
    std::printf("Done %lld runs (seed %llu)\n", runs, seed);
    return 0;
}

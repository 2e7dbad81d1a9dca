#!/usr/bin/env bash
# Builds the fuzz targets of the plain C++ decoders (tests/fuzz/) and runs them.
#   bash scripts/fuzz.sh --replay            every target once over its seed corpus (CI)
#   bash scripts/fuzz.sh [--runs N] [name..] every (or the named) target for N inputs
#                                            (default 1000000), seeded from its corpus
# With clang the targets are libFuzzer binaries; without it they are built with GCC's
# sanitizers around a small random-mutation driver. KX_FUZZ_CXX picks the compiler.
# New inputs found while fuzzing go to build/fuzz-work/<target>, never into the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV="${KX_VENV:-$ROOT/.venv}"

MODE=fuzz
RUNS=1000000
TARGETS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --replay) MODE=replay ;;
        --runs) RUNS=$2; shift ;;
        *) TARGETS+=("$1") ;;
    esac
    shift
done

CMAKE=cmake
[ -x "$VENV/bin/cmake" ] && CMAKE="$VENV/bin/cmake"
GEN=()
if [ -x "$VENV/bin/ninja" ]; then GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja");
elif command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi

CXX_PICK="${KX_FUZZ_CXX:-}"
if [ -z "$CXX_PICK" ]; then
    if command -v clang++ >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1; then
        CXX_PICK=clang++
    else
        CXX_PICK=g++
    fi
fi
KIND=$(basename "$CXX_PICK")
BUILD="build/fuzz-${KIND%++}"
LAUNCH=()
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
echo "fuzz: building the targets with $CXX_PICK in $BUILD"
"$CMAKE" -S tests/fuzz -B "$BUILD" "${GEN[@]}" -DCMAKE_CXX_COMPILER="$CXX_PICK" "${LAUNCH[@]}" >/dev/null
"$CMAKE" --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

if [ ${#TARGETS[@]} -eq 0 ]; then
    for dir in tests/fuzz/corpus/*/; do TARGETS+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=0
passed=0
for t in "${TARGETS[@]}"; do
    bin="$BUILD/$t"
    [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; failed=$((failed + 1)); continue; }
    log="$BUILD/$t.log"
    if [ "$MODE" = replay ]; then
        args=(-runs=0 "tests/fuzz/corpus/$t")
    else
        work="build/fuzz-work/$t"
        mkdir -p "$work"
        cp -n "tests/fuzz/corpus/$t"/* "$work"/ 2>/dev/null || true
        args=(-runs="$RUNS" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$BUILD/$t-" "$work")
    fi
    if "$bin" "${args[@]}" >"$log" 2>&1; then
        passed=$((passed + 1))
        if [ "$MODE" = replay ]; then
            echo "fuzz: $t ok ($(ls "tests/fuzz/corpus/$t" | wc -l) seeds replayed)"
        else
            echo "fuzz: $t ok ($RUNS inputs)"
        fi
    else
        failed=$((failed + 1))
        echo "fuzz: $t FAILED, see $log" >&2
        tail -n 30 "$log" >&2
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

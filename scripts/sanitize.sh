#!/usr/bin/env bash
# Builds the GoogleTest runner of the plain C++ code with AddressSanitizer and UBSan in its
# own build directory (build/sanitize) and runs it. Needs the set-up of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV="${KX_VENV:-$ROOT/.venv}"
BUILD="${KX_SANITIZE_BUILD_DIR:-build/sanitize}"
CMAKE="$VENV/bin/cmake"
GEN=()
[ -x "$VENV/bin/ninja" ] && GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja")
LAUNCH=()
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
echo "sanitize: building the GoogleTest runner with address and undefined-behaviour sanitizers in $BUILD"
"$CMAKE" -S . -B "$BUILD" "${GEN[@]}" "${LAUNCH[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_BUILD_TESTS=ON -DKX_SANITIZE=ON -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
"$CMAKE" --build "$BUILD" --target kx_cpp_tests -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$BUILD/tests/cpp/kx_cpp_tests" --gtest_brief=1

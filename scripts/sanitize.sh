#!/usr/bin/env bash
# Builds the GoogleTest runner of the plain C++ code with AddressSanitizer and UBSan in its
# own build directory (build/sanitize) and runs it. Needs the set-up of scripts/setup.sh.
#
#   bash scripts/sanitize.sh --modules [pytest arguments...]
#
# instead builds the four extension modules with AddressSanitizer in a build directory of
# their own (build/sanitize-modules, or KX_SANITIZE_MODULES_DIR), installs them beside the
# package's two __init__.py files in its folder `stage`, and runs pytest on the given files
# with those modules first on Python's path and the sanitizer's runtime preloaded into every
# Python of the run (the test children too): a use after free or of a stack frame that has
# returned is reported at once. Slow (every Python object comes from malloc, so the sanitizer
# sees them too): for chosen test files, not for the whole suite; scripts/test.sh does not
# run it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV="${KX_VENV:-$ROOT/.venv}"
CMAKE="$VENV/bin/cmake"
GEN=()
[ -x "$VENV/bin/ninja" ] && GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja")
LAUNCH=()
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
PYBIND=(-DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)")
JOBS="${KX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

if [ "${1:-}" = "--modules" ]; then
    shift
    [ $# -gt 0 ] || { echo "sanitize: name the test files to run: --modules tests/<file>.py ..." >&2; exit 2; }
    BUILD="${KX_SANITIZE_MODULES_DIR:-build/sanitize-modules}"
    STAGE="$ROOT/$BUILD/stage"
    echo "sanitize: building the modules with AddressSanitizer in $BUILD"
    "$CMAKE" -S . -B "$BUILD" "${GEN[@]}" "${LAUNCH[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKX_BUILD_TESTS=OFF -DKX_SANITIZE_MODULES=ON "${PYBIND[@]}" >/dev/null
    "$CMAKE" --build "$BUILD" -j "$JOBS" >/dev/null
    rm -rf "$STAGE"
    "$CMAKE" --install "$BUILD" --prefix "$STAGE" >/dev/null
    cp kestrix/__init__.py "$STAGE/kestrix/__init__.py"
    cp kestrix/base/__init__.py "$STAGE/kestrix/base/__init__.py"
    # The runtime of the compiler that built the modules; it must come first in the process,
    # and the C++ library right after it: the runtime looks for the library's exception
    # throw as it starts, and Python itself does not load it (a C++ exception of another
    # extension, matplotlib's, would then end the process).
    CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
    RUNTIME=$("$CXX" -print-file-name=libasan.so)
    CXXLIB=$("$CXX" -print-file-name=libstdc++.so)
    if [ ! -f "$RUNTIME" ] || [ ! -f "$CXXLIB" ]; then
        echo "sanitize: $CXX names no AddressSanitizer runtime (libasan.so) or C++ library; build with GCC" >&2
        exit 1
    fi
    export PYTHONPATH="$STAGE${PYTHONPATH:+:$PYTHONPATH}"
    export LD_PRELOAD="$RUNTIME $CXXLIB${LD_PRELOAD:+ $LD_PRELOAD}"
    # CPython keeps its objects to the end (no leak reports); a stack frame that has returned
    # is poisoned, and a crash is the sanitizer's to report (not faulthandler's).
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:detect_stack_use_after_return=1:allow_user_segv_handler=0}"
    export PYTHONMALLOC=malloc
    FOUND=$("$VENV/bin/python" -P -c 'import kestrix.base._Corvane as c; print(c.__file__)')
    case "$FOUND" in
        "$STAGE"/*) ;;
        *) echo "sanitize: Python imports $FOUND, not the modules in $STAGE" >&2; exit 1 ;;
    esac
    echo "sanitize: pytest $* with the modules of $STAGE (ASAN_OPTIONS=$ASAN_OPTIONS)"
    exec "$VENV/bin/python" -P -m pytest -q "$@"
fi

BUILD="${KX_SANITIZE_BUILD_DIR:-build/sanitize}"
echo "sanitize: building the GoogleTest runner with address and undefined-behaviour sanitizers in $BUILD"
"$CMAKE" -S . -B "$BUILD" "${GEN[@]}" "${LAUNCH[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_BUILD_TESTS=ON -DKX_SANITIZE=ON "${PYBIND[@]}" >/dev/null
"$CMAKE" --build "$BUILD" --target kx_cpp_tests -j "$JOBS" >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$BUILD/tests/cpp/kx_cpp_tests" --gtest_brief=1

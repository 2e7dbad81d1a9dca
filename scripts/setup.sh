#!/usr/bin/env bash
# Prepares a fresh machine: a virtual environment in .venv with the build tools, then builds
# the package and installs it into the venv with the dependencies that pyproject.toml lists.
# Every pip install takes constraints.txt: the versions CI tested, and no others.
#   KX_TESTS=1   also installs the "test" extra and builds the C++ tests.
#   KX_JOBS=N    builds with N jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# The Pythons the package is tested on: pyproject.toml's requires-python admits these, and
# constraints.txt pins what the whole suite (scripts/test.sh) passed with on each. On any other
# Python the set-up stops here, before it creates or installs anything.
PYTHONS=(3.13)
NEEDS="Python ${PYTHONS[0]}"
for v in "${PYTHONS[@]:1}"; do NEEDS+=" or $v"; done

py_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

admitted() {
    local v
    for v in "${PYTHONS[@]}"; do [ "$1" = "$v" ] && return 0; done
    return 1
}

pick_python() {
    local v c have
    for v in "${PYTHONS[@]}"; do
        for c in "python$v" "${PYENV_ROOT:-$HOME/.pyenv}/versions/$v".*/bin/python3 \
            "$HOME/.pyenv/versions/$v".*/bin/python3 python3 python; do
            if command -v "$c" >/dev/null 2>&1 && [ "$(py_version "$c")" = "$v" ]; then
                echo "$c"; return
            fi
        done
    done
    have=$(py_version python3 || true)
    echo "setup: kestrix.base needs $NEEDS, and none was found${have:+ (python3 is $have)};" \
        "install it, or name a venv of it with KX_VENV" >&2
    exit 1
}

VENV="${KX_VENV:-$ROOT/.venv}"
if [ -x "$VENV/bin/python" ]; then
    HAVE=$(py_version "$VENV/bin/python" || true)
    if ! admitted "$HAVE"; then
        echo "setup: $VENV has Python ${HAVE:-of an unknown version}; kestrix.base needs $NEEDS." \
            "Remove that venv, or name a venv of $NEEDS with KX_VENV" >&2
        exit 1
    fi
else
    PY=$(pick_python)
    echo "setup: creating $VENV with $($PY --version)"
    "$PY" -m venv "$VENV"
fi
PIP="$VENV/bin/python -m pip"
# On the command line, so that a constraint file of pip's own configuration still holds
# beside it (PIP_CONSTRAINT in the environment would take that one's place).
PINNED=(-c "$ROOT/constraints.txt")
$PIP install -q --disable-pip-version-check "${PINNED[@]}" --upgrade pip >/dev/null
# The build requirements as pyproject.toml's [build-system] names them, plus CMake and Ninja;
# the build runs without isolation (into the kept build directory), so they live in the venv.
# setuptools too: without isolation it also builds the dependencies that come only as source
# (case-insensitive-dict), and a venv of Python 3.12 or newer has none of its own.
mapfile -t BUILD_REQUIRES < <("$VENV/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print(*tomllib.load(f)["build-system"]["requires"], sep="\n")')
$PIP install -q --disable-pip-version-check "${PINNED[@]}" "${BUILD_REQUIRES[@]}" cmake ninja setuptools wheel

# The run-time dependencies (and with KX_TESTS=1 the "test" extra) are installed with the
# project at the end, from pyproject.toml's lists, at the versions constraints.txt pins.
TARGET="$ROOT"
DEFINES=()
if [ "${KX_TESTS:-0}" = "1" ]; then
    TARGET="$ROOT[test]"
    if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
        echo "setup: installing GoogleTest from the system packages"
        if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
        $SUDO apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev >/dev/null
    fi
    # clang with libFuzzer for the fuzz targets (scripts/fuzz.sh); without it they are
    # built with GCC's sanitizers around a random-mutation driver, so a failed install
    # is not fatal.
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "setup: installing clang from the system packages"
        if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
        $SUDO apt-get update -qq >/dev/null || true
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null ||
            echo "setup: clang not installed; the fuzz targets use GCC" >&2
    fi
    if command -v clang++ >/dev/null 2>&1 &&
        ! ls "$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
        CLANG_MAJOR=$(clang++ -dumpversion | cut -d. -f1)
        if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-$CLANG_MAJOR-dev" >/dev/null ||
            echo "setup: libFuzzer not installed; the fuzz targets use GCC" >&2
    fi
    DEFINES+=("-Ccmake.define.KX_BUILD_TESTS=ON")
else
    DEFINES+=("-Ccmake.define.KX_BUILD_TESTS=OFF")
fi

JOBS=${KX_JOBS:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
BUILD_DIR="${KX_BUILD_DIR:-build/release}"
echo "setup: building kestrix.base (build directory $BUILD_DIR, $JOBS jobs)"
$PIP install -q --disable-pip-version-check --no-build-isolation "${PINNED[@]}" \
    -Cbuild-dir="$BUILD_DIR" "${DEFINES[@]}" "$TARGET"

#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: GoogleTest, the GoogleTest
# runner built with sanitizers, the fuzz targets over their seed corpora, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
KX_TESTS=1 bash scripts/setup.sh
VENV="${KX_VENV:-$PWD/.venv}"
BUILD_DIR="${KX_BUILD_DIR:-build/release}"
export KX_TEST_BUILD_DIR="$PWD/$BUILD_DIR"

echo "test: C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"

echo "test: C++ tests with sanitizers"
bash scripts/sanitize.sh

echo "test: fuzz targets over their seed corpora"
bash scripts/fuzz.sh --replay

# Most tests wait on fake masters and time-outs rather than work, so pytest runs them in
# parallel workers (pytest-xdist): KX_TEST_WORKERS of them, by default half the processors (at
# least 2, at most 8), since the table tests run several child interpreters of their own at
# once and a second copy of the suite may run beside this one. The tests marked `serial`
# cannot share the machine and run after them, one at a time, in a pass of their own.
CORES=$(nproc 2>/dev/null || echo 2)
WORKERS=$(( CORES / 2 ))
if [ "$WORKERS" -lt 2 ]; then WORKERS=2; fi
if [ "$WORKERS" -gt 8 ]; then WORKERS=8; fi
WORKERS=${KX_TEST_WORKERS:-$WORKERS}

# Runs pytest with the given arguments; its exit code in PASS_RC.
pytest_pass() {
    PASS_RC=0
    "$VENV/bin/python" -P -m pytest -q "$@" || PASS_RC=$?
}

echo "test: Python tests ($WORKERS workers)"
pytest_pass -n "$WORKERS" --dist loadgroup -m "not serial" "$@"
PARALLEL_RC=$PASS_RC
echo "test: Python tests that run alone"
pytest_pass -m serial "$@"
SERIAL_RC=$PASS_RC
# A pass that found no test to run (exit 5: every test chosen belongs to the other pass) is
# no failure, unless neither found one.
if [ "$PARALLEL_RC" = 5 ] && [ "$SERIAL_RC" = 5 ]; then exit 5; fi
for rc in "$PARALLEL_RC" "$SERIAL_RC"; do
    if [ "$rc" != 0 ] && [ "$rc" != 5 ]; then exit "$rc"; fi
done

echo "test: the HTTP transport tests and fault tables once more on urllib3's own path"
KX_HTTP_SHORT_WAY=0 "$VENV/bin/python" -P -m pytest -q -n "$WORKERS" --dist loadgroup tests/corvanebase/test_transport_http.py \
    tests/corvanebase/test_transport_http_fast.py tests/corvanebase/test_transport_http_replies.py \
    tests/corvane/rest/test_faults.py tests/corvane/ifm/test_faults.py tests/corvane/test_http_pools.py \
    tests/corvane/test_http_pool_places.py \
    tests/corvane/balluff/test_master.py

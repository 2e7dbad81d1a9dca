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

echo "test: Python tests"
"$VENV/bin/python" -P -m pytest -q "$@"

echo "test: the HTTP transport tests and fault tables once more on urllib3's own path"
KX_HTTP_SHORT_WAY=0 "$VENV/bin/python" -P -m pytest -q tests/corvanebase/test_transport_http.py \
    tests/corvanebase/test_transport_http_fast.py tests/corvanebase/test_transport_http_replies.py \
    tests/corvane/rest/test_faults.py tests/corvane/ifm/test_faults.py tests/corvane/test_http_pools.py \
    tests/corvane/test_http_pool_places.py \
    tests/corvane/balluff/test_master.py

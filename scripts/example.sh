#!/usr/bin/env bash
# Sets everything up, builds, and runs the package's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VENV="${KX_VENV:-$PWD/.venv}"
cd examples && "$VENV/bin/python" main.py

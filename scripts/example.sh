#!/usr/bin/env bash
# Set up, build, then run the example job in a throw-away HOME.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
PYTHONPATH="$ROOT/build/python:$ROOT" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$ROOT/examples/main.py" "$@"

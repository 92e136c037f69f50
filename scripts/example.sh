#!/usr/bin/env bash
# Set up, build, then run the example job (it makes and removes its own HOME).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build's progress lines stay; the list of targets already built does not.
bash "$ROOT/scripts/setup.sh" | { grep --line-buffered -v "Built target" || true; }
PYTHONPATH="$ROOT/build/python:$ROOT" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$ROOT/examples/main.py" "$@"

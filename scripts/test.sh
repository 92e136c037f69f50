#!/usr/bin/env bash
# Set up, build, then run the whole test suite. Extra arguments go to pytest.
# Under CI (CI=true) or with QUILLON_SANITIZE=1 the modules are built once more
# with AddressSanitizer and UndefinedBehaviorSanitizer (into build-asan/) and the
# suite runs again under them; any report fails the run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
run_suite() {
  PYTHONPATH="$1" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider "${@:2}"
}
run_suite "$ROOT/build/python" "$@"

if [ "${CI:-}" = true ] || [ "${QUILLON_SANITIZE:-0}" = 1 ]; then
  echo "--- the suite again, under AddressSanitizer and UndefinedBehaviorSanitizer"
  bash "$ROOT/scripts/setup.sh" build-asan -DQUILLON_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # The interpreter is not instrumented: the runtimes go in first, Python's own
  # allocator steps aside so every block is checked, and leaks of the
  # interpreter itself are not ours to report.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONMALLOC=malloc \
    run_suite "$ROOT/build-asan/python" "$@"
fi

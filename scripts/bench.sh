#!/usr/bin/env bash
# Set up, build, then run every benchmark (bench/bench_*.py) and print one
# table of their headline lines, with the machine's core count and the date.
# Each script prints its own details and 1-4 lines of the form
#   headline: <what> | ours <figure> | <peer name> <figure> | x<ratio>
# A script that fails (its peer disagreed, or it crashed) fails the run.
#   bash scripts/bench.sh [name-part ...]   # e.g. `bash scripts/bench.sh feed live`
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/setup.sh" || exit 1
cd "$ROOT"

scripts=()
for s in bench/bench_*.py; do
  if (($#)); then
    for part in "$@"; do [[ $s == *"$part"* ]] && scripts+=("$s") && break; done
  else
    scripts+=("$s")
  fi
done

table=$(mktemp)
trap 'rm -f "$table"' EXIT
failed=()
for s in "${scripts[@]}"; do
  name=$(basename "$s")
  echo "=== $name"
  start=$SECONDS
  out=$(PYTHONPATH="$ROOT/build/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$s" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  echo "--- $name: $((SECONDS - start)) s"
  if ((rc)); then
    failed+=("$name")
  fi
  printf '%s\n' "$out" | sed -n "s/^headline: /$name | /p" >>"$table"
done

echo
echo "Benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(uname -m)); ratio = peer time / our time"
echo
echo "| script | what | ours | peer | ratio |"
echo "|---|---|---|---|---|"
awk -F'|' '{
  for (i = 1; i <= NF; i++) gsub(/^ +| +$/, "", $i)
  sub(/^ours /, "", $3)
  printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5
}' "$table"
if ((${#failed[@]})); then
  echo
  echo "FAILED: ${failed[*]}"
  exit 1
fi

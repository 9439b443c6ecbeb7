#!/usr/bin/env bash
# Runs the whole suite RUNS times (default 3), each time as two copies at
# once beside a busy loop on every processor, and prints every test that
# failed with the number of runs it failed in. Exits 1 when any test failed.
#   scripts/soak.sh [runs]      BUILD_DIR, TEST_JOBS as for test.sh
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
case "$runs" in '' | *[!0-9]*) echo "usage: scripts/soak.sh [runs]" >&2; exit 2 ;; esac
build=${BUILD_DIR:-build}
jobs=${TEST_JOBS:-$(( $(nproc) * 2 ))}
export ZOLM_TRACE=${ZOLM_TRACE:-off}
./scripts/setup.sh >/dev/null || { echo "soak.sh: the build failed" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/zolm-soak.XXXXXX")
hogs=()
stop_hogs() { [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null; }
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  hogs+=($!)
done

for r in $(seq "$runs"); do
  pids=()
  for copy in a b; do
    ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure \
      >"$out/run$r$copy.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  for copy in a b; do
    echo "run $r$copy: $(grep -E '^[0-9]+% tests passed' "$out/run$r$copy.log" || echo 'no summary')"
  done
done
stop_hogs
hogs=()

# ctest lists the failed tests after "The following tests FAILED:" as
# "<tab><number> - <name> (<reason>)".
failed=$(for f in "$out"/run*.log; do
  sed -n '/^The following tests FAILED:/,$p' "$f" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1 (\2)/p'
done | sort | uniq -c | sort -rn)
echo "soak: $runs runs of two copies beside $(nproc) busy loops; logs in $out"
if [ -z "$failed" ]; then
  echo "no test failed"
  exit 0
fi
echo "failed (runs, test):"
echo "$failed"
exit 1

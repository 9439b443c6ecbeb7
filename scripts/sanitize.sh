#!/usr/bin/env bash
# Builds the sanitizer tree of the given kind and runs the suite in it:
#   scripts/sanitize.sh thread              build-tsan, -DZOLM_SANITIZE=thread
#   scripts/sanitize.sh address             build-asan, -DZOLM_SANITIZE=address,undefined
#   scripts/sanitize.sh thread -L hwire     further arguments go to ctest
# Every report, those of the programs the tests start too, is collected in
# $SANITIZE_LOGS (default /tmp/zolm-sanitize-<kind>), emptied first; the
# script ends with a summary of them and fails when a test failed or any
# report was written.
# BUILD_JOBS (default 4) and TEST_JOBS (default 3) set the parallelism.
set -uo pipefail

kind=${1:-}
shift || true
case "$kind" in
  thread)
    build_dir=build-tsan
    flags=(-DZOLM_SANITIZE=thread -DZOLM_BUILD_BENCH=OFF)
    ;;
  address)
    build_dir=build-asan
    flags=(-DZOLM_SANITIZE=address,undefined -DZOLM_BUILD_BENCH=OFF)
    ;;
  *)
    echo "usage: $0 thread|address [ctest arguments]" >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.." || exit 2
logs=${SANITIZE_LOGS:-/tmp/zolm-sanitize-$kind}
mkdir -p "$logs" && rm -f "$logs"/r.*

cmake -S . -B "$build_dir" -G Ninja "${flags[@]}" >/dev/null || exit 1
cmake --build "$build_dir" -j "${BUILD_JOBS:-4}" || exit 1

if [ "$kind" = thread ]; then
  export TSAN_OPTIONS="halt_on_error=0:log_path=$logs/r${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
else
  export ASAN_OPTIONS="log_path=$logs/r${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/r${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

ctest --test-dir "$build_dir" -j "${TEST_JOBS:-3}" --timeout 300 --output-on-failure "$@"
tests=$?

shopt -s nullglob
reports=("$logs"/r.*)
if [ ${#reports[@]} -gt 0 ]; then
  echo
  echo "${#reports[@]} report file(s) in $logs:"
  for f in "${reports[@]}"; do
    echo "== $f"
    grep -E '^(WARNING|ERROR|SUMMARY): |runtime error' "$f" | sort | uniq -c
  done
  exit 1
fi
echo "no sanitizer report"
exit $tests

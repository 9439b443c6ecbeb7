#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
export ZOLM_TRACE=${ZOLM_TRACE:-off}
# Two tests a processor: most of them wait on their peers (servers,
# clients, time-outs), so the processors are busy little more than a third
# of the time with one each.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "${TEST_JOBS:-$(( $(nproc) * 2 ))}" --timeout 300

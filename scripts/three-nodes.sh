#!/usr/bin/env bash
# Runs the three-node check of the data plane:
#   three-nodes.sh [build folder]   (default: build)
# Three services on 127.0.0.1, 127.0.0.2 and 127.0.0.3, each with its own
# root (a temporary folder) and ports and discovery off, in a chain A - B - C
# of cluster channels over CHAP, each hosting one attached test process.
# Checked: a packet 42 from A's process reaches C's over B byte for byte, and
# so does a data-plane packet 73 with "zolm-router" selected; the data ping
# from A to C is answered; when B stops, A and C drop B's links and then B's
# node. Exits 0 when every check holds.
set -euo pipefail

build_dir=${1:-build}
program="$build_dir/bin/zolmservice_packet_test"
if [ ! -x "$program" ]; then
  echo "three-nodes.sh: $program is not built (cmake --build $build_dir --target zolmservice_packet_test)" >&2
  exit 1
fi
exec "$program" --gtest_filter='PacketEndToEndTest.APacketCrossesThreeNodes'

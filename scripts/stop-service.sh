#!/usr/bin/env bash
# Shuts the service of one installation root down through its control port
# on 127.0.0.1 with the port and guard configured in
# $ZOLM_ROOT/conf/zolmservice.cfg (ControlPort, default 33333; ControlGuard,
# default 0x5A4F4C4D), and waits up to ten seconds for its "ok".
#   ZOLM_ROOT  installation root (default: the root ./run.sh lays out,
#              <repository>/${BUILD_DIR:-build}/root)
# A root without that file is refused: the datagram would stop whatever
# service holds the default port.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir=$repo/$build_dir ;;
esac
root=${ZOLM_ROOT:-$build_dir/root}
config="$root/conf/zolmservice.cfg"
if [ ! -f "$config" ]; then
  echo "stop-service.sh: $root holds no conf/zolmservice.cfg: not a service root (set ZOLM_ROOT to the root the service runs on)" >&2
  exit 1
fi

guard=0x5A4F4C4D
port=33333
setting() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([0-9A-Fa-fx]*\).*/\1/p" "$config" | tail -n 1
}
value=$(setting ControlGuard)
[ -n "$value" ] && guard=$value
value=$(setting ControlPort)
[ -n "$value" ] && port=$value
guard=$(printf '%08x' "$((guard))")

echo "zolmservice: stopping the service of $root on 127.0.0.1:$port"
# Type 0 (shutdown), six unread bytes, the guard, four unread bytes.
datagram='\x00\x00\x00\x00\x00\x00\x00\x00'
for i in 0 2 4 6; do datagram+="\\x${guard:$i:2}"; done
datagram+='\x00\x00\x00\x00'

exec 3<>"/dev/udp/127.0.0.1/$port"
# One write, so one datagram: printf alone writes in pieces when a byte of
# the guard is a line feed (its output is line-buffered), and the service
# takes each piece as a datagram of its own.
printf "$datagram" | dd bs=16 count=1 iflag=fullblock status=none >&3
# A port nobody holds answers with an error instead of a datagram: that is
# "no answer" too, without the shell's own message.
reply=""
read -r -t 10 -N 2 reply <&3 2>/dev/null || true
if [ "$reply" = "ok" ]; then
  echo "zolmservice: shut down"
else
  echo "zolmservice: no service answers on 127.0.0.1:$port" >&2
  exit 1
fi

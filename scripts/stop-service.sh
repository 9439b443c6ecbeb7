#!/usr/bin/env bash
# Shuts the service down through its control port on 127.0.0.1 with the
# port and guard configured in $ZOLM_ROOT/conf/zolmservice.cfg (ControlPort,
# default 33333; ControlGuard, default 0x5A4F4C4D), and waits up to ten
# seconds for its "ok".
set -euo pipefail

guard=0x5A4F4C4D
port=33333
config="${ZOLM_ROOT:-}/conf/zolmservice.cfg"
setting() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([0-9A-Fa-fx]*\).*/\1/p" "$config" | tail -n 1
}
if [ -n "${ZOLM_ROOT:-}" ] && [ -f "$config" ]; then
  value=$(setting ControlGuard)
  [ -n "$value" ] && guard=$value
  value=$(setting ControlPort)
  [ -n "$value" ] && port=$value
fi
guard=$(printf '%08x' "$((guard))")

# Type 0 (shutdown), six unread bytes, the guard, four unread bytes.
datagram='\x00\x00\x00\x00\x00\x00\x00\x00'
for i in 0 2 4 6; do datagram+="\\x${guard:$i:2}"; done
datagram+='\x00\x00\x00\x00'

exec 3<>"/dev/udp/127.0.0.1/$port"
printf "$datagram" >&3
if read -r -t 10 -N 2 reply <&3 && [ "$reply" = "ok" ]; then
  echo "zolmservice: shut down"
else
  echo "zolmservice: no answer from 127.0.0.1:$port" >&2
  exit 1
fi

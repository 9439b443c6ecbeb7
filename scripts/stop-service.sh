#!/usr/bin/env bash
# Shuts the service down through its control port (127.0.0.1:33333) with
# the guard configured in $ZOLM_ROOT/conf/zolmservice.cfg (default
# 0x5A4F4C4D), and waits up to ten seconds for its "ok".
set -euo pipefail

guard=0x5A4F4C4D
config="${ZOLM_ROOT:-}/conf/zolmservice.cfg"
if [ -n "${ZOLM_ROOT:-}" ] && [ -f "$config" ]; then
  value=$(sed -n 's/^[[:space:]]*ControlGuard[[:space:]]*=[[:space:]]*\([0-9A-Fa-fx]*\).*/\1/p' "$config" | tail -n 1)
  [ -n "$value" ] && guard=$value
fi
guard=$(printf '%08x' "$((guard))")

# Type 0 (shutdown), six unread bytes, the guard, four unread bytes.
datagram='\x00\x00\x00\x00\x00\x00\x00\x00'
for i in 0 2 4 6; do datagram+="\\x${guard:$i:2}"; done
datagram+='\x00\x00\x00\x00'

exec 3<>/dev/udp/127.0.0.1/33333
printf "$datagram" >&3
if read -r -t 10 -N 2 reply <&3 && [ "$reply" = "ok" ]; then
  echo "zolmservice: shut down"
else
  echo "zolmservice: no answer from 127.0.0.1:33333" >&2
  exit 1
fi

#!/usr/bin/env bash
# Three services on 127.0.0.1, 127.0.0.2 and 127.0.0.3, each with its own
# root and ports and discovery off, in a chain A - B - C of cluster channels
# over CHAP.
#   three-nodes.sh [build folder]          runs the check of the data plane
#   three-nodes.sh --keep [build folder]   lays the three roots out, starts
#                                          the services and leaves them running
# The build folder defaults to <repository>/build, wherever the script is
# run from.
# The check: a packet 42 from A's process reaches C's over B byte for byte,
# and so does a data-plane packet 73 with "zolm-router" selected; the data
# ping from A to C is answered; when B stops, A and C drop B's links and then
# B's node. Exits 0 when every check holds.
# With --keep the script prints each service's root, command-line port and
# the account to log in with, and how to stop them.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
keep=false
if [ "${1:-}" = "--keep" ]; then
  keep=true
  shift
fi
build_dir=${1:-$repo/build}
case "$build_dir" in
  /*) ;;
  *) [ -d "$build_dir" ] || build_dir=$repo/$build_dir ;;
esac

if ! $keep; then
  program="$build_dir/bin/zolmservice_packet_test"
  if [ ! -x "$program" ]; then
    echo "three-nodes.sh: $program is not built (cmake --build $build_dir --target zolmservice_packet_test)" >&2
    exit 1
  fi
  exec "$program" --gtest_filter='PacketEndToEndTest.APacketCrossesThreeNodes'
fi

if [ ! -x "$build_dir/bin/zolmservice" ]; then
  echo "three-nodes.sh: $build_dir/bin/zolmservice is not built (cmake --build $build_dir)" >&2
  exit 1
fi
base=$(mktemp -d /tmp/zolm-three-nodes.XXXXXX)
secret=$(openssl rand -hex 12)

# A free port on `ip` (TCP or UDP), from the kernel.
free_port() {
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[2] == "udp" else socket.SOCK_STREAM)
s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1" "$2"
}

# set_setting <file> <key> <value>: the first "<key> = ..." line of the file.
set_setting() {
  sed -i "0,/^$2 = .*/s||$2 = $3|" "$1"
}

declare -a roots telnet cluster
for n in 1 2 3; do
  ip=127.0.0.$n
  root=$base/node$n
  zone=0.0.$n.0
  "$repo/scripts/layout-root.sh" "$build_dir" "$root" > /dev/null
  cfg=$root/conf/zolmservice.cfg
  telnet[$n]=$(free_port 127.0.0.1 tcp)
  set_setting "$cfg" ControlPort "$(free_port 127.0.0.1 udp)"
  set_setting "$cfg" NodeId "$n"
  set_setting "$cfg" telnetport "${telnet[$n]}"
  set_setting "$cfg" sshport 0
  set_setting "$cfg" server_port 0
  # No sample process: each root hosts what attaches to it.
  echo '{ "apps": [] }' > "$root/conf/apps.json"
  cat > "$root/conf/appserver.json" <<JSON
{ "appservers": [ {"type": "ipc", "zone": "$zone", "ipcpath": "$root/system/zolm/ipc/0_1"} ] }
JSON
  cat > "$root/conf/zolm_dataserver.json" <<JSON
{ "dataserver": [ {"zone": "$zone", "listen_ipaddr": "$ip:$(free_port "$ip" udp)", "public_ipaddr": ""} ] }
JSON
  cluster[$n]=$ip:$(free_port "$ip" tcp)
  cat > "$root/conf/cluster_server.json" <<JSON
{ "servers": [ {"listen": "${cluster[$n]}", "zone": "$zone", "hostname": "node$n", "type": "ppp", "authtype": "chap"} ] }
JSON
  # The channels present the account "node"; "app" logs in to the command line.
  (umask 077 && cat > "$root/conf/users.json" <<JSON
{ "users": [ {"username": "node", "password": "$secret", "roles": ["peer"]}, {"username": "app", "password": "$secret", "roles": ["command line", "process"]} ] }
JSON
  )
  roots[$n]=$root
done

channel() {
  echo "{\"peer_inetaddr\": \"${cluster[$2]}\", \"local_inetaddr\": \"${cluster[$1]}\", \"local_zone\": \"0.0.$1.0\", \"peer_zone\": \"0.0.$2.0\", \"type\": \"tcp\", \"peer_username\": \"node\", \"peer_account\": \"node\", \"auth_type\": \"chap\"}"
}
echo "{ \"peers\": [ $(channel 1 2) ] }" > "${roots[1]}/conf/cluster_channel.json"
echo "{ \"peers\": [ $(channel 2 1), $(channel 2 3) ] }" > "${roots[2]}/conf/cluster_channel.json"
echo "{ \"peers\": [ $(channel 3 2) ] }" > "${roots[3]}/conf/cluster_channel.json"

# Detached: each service keeps nothing of this script's terminal or pipes.
for n in 1 2 3; do
  (cd "${roots[$n]}" && ZOLM_ROOT=${roots[$n]} ZOLM_TRACE=${ZOLM_TRACE:-off} \
    exec setsid "${roots[$n]}/bin/zolmservice" < /dev/null > "${roots[$n]}/logs/service.out" 2>&1) &
done

echo "Three services, chained node1 - node2 - node3 (output in <root>/logs/service.out):"
for n in 1 2 3; do
  echo "  node$n: root ${roots[$n]}, cluster ${cluster[$n]}, command line: telnet 127.0.0.1 ${telnet[$n]}"
done
echo "Command-line account: app / $secret (also in each root's conf/users.json)"
echo "Stop them with: for n in 1 2 3; do ZOLM_ROOT=$base/node\$n $repo/scripts/stop-service.sh; done"

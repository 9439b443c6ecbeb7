#!/usr/bin/env bash
# Installs the build into a temporary folder and builds the example there
# again, once through the CMake package and once through pkg-config; then
# lays a root out from the installation, starts its service on free ports
# and attaches the example to it.
#   installed_build_test.sh <build folder> <source folder> [sanitizers]
# A build with sanitizers installs instrumented libraries: the example is
# built with the same sanitizers, as an application linking them must be.
set -euo pipefail
build=$1
src=$2
sanitize=${3:-}
extra=()
if [ -n "$sanitize" ]; then
  extra=("-fsanitize=$sanitize")
  export CXXFLAGS="-fsanitize=$sanitize" LDFLAGS="-fsanitize=$sanitize"
fi
work=$(mktemp -d /tmp/zolm-installed.XXXXXX)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

inst=$work/inst
cmake --install "$build" --prefix "$inst" > "$work/install.log" || fail "cmake --install: $(tail -5 "$work/install.log")"
for file in bin/zolmservice bin/zolmxml lib/libzolmclient.so lib/libmarkvm.so include/zolm/zolmclient/ZOLMClientInterface.h \
  include/zolm/moxbase/moxbase.h include/zolm/markvm/IMarkVm.h lib/cmake/zolm/zolmConfig.cmake lib/pkgconfig/zolm.pc; do
  [ -e "$inst/$file" ] || fail "the installation has no $file"
done
# Nothing installed looks into the build folder.
for file in "$inst"/bin/* "$inst"/lib/*.so; do
  if readelf -d "$file" | grep -E "R(UN)?PATH" | grep -q "$build"; then
    fail "$file runs with the build folder: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
  fi
done

# The CMake package.
cmake -S "$src/samples/callbacksink" -B "$work/sink" -G Ninja -DCMAKE_PREFIX_PATH="$inst" > "$work/configure.log" 2>&1 ||
  fail "configure with find_package: $(cat "$work/configure.log")"
cmake --build "$work/sink" > "$work/build.log" 2>&1 || fail "build with find_package: $(cat "$work/build.log")"
# pkg-config.
flags=$(PKG_CONFIG_PATH=$inst/lib/pkgconfig pkg-config --cflags --libs zolm) || fail "pkg-config zolm"
# shellcheck disable=SC2086
g++ -std=c++17 "${extra[@]}" -o "$work/sink-pc" "$src/samples/callbacksink/callbacksink.cpp" $flags 2> "$work/pc.log" ||
  fail "build with pkg-config: $(cat "$work/pc.log")"

# Without a root it says so.
set +e
out=$(env -u ZOLM_ROOT "$work/sink/callbacksink" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || fail "callbacksink without ZOLM_ROOT: status $status: $out"

# A root laid out from the installation, on free ports, with the build folder out of sight.
root=$work/root
bash "$src/scripts/layout-root.sh" "$inst" "$root" > /dev/null || fail "layout-root.sh from the installation"
[ -e "$root/lib/libzolmclient.so" ] || fail "the root holds no libraries"
ports=$(python3 - <<'PY'
import socket
def free(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]
held = [free(socket.SOCK_DGRAM), free(socket.SOCK_STREAM), free(socket.SOCK_STREAM), free(socket.SOCK_DGRAM)]
print(" ".join(str(p) for _, p in held))
PY
)
read -r control telnet tcp data <<< "$ports"
cfg=$root/conf/zolmservice.cfg
sed -i -e "s/^ControlPort = .*/ControlPort = $control/" -e "s/^telnetport = .*/telnetport = $telnet/" \
  -e "s/^sshport = .*/sshport = 0/" -e "s/^server_port = .*/server_port = 0/" "$cfg"
sed -i "s/\"port\": 24445/\"port\": $tcp/" "$root/conf/appserver.json"
sed -i "s/127.0.0.1:44446/127.0.0.1:$data/" "$root/conf/zolm_dataserver.json"
echo '{ "apps": [] }' > "$root/conf/apps.json"

ZOLM_ROOT=$root ZOLM_TRACE=off "$root/bin/zolmservice" > "$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 600); do
  grep -q "^Command line: telnet" "$work/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended: $(cat "$work/service.out")"
  sleep 0.1
done
grep -q "^Command line: telnet" "$work/service.out" || fail "the service did not start: $(tail -20 "$work/service.out")"

ZOLM_ROOT=$root ZOLM_TRACE=off "$work/sink-pc" 301 > "$work/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 600); do
  grep -q "callbacksink: OnProcessRun" "$work/sink.out" && break
  kill -0 "$sink_pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$sink_pid" 2>/dev/null || true
wait "$sink_pid" 2>/dev/null || true
grep -q "callbacksink: OnProcessRun" "$work/sink.out" || fail "the example did not attach: $(tail -20 "$work/sink.out")"
ZOLM_ROOT=$root bash "$src/scripts/stop-service.sh" > /dev/null || fail "the service did not stop"
wait "$service_pid" || fail "the service ended with a failure: $(tail -20 "$work/service.out")"
service_pid=""
echo "installed build: ok"

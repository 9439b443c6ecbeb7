#!/usr/bin/env bash
# Installs the Debian packages the system builds with (skipped when all are
# present) and configures and builds the tree in ./build.
set -euo pipefail

PACKAGES=(cmake ninja-build ccache pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
  libace-dev libexpat1-dev libjsoncpp-dev libleveldb-dev libsqlite3-dev libssl-dev libnghttp2-dev
  libusrsctp-dev libffi-dev libmozjs-102-dev libpython3-dev libgoogle-glog-dev libcli-dev libssh-dev
  openssl curl wrk nginx
  python3-websockets
  nghttp2-client
  openssh-client sshpass python3-ncclient python3-paramiko openssh-server socat
  nghttp2-server h2o
  netcat-openbsd
  sqlite3
  strace
  python3-flasgger chromium telnet)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

build_tree() {
  local build_dir=${BUILD_DIR:-build}
  # A clone at another path reuses the compiler cache: paths below the
  # checkout are hashed relative to it, and the build folder is not hashed
  # (the build writes relative paths into the debug information).
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
  local jobs
  jobs=$(nproc)
  cmake -S . -B "$build_dir" -G Ninja ${ZOLM_CMAKE_ARGS:-}
  if [ -n "${CI:-}" ] && [ "${CI}" != "false" ]; then
    # A new warning in project code fails CI. The compiler cache replays a
    # cached object's warnings, so a fresh clone sees every one.
    local log="$build_dir/build-output.log"
    cmake --build "$build_dir" -j "$jobs" 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
    if grep -E "warning:" "$log"; then
      echo "setup.sh: the build printed warnings (above); CI fails on them" >&2
      return 1
    fi
  else
    cmake --build "$build_dir" -j "$jobs"
  fi
}

install_packages
build_tree

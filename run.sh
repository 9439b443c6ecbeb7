#!/usr/bin/env bash
# Installs what is missing, builds, lays out a default installation root and
# starts the service on it in the foreground.
#   BUILD_DIR  build folder (default: build)
#   ZOLM_ROOT  installation root (default: <build folder>/root)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in
  /*) build_path=$BUILD_DIR ;;
  *) build_path=$PWD/$BUILD_DIR ;;
esac
root=${ZOLM_ROOT:-$build_path/root}
./scripts/layout-root.sh "$BUILD_DIR" "$root"
export ZOLM_ROOT=$root
echo "Starting zolmservice on $ZOLM_ROOT (stop it with Ctrl-C, or with scripts/stop-service.sh from another shell with ZOLM_ROOT=$ZOLM_ROOT)"
exec "$ZOLM_ROOT/bin/zolmservice"

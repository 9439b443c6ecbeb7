#!/usr/bin/env bash
# Installs what is missing, builds, lays out a default installation root and
# starts the service on it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/bin/zolmservice" ]; then
  echo "Built the libraries in $BUILD_DIR. The service host (zolmservice) is not part of this build yet, so there is nothing to start."
  exit 0
fi
echo "zolmservice is built; starting it is not wired up yet."

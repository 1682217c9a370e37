#!/usr/bin/env bash
# Installs what is missing, builds brevimo with its tests and runs them all:
# the unit and end-to-end tests, then the concurrency tests again under
# ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."
"$here/install-deps.sh"

BUILD_DIR=build "$here/build.sh" -DBREVIMO_SANITIZE= -DBREVIMO_TESTS=ON -DBREVIMO_BENCH=ON
(cd build && ctest --output-on-failure -j "$(nproc)")

# The same tests built with ThreadSanitizer; those that run parses or tasks
# concurrently (named *Concurrent*) are run there.
BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo "$here/build.sh" -DBREVIMO_SANITIZE=thread \
  -DBREVIMO_TESTS=ON -DBREVIMO_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1" \
   ctest --output-on-failure -j "$(nproc)" -R Concurrent --no-tests=error)

#!/usr/bin/env bash
# Installs what is missing, builds brevimo with its tests and runs them all:
# the unit and end-to-end tests, then all of them again under
# AddressSanitizer, and the concurrency tests under ThreadSanitizer.
#
# The program writes the fixed log file /tmp/brevimo.log and reads and writes
# /tmp/phone.vcf and /tmp/adr.csv by default.  The tests therefore run with a
# /tmp of their own (a private mount namespace with an empty tmpfs on /tmp),
# so that they touch no file of the user's /tmp and several test runs on one
# machine do not race on the log file.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."
"$here/install-deps.sh"

# Runs its arguments with a private, empty /tmp.
private_tmp() { "$here/private-tmp.sh" "$@"; }

BUILD_DIR=build "$here/build.sh" -DBREVIMO_SANITIZE= -DBREVIMO_TESTS=ON -DBREVIMO_BENCH=ON
(cd build && private_tmp ctest --output-on-failure -j "$(nproc)")

# Memory errors and leaks, on every test (the end-to-end ones run the
# sanitized program).
BUILD_DIR=build-asan "$here/build.sh" -DBREVIMO_SANITIZE=address -DBREVIMO_TESTS=ON -DBREVIMO_BENCH=OFF
(cd build-asan && private_tmp ctest --output-on-failure -j "$(nproc)")

# Data races: the tests that run parses or tasks concurrently (named
# *Concurrent*).
BUILD_DIR=build-tsan "$here/build.sh" -DBREVIMO_SANITIZE=thread -DBREVIMO_TESTS=ON -DBREVIMO_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1" \
   private_tmp ctest --output-on-failure -j "$(nproc)" -R Concurrent --no-tests=error)

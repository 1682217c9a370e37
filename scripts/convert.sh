#!/usr/bin/env bash
# Installs what is missing, builds brevimo and runs it with the given flags,
# for example: scripts/convert.sh -input phone.vcf -csv adr.csv
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh" >&2
BUILD_DIR="$here/../build-app" "$here/build.sh" -DBREVIMO_TESTS=OFF -DBREVIMO_BENCH=OFF >&2
exec "$here/../build-app/main/brevimo" "$@"

#!/usr/bin/env bash
# Installs the Debian packages that building and testing brevimo needs, and
# any further packages named as arguments, when any of them is missing.
set -euo pipefail

packages=(g++ cmake ninja-build antlr4 libantlr4-runtime-dev
          libgtest-dev libbenchmark-dev libjemalloc-dev python3 "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

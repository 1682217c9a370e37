#!/usr/bin/env bash
# Times every run mode on a generated file of N cards (default 100,000) and,
# when python3-vobject is installed, the peer converter beside them:
# wall time with hyperfine (median of several runs) and peak memory with
# /usr/bin/time.  Usage: bench/modes.sh [cards] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
shared="$root/../shared/bench"
cards=${1:-100000}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
BUILD_DIR="$root/build-app" "$root/scripts/build.sh" -DBREVIMO_TESTS=OFF -DBREVIMO_BENCH=OFF >&2
bin="$root/build-app/main/brevimo"
python3 "$shared/gen_vcards.py" "$cards" "$work/cards.vcf"

commands=()
for mode in simple single parallel nolimit parted; do
  commands+=(-n "$mode" "$bin -input $work/cards.vcf -csv $work/$mode.csv -$mode")
done
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import vobject' 2>/dev/null; then
    commands+=(-n peer "$py $shared/peer_vobject.py $work/cards.vcf $work/peer.csv")
    break
  fi
done
hyperfine --runs "$runs" --style basic "${commands[@]}" 2>&1 | grep -E 'Benchmark|Time|Range'

for mode in simple single parallel nolimit parted; do
  /usr/bin/time -f "$mode: peak memory %M KB" "$bin" -input "$work/cards.vcf" -csv "$work/$mode.csv" \
    "-$mode" >/dev/null 2>"$work/time.txt"
  tail -n 1 "$work/time.txt"
done
for mode in single parallel nolimit parted; do
  cmp -s "$work/simple.csv" "$work/$mode.csv" || echo "$mode: CSV differs from simple"
done

#!/usr/bin/env bash
# Times the five run modes on a generated file of vCards, beside a peer
# converter written with python3-vobject, and prints side by side:
#   the wall time of every mode and of the peer (median of RUNS runs, with
#   hyperfine), each also as a speed-up over mode single and over the peer;
#   the peak memory of every mode and of the peer (one run, /usr/bin/time);
#   whether the five modes wrote byte-identical CSV files (and the peer too).
#
# usage: bench/modes.sh [-c CPUS] [-b PROGRAM] [CARDS [RUNS]]
#   CARDS       cards in the generated file (default 20000)
#   RUNS        runs of every command for the wall time (default 5)
#   -c CPUS     runs every command on these CPUs only (a taskset list such
#               as 0, 2,3 or 4-7), to see how the modes do on few cores
#   -b PROGRAM  times this brevimo program instead of building
#               build-app/main/brevimo, for example an older build (not
#               one under /tmp, which the runs do not see)
#
# Installs what is missing (the build tools, hyperfine, time, util-linux,
# python3-vobject: with apt-get, through sudo when not root) and builds the
# program into build-app/.  Everything then runs with a private, empty /tmp
# (scripts/private-tmp.sh, which needs root or unprivileged user
# namespaces), where the input and the CSV files live too: the runs leave the
# log file /tmp/brevimo.log and the rest of your /tmp alone.
# Exits with status 1 when the CSV files of the modes differ.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

usage() { sed -n '/^# usage:/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit "$1"; }
cpus=""
program=""
while getopts "c:b:h" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    b) program=$OPTARG ;;
    h) usage 0 ;;
    *) usage 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 2 ] || usage 2
cards=${1:-20000}
runs=${2:-5}

if [ -z "${BREVIMO_BENCH_PRIVATE_TMP:-}" ]; then
  "$root/scripts/install-deps.sh" hyperfine time util-linux python3-vobject >&2
  if [ -z "$program" ]; then
    BUILD_DIR="$root/build-app" "$root/scripts/build.sh" -DBREVIMO_TESTS=OFF -DBREVIMO_BENCH=OFF >&2
    program="$root/build-app/main/brevimo"
  fi
  program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
  [ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }
  args=(-b "$program")
  [ -z "$cpus" ] || args+=(-c "$cpus")
  BREVIMO_BENCH_PRIVATE_TMP=1 exec "$root/scripts/private-tmp.sh" "$here/modes.sh" "${args[@]}" "$cards" "$runs"
fi

# From here on /tmp is private.
work=$(mktemp -d)
modes=(simple single parallel nolimit parted)
python=/usr/bin/python3  # Debian's, which python3-vobject serves
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

"$python" "$here/gen_vcards.py" "$cards" "$work/cards.vcf"

# hyperfine -N splits a command line as a shell would, without running one.
line() { printf '%q ' "$@"; }
commands=()
for mode in "${modes[@]}"; do
  commands+=(-n "$mode" "$(line "${pin[@]}" "$program" -input "$work/cards.vcf" -csv "$work/$mode.csv" "-$mode")")
done
commands+=(-n peer "$(line "${pin[@]}" "$python" "$here/peer_vobject.py" "$work/cards.vcf" "$work/peer.csv")")
hyperfine -N --runs "$runs" --style none --export-json "$work/times.json" "${commands[@]}" >/dev/null

for mode in "${modes[@]}"; do
  /usr/bin/time -o "$work/$mode.mem" -f %M "${pin[@]}" "$program" -input "$work/cards.vcf" \
    -csv "$work/$mode.csv" "-$mode" >/dev/null 2>&1
done
/usr/bin/time -o "$work/peer.mem" -f %M "${pin[@]}" "$python" "$here/peer_vobject.py" "$work/cards.vcf" \
  "$work/peer.csv"

differ=()
for mode in single parallel nolimit parted peer; do
  cmp -s "$work/simple.csv" "$work/$mode.csv" || differ+=("$mode")
done

echo "$cards cards ($(du -h "$work/cards.vcf" | cut -f1)), $runs runs each," \
  "CPUs: ${cpus:-all} ($("${pin[@]}" nproc))"
"$python" - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
results = {r["command"]: r for r in json.load(open(work + "/times.json"))["results"]}
single, peer = results["single"]["median"], results["peer"]["median"]
print("%-9s %9s %8s %8s %10s %8s %9s" % ("", "median s", "min s", "max s", "vs single", "vs peer", "peak MB"))
for name in ["simple", "single", "parallel", "nolimit", "parted", "peer"]:
    r = results[name]
    peak = int(open("%s/%s.mem" % (work, name)).read().split()[-1]) / 1024
    print("%-9s %9.3f %8.3f %8.3f %9.2fx %7.2fx %9.1f"
          % (name, r["median"], r["min"], r["max"], single / r["median"], peer / r["median"], peak))
EOF
if [ ${#differ[@]} -eq 0 ]; then
  echo "CSV: the five modes and the peer wrote byte-identical files"
elif [ "${differ[*]}" = peer ]; then
  echo "CSV: the five modes wrote byte-identical files; the peer's differs"
else
  echo "CSV: differs from mode simple's in: ${differ[*]}"
  exit 1
fi

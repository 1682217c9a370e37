#!/usr/bin/env bash
# Wall time and peak memory of every mode on inputs made of stray lines
# between cards, which must cost time and memory in proportion to the file:
#   stray-end:   one card followed by 20,000 END:VCARD lines
#   lower-begin: 2,000 cards written with begin:vcard and END:VCARD, between
#                two ordinary cards
# usage: bench/shapes.sh
# Installs what is missing (the build tools, GNU time), builds the program
# into build-app/ and runs it with a private, empty /tmp
# (scripts/private-tmp.sh), like bench/modes.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${BREVIMO_BENCH_PRIVATE_TMP:-}" ]; then
  "$root/scripts/install-deps.sh" time util-linux >&2
  BUILD_DIR="$root/build-app" "$root/scripts/build.sh" -DBREVIMO_TESTS=OFF -DBREVIMO_BENCH=OFF >&2
  BREVIMO_BENCH_PRIVATE_TMP=1 exec "$root/scripts/private-tmp.sh" "$here/shapes.sh"
fi
bin="$root/build-app/main/brevimo"
work=$(mktemp -d)

card() { printf 'BEGIN:VCARD\r\nVERSION:2.1\r\nFN:%s\r\nTEL;CELL:0170 %s\r\nEND:VCARD\r\n' "$1" "$2"; }
{
  card "First" 1
  for _ in $(seq 20000); do printf 'END:VCARD\r\n'; done
} >"$work/stray-end.vcf"
{
  card "First" 1
  for i in $(seq 2000); do
    printf 'begin:vcard\r\nVERSION:2.1\r\nN:Low;Card %s;;;\r\nFN:Low %s\r\nTEL;HOME:030 %s\r\nEND:VCARD\r\n' "$i" "$i" "$i"
  done
  card "Last" 2
} >"$work/lower-begin.vcf"

printf '%-12s %-9s %9s %12s %5s\n' input mode seconds "peak KB" rows
for input in stray-end lower-begin; do
  for mode in simple single parallel nolimit parted; do
    /usr/bin/time -f '%e %M' -o "$work/time.txt" \
      "$bin" -input "$work/$input.vcf" -csv "$work/$input-$mode.csv" "-$mode" >/dev/null 2>&1
    read -r seconds peak <"$work/time.txt"
    printf '%-12s %-9s %9s %12s %5s\n' "$input" "$mode" "$seconds" "$peak" "$(wc -l <"$work/$input-$mode.csv")"
  done
done
rm -rf "$work"

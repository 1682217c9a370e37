#!/usr/bin/env bash
# Runs a command with a private, empty /tmp: a mount namespace of its own with
# a tmpfs on /tmp.  The program writes the fixed log file /tmp/brevimo.log and
# defaults to /tmp/phone.vcf and /tmp/adr.csv; tests and benchmarks run this
# way touch none of the user's files and never race on the log file.
# As root it needs only unshare (util-linux); other users need unprivileged
# user namespaces, which Debian enables.
set -euo pipefail
ns=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
exec unshare "${ns[@]}" -- sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' sh "$@"

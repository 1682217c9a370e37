#!/usr/bin/env bash
# Runs the given command with a private, empty /tmp: a mount namespace of its
# own with a tmpfs on /tmp, gone when the command ends.  brevimo writes the
# fixed log file /tmp/brevimo.log and reads and writes /tmp/phone.vcf and
# /tmp/adr.csv by default; runs in such a namespace touch no file of the
# user's /tmp and do not race with other runs on the log file.  Needs root,
# or else unprivileged user namespaces.
set -euo pipefail
ns=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(--user --map-root-user "${ns[@]}")
exec unshare "${ns[@]}" -- sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$@"' sh "$@"

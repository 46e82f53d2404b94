#!/usr/bin/env bash
# Runs every benchmark built into BIN (default build-bench/bin); each prints its own ratio against the
# baseline it measures in the same run. `make bench` builds them in Release mode and calls this.
set -euo pipefail
bin=${1:-build-bench/bin}
status=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status

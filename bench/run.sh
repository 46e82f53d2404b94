#!/usr/bin/env bash
# Runs every benchmark built into BIN (default build-bench/bin); each prints its own ratio against the
# baseline it measures in the same run. `make bench` builds them in Release mode and calls this.
set -euo pipefail
bin=${1:-build-bench/bin}
status=0
# Colours only for a person at a terminal; a log or a pipe gets plain text.
colour=--benchmark_color=false
[ -t 1 ] && colour=--benchmark_color=true
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$colour" || status=1
done
exit $status

#!/usr/bin/env bash
# The demo: runs the updater's worker on the release built into it and prints what it reports.
set -euo pipefail
bin=${1:-build/bin}
echo '$ echo {"action":"inspect","selection":null} | orvandelle-update --standalone-worker'
set +e
echo '{"action":"inspect","selection":null}' | "$bin/orvandelle-update" --standalone-worker
status=$?
set -e
echo "(exit status $status)"

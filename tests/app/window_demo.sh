#!/usr/bin/env bash
# The window demonstration against the harness window, on a private display: it must reach every step,
# save a screenshot of each and close the window.
set -euo pipefail
bin=$(cd "$1" && pwd)
out=$(mktemp -d /tmp/orvandelle-window-demo-test.XXXXXX)
trap 'rm -rf "$out"' EXIT
listed=$(env -u DISPLAY WINDOW_DEMO_HARNESS=1 bash "$(dirname "$0")/../../scripts/window-demo.sh" "$bin" "$out")
echo "$listed"
for step in 1-inspect 2-install 3-complete; do
  grep -qx "$out/$step.png" <<<"$listed" || { echo "not listed: $step" >&2; exit 1; }
  [[ -s $out/$step.png ]] || { echo "no screenshot: $step" >&2; exit 1; }
done
grep -q 'intent {"action":"install","selection":"demo-token"}' <<<"$listed" || { echo "no install run" >&2; exit 1; }
grep -q 'message close' <<<"$listed" || { echo "not closed by its button" >&2; exit 1; }
echo "1 passed, 0 failed"

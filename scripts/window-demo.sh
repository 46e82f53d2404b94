#!/usr/bin/env bash
# The update window, clicked through as a person would: the page inspects by itself, the demo clicks
# "Install update" once the window offers it, then "Close" once the run has ended, and saves a
# screenshot of each step.
#
# Usage: bash scripts/window-demo.sh BIN_DIR [OUT_DIR]
#   BIN_DIR   the build's bin directory (orvandelle-update, orvandelle-window-harness)
#   OUT_DIR   where the screenshots go (default: BIN_DIR/../window-demo)
#
# The window is the updater's own (BIN_DIR/orvandelle-update), run in the environment this script was
# given: the caller prepares the installation it should find (HOME, TMPDIR). With WINDOW_DEMO_HARNESS=1
# the window is the test harness instead, whose worker plays a scripted update, so the demo can be
# shown without an installation.
#
# It uses the display in DISPLAY when there is one, and its own Xvfb otherwise. It needs xdotool and
# ImageMagick's import. Prints the path of each screenshot; exit status 0 when every step was reached
# and the window closed, 1 otherwise.
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
out=${2:-$bin/../window-demo}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in xdotool import; do
  command -v "$tool" >/dev/null || { echo "window-demo: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orvandelle-window-demo.XXXXXX)
xvfb_pid=
window_pid=
cleanup() {
  [[ -n $window_pid ]] && kill "$window_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- A display -------------------------------------------------------------------------------------
if [[ -z ${DISPLAY:-} ]] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  # -displayfd: Xvfb picks a free display and names it once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 300); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { echo "window-demo: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
fi
unset WAYLAND_DISPLAY

# ---- The window ------------------------------------------------------------------------------------
if [[ ${WINDOW_DEMO_HARNESS:-0} == 1 ]]; then
  program=$bin/orvandelle-window-harness
  export ORVANDELLE_HARNESS_LOG=$work/harness.log
  export ORVANDELLE_HARNESS_SCRIPT=$work/script
  {
    printf 'inspect\t!sleep 800\n'
    printf 'inspect\t{"currentVersion":"1.0.0","selection":"demo-token","state":"ready","targetVersion":"1.1.0"}\n'
    printf 'install\t{"state":"verifying"}\n'
    printf 'install\t!sleep 600\n'
    printf 'install\t!progress 30 48000000 100\n'
    printf 'install\t{"state":"verifying"}\n'
    printf 'install\t!sleep 600\n'
    printf 'install\t{"state":"installing"}\n'
    printf 'install\t!sleep 1200\n'
    printf 'install\t{"state":"complete"}\n'
  } >"$ORVANDELLE_HARNESS_SCRIPT"
else
  program=$bin/orvandelle-update
fi
[[ -x $program ]] || { echo "window-demo: $program is missing; build first" >&2; exit 1; }
"$program" >"$work/window.out" 2>&1 &
window_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Orvandelle Update$' | head -n1) || true
[[ -n $window ]] || { echo "window-demo: the window did not appear" >&2; exit 1; }

# The primary button sits at the bottom of the page, 24 px above the edge and 42 px high; its left
# part is plain background: lime when the user can act, dim while a run is in progress.
button_point() {
  local height
  height=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
  echo "40 $((height - 45))"
}
button_lit() {
  local x y rgb r g b
  read -r x y < <(button_point)
  rgb=$(import -window "$window" -crop "1x1+$x+$y" txt:- 2>/dev/null |
    sed -n 's/.*srgba*(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3/p')
  read -r r g b <<<"${rgb:-0 0 0}"
  (( ${r%.*} > 150 && ${g%.*} > 200 && ${b%.*} < 140 ))
}
# wait_until lit|dim SECONDS
wait_until() {
  local want=$1 deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if button_lit; then [[ $want == lit ]] && return 0; else [[ $want == dim ]] && return 0; fi
    kill -0 "$window_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
shot() {
  import -window "$window" "$out/$1.png"
  echo "$out/$1.png"
}
click_button() {
  local x y
  read -r x y < <(button_point)
  xdotool mousemove --sync --window "$window" 2 2
  xdotool mousemove --sync --window "$window" "$x" "$y" click 1
}
fail() {
  echo "window-demo: $*" >&2
  [[ -f ${ORVANDELLE_HARNESS_LOG:-} ]] && grep -E ' (message|intent|emit|close|exit) ' "$ORVANDELLE_HARNESS_LOG" >&2
  exit 1
}

# 1. The page inspects as soon as it is up; the button lights up when the inspection has settled.
wait_until lit 120 || fail "the inspection did not settle"
shot 1-inspect

# 2. Install: the run shows its progress, then settles.
click_button
wait_until dim 10 || fail "the installation did not start"
sleep 2
shot 2-install
wait_until lit 600 || fail "the installation did not settle"
shot 3-complete

# 3. Close.
click_button
for _ in $(seq 1 300); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$window_pid" 2>/dev/null; then fail "the window did not close"; fi
wait "$window_pid" || fail "the window ended with status $?"
window_pid=
if [[ -n ${ORVANDELLE_HARNESS_LOG:-} ]]; then
  # The harness also knows what the page said at each step.
  grep -E ' (message|intent) ' "$ORVANDELLE_HARNESS_LOG" | cut -d' ' -f2- | sed 's/^/   /'
fi

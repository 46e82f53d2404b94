#!/usr/bin/env bash
# The demo, in a throw-away folder under /tmp, in three acts:
#
# 1. The standalone update, the updater's main job. The updater carries a release inside it (by default
#    the demo release 1.1.0 the build makes). Orvandelle 1.0.0 is installed in a sandbox home's
#    Applications folder; the updater's worker inspects the installation, then installs the embedded
#    release over it: it proves every byte, builds the new bundle beside the old one, swaps it in under
#    its journal and starts 1.1.0, which confirms its start.
# 2. The in-app update: the running 1.0.0 hands a release it downloaded over to the updater in helper
#    mode and quits; the updater swaps the bundles, starts 1.1.0 and waits for its confirmation.
# 3. The update window on another installation of 1.0.0 (under the display there is, or its own Xvfb):
#    clicked through inspect, install and close, with a screenshot of each step (scripts/window-demo.sh).
#
# The main executable of every demo bundle is the stand-in application, which logs what it does.
#
# Usage: bash scripts/demo.sh BIN_DIR   (BIN_DIR defaults to build/bin)
# Exit status 0 when every update completed and the new release confirmed its start each time.
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
build=$(dirname "$bin")
pack="$bin/orvandelle-pack"
updater="$bin/orvandelle-update"
app="$bin/orvandelle-demo-app"
for tool in "$pack" "$updater" "$app"; do
  [[ -x $tool ]] || { echo "demo: $tool is missing; build first (make build)" >&2; exit 1; }
done

# The build's release key signs the demo releases, so the updater built with it trusts them.
# A build configured with its own ORVANDELLE_SIGNING_KEY names it in its cache instead.
key="$build/keys/demo.key"
if [[ ! -r $key ]]; then
  key=$(sed -n 's/^ORVANDELLE_SIGNING_KEY:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
fi
[[ -n $key && -r $key ]] || { echo "demo: no release key at $key" >&2; exit 1; }
# A protected key of the build's configuration is unlocked with the password file it names.
password_file=$(sed -n 's/^ORVANDELLE_SIGNING_PASSWORD_FILE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ -n $password_file ]]; then
  export ORVANDELLE_PACK_PASSWORD_FILE=$password_file
fi
product=$(sed -n 's/.*kProductId = "\([^"]*\)";.*/\1/p' "$build/generated/updates/build_config.h" 2>/dev/null || true)
[[ -n $product ]] || { echo "demo: cannot read the product identifier of this build" >&2; exit 1; }
# make_bundle, the steps every demo release is built with.
source "$(dirname "${BASH_SOURCE[0]}")/release-bundle.sh"

sandbox=$(mktemp -d /tmp/orvandelle-demo.XXXXXX)
export TMPDIR="$sandbox/tmp"
export ORVANDELLE_DEMO_LOG="$sandbox/demo.log"
mkdir -p "$TMPDIR" "$sandbox/Applications" "$sandbox/releases"
: >"$ORVANDELLE_DEMO_LOG"
updater_pid=

# Whatever happens, no process of the sandbox outlives the demo and the folder goes away.
cleanup() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    [[ $(readlink "$exe" 2>/dev/null) == "$sandbox"/* ]] && kill -KILL "$pid" 2>/dev/null || true
  done
  [[ -n $updater_pid ]] && kill -KILL "$updater_pid" 2>/dev/null || true
  rm -rf "$sandbox"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
show() { printf '   %s\n' "$@"; }
show_file() { sed 's/^/   | /' "$1"; [[ -z $(tail -c1 "$1") ]] || echo; }

installed_version() {
  sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$1/Contents/Resources/release-integrity.json" | head -n1
}

json_member() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }

# A progress bar from one "preparing" line.
progress_bar() {
  local bytes=$1 total=$2 width=40 filled percent
  if [[ $total -gt 0 ]]; then
    filled=$((bytes * width / total)); percent=$((bytes * 100 / total))
  else
    filled=$width; percent=100
  fi
  printf '   [%s%s] %3d%%  %s of %s bytes\n' "$(printf '%*s' "$filled" '' | tr ' ' '#')" \
    "$(printf '%*s' "$((width - filled))" '' | tr ' ' '.')" "$percent" "$bytes" "$total"
}

# Runs one worker with an intent and shows every projection line as it arrives; the exit status is the
# worker's. The last line is kept in $last_line.
last_line=
worker() {
  local intent=$1 line state status
  show "$ echo '$intent' | orvandelle-update --standalone-worker"
  while IFS= read -r line; do
    last_line=$line
    state=$(json_member "$line" state)
    if [[ $state == preparing ]]; then
      progress_bar "$(json_member "$line" bytes)" "$(json_member "$line" totalBytes)"
    else
      show "$line"
    fi
  done < <(printf '%s\n' "$intent" | HOME="$home" "$updater" --standalone-worker; echo "exit $?" >"$sandbox/worker.status")
  status=$(cut -d' ' -f2 "$sandbox/worker.status")
  show "(the worker ended with status $status)"
  return "$status"
}

home="$sandbox/home"
standalone_app="$home/Applications/Orvandelle.app"
demo_release="$build/demo-release"

step "Act 1: the standalone update (sandbox $sandbox, HOME=$home)"
if [[ ! -d $demo_release/1.0.0/Orvandelle.app ]]; then
  echo "demo: $demo_release/1.0.0 is missing: this updater was built with a release of its own" >&2
  exit 1
fi
mkdir -p "$home/Applications"
cp -a "$demo_release/1.0.0/Orvandelle.app" "$standalone_app"
show "Orvandelle $(installed_version "$standalone_app") installed as $standalone_app"
show "the updater carries release $(json_member "$(python3 -c 'import json,sys; d=json.loads(json.load(open(sys.argv[1]))["payload"]); print(json.dumps({"version": d["version"]}))' "$demo_release/update.json")" version)" \
     "($(wc -c <"$demo_release/update.json") bytes of signed description, $(wc -c <"$demo_release/update.zip") bytes of archive)"

step "The worker inspects the installation"
worker '{"action":"inspect","selection":null}' || true
selection=$(json_member "$last_line" selection)
[[ $(json_member "$last_line" state) == ready && -n $selection ]] || { echo "demo: inspect did not report ready" >&2; exit 1; }
show "the page would show: installed $(json_member "$last_line" currentVersion), offered $(json_member "$last_line" targetVersion)"

step "The worker installs the embedded release over it, with the selection the inspection reported"
intent=$(python3 -c 'import json,sys; print(json.dumps({"action":"install","selection":sys.argv[1]},separators=(",",":")))' "$selection")
worker "$intent" || true
standalone_result=$(json_member "$last_line" state)

step "Installed afterwards"
standalone_version=$(installed_version "$standalone_app" 2>/dev/null || true)
show "$standalone_app holds release ${standalone_version:-(nothing)}"
show_file "$ORVANDELLE_DEMO_LOG"
standalone_confirmed=no
grep -q '^Orvandelle 1.1.0 confirmed its start$' "$ORVANDELLE_DEMO_LOG" && standalone_confirmed=yes
show "1.1.0 confirmed its start: $standalone_confirmed"
show "update data directories left in TMPDIR: $(ls -A "$TMPDIR" | grep -c '^orvandelle-update-data-' || true)"
: >"$ORVANDELLE_DEMO_LOG"

step "Act 2: the in-app update"
installed="$sandbox/Applications/Orvandelle.app"
new_release="$sandbox/releases/Orvandelle-1.1.0.app"
manifest="$sandbox/releases/update.json"
requests="$sandbox/request"


step "Release 1.0.0, installed as $installed"
make_bundle "$installed" 1.0.0 00000000-0000-4000-8000-000000000100
show "release file: version $(installed_version "$installed"), signed with $key"

step "Release 1.1.0, built by the application's download into $new_release"
make_bundle "$new_release" 1.1.0 00000000-0000-4000-8000-000000000110
"$pack" ship --released --secret-key "$key" --product-id "$product" --version 1.1.0 \
  --release-id 00000000-0000-4000-8000-000000000110 --archive-url https://updates.example.com/orvandelle/1.1.0.zip \
  --old-bundle "$installed" -o "$sandbox/releases/shipped" "$new_release" >/dev/null
cp "$sandbox/releases/shipped/update.json" "$manifest"
show "signed update description: $manifest ($(wc -c <"$manifest") bytes)"

step "Orvandelle 1.0.0 is running and hands the update over to $updater"
show "it stages the candidate in the work directory, writes the request, starts the updater and"
show "quits once the updater has written accepted.json"
set +e
"$installed/Contents/MacOS/Orvandelle" hand-over "$updater" "$new_release" "$manifest" "$requests"
handed=$?
set -e
show "the application quit (exit status $handed)"
updater_pid=$(sed -n 's/.*to the updater (pid \([0-9]*\)).*/\1/p' "$ORVANDELLE_DEMO_LOG" | head -n1)

step "The request ($requests/request.json)"
[[ -f $requests/request.json ]] && { show_file "$requests/request.json"; } || show "(none written)"

step "accepted.json"
if [[ -f $requests/accepted.json ]]; then
  show_file "$requests/accepted.json"
else
  show "(not written: the updater refused the request)"
fi

if [[ $handed -eq 0 ]]; then
  step "The updater waits for 1.0.0 to be gone, swaps the bundles and starts 1.1.0"
  # The new release has 120 seconds to confirm; the updater then writes its outcome.
  for _ in $(seq 1 1500); do
    if [[ -f $requests/result.json ]] && ! { [[ -n $updater_pid ]] && kill -0 "$updater_pid" 2>/dev/null; }; then
      break
    fi
    sleep 0.1
  done
fi

step "Demo log ($ORVANDELLE_DEMO_LOG)"
show_file "$ORVANDELLE_DEMO_LOG"

step "Outcome record ($requests/result.json)"
result=
if [[ -f $requests/result.json ]]; then
  result=$(cat "$requests/result.json")
  show "$result"
else
  show "(missing)"
fi

step "Installed afterwards"
version_after=$(installed_version "$installed" 2>/dev/null || true)
show "$installed holds release ${version_after:-(nothing)}"
show "work directory: $(cd "$sandbox/Applications" && ls -A | grep '^\.orvandelle-update-' || true)"
for work in "$sandbox"/Applications/.orvandelle-update-*; do
  [[ -d $work ]] && show "  entries: $(ls -A "$work" | tr '\n' ' ')"
done

confirmed=no
grep -q '^Orvandelle 1.1.0 confirmed its start$' "$ORVANDELLE_DEMO_LOG" && confirmed=yes
show "1.1.0 confirmed its start: $confirmed"

step "Act 3: the update window, on a fresh installation of 1.0.0"
window_home="$sandbox/window-home"
mkdir -p "$window_home/Applications"
cp -a "$demo_release/1.0.0/Orvandelle.app" "$window_home/Applications/Orvandelle.app"
show "the window inspects by itself; the demo clicks Install, then Close, with a screenshot of each step"
window_ok=yes
HOME="$window_home" bash "$(dirname "${BASH_SOURCE[0]}")/window-demo.sh" "$bin" "$build/window-demo" \
  | sed 's/^/   /' || window_ok=no
window_version=$(installed_version "$window_home/Applications/Orvandelle.app" 2>/dev/null || true)
show "installed afterwards: ${window_version:-(nothing)}"

echo
ok=yes
if [[ $standalone_result == complete && $standalone_version == 1.1.0 && $standalone_confirmed == yes ]]; then
  echo "demo: act 1, the standalone update to 1.1.0 completed and the new release confirmed its start"
else
  echo "demo: act 1, the standalone update did not complete" >&2
  ok=no
fi
if [[ $result == '{"code":null,"status":"complete"}' && $version_after == 1.1.0 && $confirmed == yes ]]; then
  echo "demo: act 2, the in-app update to 1.1.0 completed and the new release confirmed its start"
else
  echo "demo: act 2, the in-app update did not complete" >&2
  ok=no
fi
if [[ $window_ok == yes && $window_version == 1.1.0 ]]; then
  echo "demo: act 3, the window installed 1.1.0; its screenshots are in $build/window-demo"
else
  echo "demo: act 3, the window did not install the update" >&2
  ok=no
fi
[[ $ok == yes ]]

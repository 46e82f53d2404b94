#!/usr/bin/env bash
# `make fuzz`: builds every libFuzzer target of tests/fuzz and runs each for a fixed time over its
# committed seeds, then prints executions, coverage and corpus per target. Ends non-zero when a build
# fails or any target reports a crash, a leak, a sanitizer error, a time-out or running out of memory.
# (Not named *.sh: ctest runs every tests/*/*.sh as a test.)
#
#   tests/fuzz/run.bash [NAME...]        NAME as in NAME_fuzz.cc; default: every target
#
# FUZZ_SECONDS  seconds per target (default 60; make prove runs them 10 s each)
# FUZZ_BUILD    working directory (default build-fuzz): the CMake configuration that generates the build
#               constants, the objects and targets, the corpus each run adds to, logs and crash inputs
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-$root/build-fuzz}
[[ "$build" = /* ]] || build=$root/$build
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "FUZZ_SECONDS must be a positive number of seconds" >&2; exit 2; }

# ---- Toolchain ------------------------------------------------------------------------------------
# clang 16 and its runtime libraries (libFuzzer, the sanitizers) come in here rather than in
# scripts/deps.sh: they are some 150 MB that `make test` never uses.
toolchain=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${toolchain[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Build ----------------------------------------------------------------------------------------
# Only the configuration step: it writes updates/build_config.h and this build's signing key.
cmake -S "$root" -B "$build/config" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVANDELLE_TESTS=OFF -DORVANDELLE_BENCHMARKS=OFF >/dev/null
bash "$here/build.bash" "$build/out" "$build/config"

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(cd "$here" && ls -- *_fuzz.cc | sed 's/_fuzz\.cc$//')
fi
for name in "${targets[@]}"; do
  [[ -x "$build/out/${name}_fuzz" ]] || { echo "no fuzz target named $name" >&2; exit 2; }
done

# The committed envelope seeds carry a signature of some earlier key; the build trusts only its own, so
# the payloads are signed again with it and join the working corpus: mutations then start next to a
# signature that verifies.
key="$build/config/keys/demo.key"
if [[ " ${targets[*]} " == *" envelope "* && -f "$key" ]]; then
  mkdir -p "$build/corpus/envelope"
  python3 - "$here/seeds/envelope" "$build/corpus/envelope" "$key" <<'EOF'
import json, os, subprocess, sys, tempfile
seeds, corpus, key = sys.argv[1:]
for name in sorted(os.listdir(seeds)):
    try:
        payload = json.load(open(os.path.join(seeds, name), encoding="utf-8"))["payload"]
    except (ValueError, KeyError, TypeError):
        continue
    with tempfile.TemporaryDirectory() as tmp:
        message, signature = os.path.join(tmp, "payload"), os.path.join(tmp, "payload.minisig")
        with open(message, "w", encoding="utf-8") as f:
            f.write(payload)
        subprocess.run(["minisign", "-S", "-s", key, "-m", message, "-x", signature, "-t", "file:payload"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(signature, encoding="utf-8") as f:
            envelope = {"payload": payload, "signature": f.read()}
    with open(os.path.join(corpus, "signed-" + name), "w", encoding="utf-8") as f:
        f.write(json.dumps(envelope, separators=(",", ":")) + "\n")
EOF
fi

# ---- Runs -----------------------------------------------------------------------------------------
# Targets that write files get a scratch directory of their own (tmpfs when there is one: they sync).
scratch_base=/dev/shm
[[ -d $scratch_base && -w $scratch_base ]] || scratch_base=$build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
summary=()
failed=0
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [[ -d "$here/seeds/$name" ]] && seeds=("$here/seeds/$name")
  scratch=$(mktemp -d "$scratch_base/orvandelle-fuzz-$name.XXXXXX")
  echo "fuzz $name for ${seconds}s"
  touch "$log.start"  # inputs saved before it belong to earlier runs
  status=0
  TMPDIR=$scratch "$build/out/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1 || true)
  # libFuzzer ends with a non-zero status on every finding; the report lines also catch one that a
  # handler swallowed.
  report=$(grep -m 1 -E '^(==[0-9]+==ERROR|SUMMARY: |.*runtime error: )' "$log" || true)
  if [[ $status -ne 0 || -n "$report" ]]; then
    failed=1
    verdict="FAILED (status $status) ${report:-see log}"
    echo "  $verdict"
    echo "  log: $log"
    find "$artifacts" -type f -newer "$log.start" -printf '  input: %p\n'
  else
    verdict=ok
  fi
  summary+=("$(printf '%-20s %12s %9s   %-32s %s' "$name" "${runs:-?}" "${speed:-?}" "${coverage:-?}" "$verdict")")
done

echo
printf '%-20s %12s %9s   %-32s %s\n' target executions "exec/s" "coverage" result
printf '%s\n' "${summary[@]}"
exit $failed

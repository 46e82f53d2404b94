#!/usr/bin/env bash
# How long a whole standalone install of a full-size release takes, and how often the new bundle is
# read on the way.
#
# Usage: bash bench/standalone_install/measure.sh [BUILD_DIR]        (default build-install-bench)
# Sizes: ORVANDELLE_BENCH_FILES (default 12,700 files), ORVANDELLE_BENCH_BYTES (default 300 MB);
# ORVANDELLE_BENCH_DIR names where the sandbox goes (default TMPDIR or /tmp). Runs: ORVANDELLE_BENCH_RUNS
# (default 3).
#
# BUILD_DIR is a Release build of its own. Its release tool makes Orvandelle 1.0.0 and 1.1.0 at full
# size (bench/standalone_install/fill_release.py, the shape reconstruct_bench generates) with the build's
# key and the demo release's identity, and the updater is linked again with 1.1.0 embedded. Each run
# installs 1.0.0 into a fresh sandbox home, lets the worker inspect it, then install; the time of every
# projection line is taken as it arrives. The figure asked for is from the first "verifying" to
# "complete"; each step's share is printed beside it.
#
# Then one more run under strace counts, per program, how many times one file of the new release that
# the archive carries is opened for reading once it exists: each open is a pass over the candidate (the
# file is one of the large ones, so no pass can skip it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(mkdir -p "${1:-$root/build-install-bench}" && cd "${1:-$root/build-install-bench}" && pwd)
files=${ORVANDELLE_BENCH_FILES:-12700}
bytes=${ORVANDELLE_BENCH_BYTES:-300000000}
runs=${ORVANDELLE_BENCH_RUNS:-3}
export ORVANDELLE_BENCH_FILES=$files ORVANDELLE_BENCH_BYTES=$bytes

configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANDELLE_TESTS=OFF \
    -DORVANDELLE_BENCHMARKS=OFF ${CMAKE_FLAGS:-} "$@" >/dev/null
}

# The tools first, with the build's own small demo release embedded.
configure -DORVANDELLE_EMBEDDED_ENVELOPE= -DORVANDELLE_EMBEDDED_ARCHIVE=
cmake --build "$build" >/dev/null
bin="$build/bin"
product=$(sed -n 's/.*kProductId = "\([^"]*\)";.*/\1/p' "$build/generated/updates/build_config.h")
release_id=$(sed -n 's/^set(ORVANDELLE_DEMO_RELEASE_ID "\(.*\)")$/\1/p' "$root/cmake/BuildSettings.cmake")
version=$(sed -n 's/^set(ORVANDELLE_DEMO_VERSION "\(.*\)")$/\1/p' "$root/cmake/BuildSettings.cmake")

# The full-size releases, made again only when the sizes or the key change.
release="$build/full-size-release"
stamp="$files files, $bytes bytes, key $(sha256sum <"$build/keys/demo.key" | cut -c1-16)"
if [[ ! -f $release/stamp || $(cat "$release/stamp") != "$stamp" ]]; then
  echo "making Orvandelle 1.0.0 and $version at full size ($stamp)"
  rm -rf "$release"
  bash "$root/scripts/demo-release.sh" --pack "$bin/orvandelle-pack" --app "$bin/orvandelle-demo-app" \
    --key "$build/keys/demo.key" --product-id "$product" --version "$version" --release-id "$release_id" \
    --out "$release" --fill "$root/bench/standalone_install/fill_release.py"
  echo "$stamp" >"$release/stamp"
fi
configure -DORVANDELLE_EMBEDDED_ENVELOPE="$release/update.json" -DORVANDELLE_EMBEDDED_ARCHIVE="$release/update.zip"
cmake --build "$build" --target orvandelle-update >/dev/null

parent=${ORVANDELLE_BENCH_DIR:-${TMPDIR:-/tmp}}
sandbox=$(mktemp -d "$parent/orvandelle-install-bench.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
# Reset the configuration so the sandbox's own TMPDIR below is the only one the updater sees.
unset TMPDIR

echo "release: $(find "$release/$version/Orvandelle.app" -type f | wc -l) files," \
  "$(du -sb "$release/$version/Orvandelle.app" | cut -f1) bytes; archive $(stat -c %s "$release/update.zip") bytes"
python3 "$root/bench/standalone_install/timeline.py" --updater "$bin/orvandelle-update" \
  --installed "$release/1.0.0/Orvandelle.app" --fresh "$release/$version/Orvandelle.app" --sandbox "$sandbox" --runs "$runs" \
  --watch "$(python3 "$root/bench/standalone_install/fill_release.py" --watched)"

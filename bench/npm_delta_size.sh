#!/usr/bin/env bash
# The size a delta saves on real releases: for each npm package named (software that ships macOS arm64
# binaries), its two highest stable versions are fetched from the npm registry at run time (never kept),
# each made into a bundle of this product with the package under Contents/Resources/app, and the new
# one's archive written by the release tool twice: without patches and with patches against the old
# bundle. Prints each pair's ratio (with / without), the ratio of the totals and the median pair.
#
#   bench/npm_delta_size.sh BIN_DIR KEY [PACKAGE...]
#
# BIN_DIR holds orvandelle-pack and orvandelle-demo-app (build/bin); KEY a secret key without password
# (build/keys/demo.key). Needs curl, python3 and tar; the scratch folder goes at the end.
set -euo pipefail

bin=${1:?usage: npm_delta_size.sh BIN_DIR KEY [PACKAGE...]}
key=${2:?usage: npm_delta_size.sh BIN_DIR KEY [PACKAGE...]}
shift 2
packages=("$@")
if [[ ${#packages[@]} -eq 0 ]]; then
  packages=(@esbuild/darwin-arm64 @biomejs/cli-darwin-arm64 turbo-darwin-arm64 @oxlint/darwin-arm64
            @tailwindcss/oxide-darwin-arm64 lightningcss-darwin-arm64 @swc/core-darwin-arm64
            @oven/bun-darwin-aarch64 @next/swc-darwin-arm64)
fi
pack="$bin/orvandelle-pack"
app="$bin/orvandelle-demo-app"
product=00000000-0000-4000-8000-000000000001
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/release-bundle.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvandelle-npm-delta-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The tarball addresses of a package's two highest stable versions, lower first (by number, not by
# date: a package may publish fixes of an older line after its newest release).
latest_two() {
  curl -fsS "https://registry.npmjs.org/${1/\//%2f}" | python3 -c '
import json, re, sys
doc = json.load(sys.stdin)
stable = [v for v in doc["versions"] if re.fullmatch(r"\d+\.\d+\.\d+", v)]
stable.sort(key=lambda v: tuple(int(part) for part in v.split(".")))
for v in stable[-2:]:
    print(v, doc["versions"][v]["dist"]["tarball"])'
}

fill_from() {  # fill_from DIR: the package's files as the application's resources
  local source=$1
  eval "fill_package() { mkdir -p \"\$1/Contents/Resources/app\"; cp -a \"$source/.\" \"\$1/Contents/Resources/app/\"; }"
}

results=()
for package in "${packages[@]}"; do
  mapfile -t pair < <(latest_two "$package")
  [[ ${#pair[@]} -eq 2 ]] || { echo "$package: fewer than two stable versions" >&2; continue; }
  work="$scratch/${package//\//_}"
  mkdir -p "$work"
  i=0
  for entry in "${pair[@]}"; do
    url=${entry#* }
    mkdir -p "$work/pkg$i"
    curl -fsS "$url" | tar -xz -C "$work/pkg$i"
    # Most tarballs hold one folder "package"; some name it otherwise.
    fill_from "$(find "$work/pkg$i" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    make_bundle "$work/v$i/Orvandelle.app" "1.$i.0" "00000000-0000-4000-8000-00000000010$i" fill_package
    i=$((i + 1))
  done
  old="$work/v0/Orvandelle.app" new="$work/v1/Orvandelle.app"
  "$pack" describe --product-id "$product" --version 1.1.0 --release-id 00000000-0000-4000-8000-000000000101 \
    --from-version 1.0.0 --archive-url https://updates.example.com/u.zip --archive-size 1 \
    --archive-sha256 "$(printf '0%.0s' {1..64})" --old-bundle "$old" -o "$work/d.json" "$new"
  "$pack" archive --description "$work/d.json" -o "$work/whole.zip" "$new"
  "$pack" archive --description "$work/d.json" -o "$work/delta.zip" --old-bundle "$old" "$new" 2>/dev/null
  whole=$(stat -c %s "$work/whole.zip") delta=$(stat -c %s "$work/delta.zip")
  printf '%-34s %-18s %12d %12d  %.3f\n' "$package" "${pair[0]%% *} -> ${pair[1]%% *}" "$whole" "$delta" \
    "$(python3 -c "print($delta / $whole)")"
  results+=("$whole $delta")
  rm -rf "$work"
done
printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in sys.stdin if line.strip()]
if pairs:
    whole = sum(w for w, _ in pairs); delta = sum(d for _, d in pairs)
    print(f"pairs {len(pairs)}: without patches {whole} bytes, with {delta}: total ratio {delta / whole:.3f} "
          f"(goal <= 0.47), median pair {statistics.median(d / w for w, d in pairs):.3f} (goal <= 0.25)")'

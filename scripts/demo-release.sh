#!/usr/bin/env bash
# Builds the demo release that the updater embeds when the build is given no release of its own:
# Orvandelle 1.0.0 (the installed release an update starts from) and the target release, a few hundred
# files shaped like a real application bundle, the update description of the target over 1.0.0 (files
# identical in 1.0.0 marked for reuse), the blob archive and the signed envelope.
#
# Usage: demo-release.sh --pack PACK --app APP --key KEY --product-id ID --version V --release-id ID --out DIR
#                        [--password-file FILE] [--fill COMMAND] [--also-old VERSION]...
#
# FILE holds the password of KEY when KEY has one (the build's own key has none); without it, the
# release tool takes the file ORVANDELLE_PACK_PASSWORD_FILE names. COMMAND, when given, is run as
# `COMMAND BUNDLE VERSION` to add the members of both releases in place of the demo's own few hundred
# (bench/standalone_install.sh makes a full-size release this way); everything else is the same.
#
# DIR afterwards holds
#   1.0.0/Orvandelle.app   the old release, signed and sealed, ready to be installed by the demo and tests
#   VERSION/Orvandelle.app each --also-old release, the same way
#   V/Orvandelle.app       the target release
#   description.json       the update description of V over every old release
#   update.zip             the blob archive: every file content of V that not every old release holds,
#                          whole or as patches against the files the old releases have
#   update.json            the signed envelope of the description
# orvandelle-pack ship makes the last three and rehearses the update from each old release.
# Everything is built beside DIR first and moved into place at the end, so a failed run leaves the
# previous release, or nothing, never half of one.
set -euo pipefail
# A release's directories are 0755 and its files 0644 or 0755 whatever the mask of whoever builds it:
# what the updater installs, so a bundle that is exactly the release compares equal to an installed one.
umask 022

usage() {
  echo "usage: demo-release.sh --pack PACK --app APP --key KEY --product-id ID --version V" \
    "--release-id ID --out DIR [--password-file FILE] [--fill COMMAND] [--also-old VERSION]..." >&2
  exit 2
}

pack= app= key= product= version= release_id= out= password_file= fill_command=
also_old=()
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --pack) pack=$2 ;;
    --app) app=$2 ;;
    --key) key=$2 ;;
    --product-id) product=$2 ;;
    --version) version=$2 ;;
    --release-id) release_id=$2 ;;
    --out) out=$2 ;;
    --password-file) password_file=$2 ;;
    --fill) fill_command=$2 ;;
    --also-old) also_old+=("$2") ;;
    *) usage ;;
  esac
  shift 2
done
for value in "$pack" "$app" "$key" "$product" "$version" "$release_id" "$out"; do
  [[ -n $value ]] || usage
done

source "$(dirname "${BASH_SOURCE[0]}")/release-bundle.sh"

# Every signing step below (the release files, the envelope) unlocks the key with this file.
if [[ -n $password_file ]]; then
  export ORVANDELLE_PACK_PASSWORD_FILE=$password_file
fi

old_version=1.0.0
old_release_id=00000000-0000-4000-8000-000000000100
archive_url="https://updates.example.com/orvandelle/$version/update.zip"

stage="$out.partial"
rm -rf "$stage"
mkdir -p "$stage"

# repeat TEXT BYTES FILE: TEXT line after line, cut at BYTES bytes, into FILE. Large and compressible,
# like the text resources of a real application.
repeat() {
  { yes "$1" || true; } | head -c "$2" >"$3"
}

# The members every demo release adds to the basic bundle. Most are the same in every version, so an
# update reuses them from the installed bundle; a share of them carries the version and travels in the
# archive; a few exist in one version only. Written with shell built-ins where possible: hundreds of
# files, two releases, on every build.
fill_demo_release() {
  local bundle=$1 v=$2
  local contents="$bundle/Contents"
  local executables=()

  # A framework laid out as macOS frameworks are: the real files under Versions/A, reached through a
  # chain of links.
  local framework="$contents/Frameworks/Orvandelle Framework.framework"
  local real="$framework/Versions/A"
  mkdir -p "$real/Libraries" "$real/Resources"
  repeat "orvandelle framework code $v" 1500000 "$real/Orvandelle Framework"
  executables+=("$real/Orvandelle Framework")
  local library
  for library in libffmpeg libEGL libGLESv2 libvk_swiftshader; do
    repeat "$library shared library" 200000 "$real/Libraries/$library.dylib"
    executables+=("$real/Libraries/$library.dylib")
  done
  local resource
  for resource in chrome_100_percent chrome_200_percent resources snapshot_blob v8_context_snapshot; do
    repeat "$resource data" 60000 "$real/Resources/$resource.pak"
  done
  printf 'framework %s\n' "$v" >"$real/Resources/Info.plist"
  ln -s A "$framework/Versions/Current"
  ln -s "Versions/Current/Orvandelle Framework" "$framework/Orvandelle Framework"
  ln -s Versions/Current/Resources "$framework/Resources"
  ln -s Versions/Current/Libraries "$framework/Libraries"

  # Helper applications inside the bundle, each with its own executable.
  local helper app_dir
  for helper in "Orvandelle Helper" "Orvandelle Helper (GPU)" "Orvandelle Helper (Renderer)"; do
    app_dir="$contents/Frameworks/$helper.app/Contents"
    mkdir -p "$app_dir/MacOS"
    printf '#!/bin/sh\necho "%s"\n' "$helper" >"$app_dir/MacOS/$helper"
    printf 'helper %s\n' "$helper" >"$app_dir/Info.plist"
    executables+=("$app_dir/MacOS/$helper")
  done

  # Translations: every fifth one is revised in each version.
  local locales="$contents/Resources/locales" locale i=0
  mkdir -p "$locales"
  for locale in af am ar bg bn ca cs da de el en-GB en-US es es-419 et fa fi fil fr gu he hi hr hu id it \
    ja kn ko lt lv ml mr ms nb nl pl pt-BR pt-PT ro ru sk sl sr sv sw ta te th tr uk ur vi zh-CN zh-TW; do
    if ((i % 5 == 0)); then
      printf 'strings of %s, revision %s\n' "$locale" "$v" >"$locales/$locale.pak"
    else
      printf 'strings of %s\n' "$locale" >"$locales/$locale.pak"
    fi
    i=$((i + 1))
  done

  # Unpacked modules of the application archive: every fourth package changes with the version.
  local modules="$contents/Resources/app.asar.unpacked/node_modules/@orvandelle"
  local n package base file stamp
  for ((n = 1; n <= 24; n++)); do
    printf -v package '%02d' "$n"
    stamp=""
    if ((n % 4 == 0)); then stamp=" $v"; fi
    base="$modules/package-$package"
    mkdir -p "$base/lib" "$base/build/Release" "$base/bin"
    printf '{"name":"@orvandelle/package-%s","version":"1.0.%s"}\n' "$package" "$n" >"$base/package.json"
    for file in index util parse format; do
      printf 'module.exports = "%s of package %s%s";\n' "$file" "$package" "$stamp" >"$base/lib/$file.js"
    done
    printf 'package %s%s\n' "$package" "$stamp" >"$base/README.md"
    printf 'MIT\n' >"$base/LICENSE"
    printf 'native addon %s%s\n' "$package" "$stamp" >"$base/build/Release/addon.node"
    printf '#!/bin/sh\necho package-%s\n' "$package" >"$base/bin/package-$package"
    executables+=("$base/build/Release/addon.node" "$base/bin/package-$package")
  done

  # Large resources: one the same in every version (reused), one revised with each version.
  mkdir -p "$contents/Resources/models"
  repeat '{"token":"orvandelle","id":1}' 2000000 "$contents/Resources/models/tokenizer.json"
  repeat "embedding table $v" 3000000 "$contents/Resources/models/embeddings.bin"

  # A library whose file name carries the version: the new release's is patched from the old name.
  repeat "orvandelle engine library $v" 400000 "$contents/Resources/engine-$v.dylib"

  # A member that only the old release has, and one that only the new one has.
  if [[ $v == "$old_version" ]]; then
    mkdir -p "$contents/Resources/legacy"
    printf 'retired in the next release\n' >"$contents/Resources/legacy/notes.txt"
  else
    mkdir -p "$contents/Resources/whats-new"
    printf 'what is new in %s\n' "$v" >"$contents/Resources/whats-new/$v.txt"
  fi

  chmod 0755 "${executables[@]}"
}

fill_by_command() { "$fill_command" "$1" "$2"; }
fill=fill_demo_release
[[ -z $fill_command ]] || fill=fill_by_command

old_bundle="$stage/$old_version/Orvandelle.app"
new_bundle="$stage/$version/Orvandelle.app"
make_bundle "$old_bundle" "$old_version" "$old_release_id" "$fill"
make_bundle "$new_bundle" "$version" "$release_id" "$fill"
old_bundles=(--old-bundle "$old_bundle")
for other in "${also_old[@]}"; do
  # A release id of the version's own: 1.0.5 is ...-000000000105.
  make_bundle "$stage/$other/Orvandelle.app" "$other" "00000000-0000-4000-8000-$(printf '%012d' "${other//./}")" "$fill"
  old_bundles+=(--old-bundle "$stage/$other/Orvandelle.app")
done

# One command from the bundles to the checked release: the description over the old release, the
# archive, the description with the archive's real size and digest, the envelope, and the rehearsal of
# the update from the old release with the updater's own code. The bundles already carry their release
# files and seals (make_bundle).
"$pack" ship --released --secret-key "$key" --product-id "$product" --version "$version" \
  --release-id "$release_id" --archive-url "$archive_url" "${old_bundles[@]}" -o "$stage" "$new_bundle" >/dev/null

rm -rf "$out"
mv "$stage" "$out"

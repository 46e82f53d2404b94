#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan, outside the CMake project
# (GCC has no libFuzzer). Not named *.sh on purpose: ctest runs every tests/*/*.sh as a test.
#
#   tests/fuzz/build.bash OUT_DIR [CONFIG_DIR]
#
# OUT_DIR receives the object files, one static library of them and one executable per *_fuzz.cc.
# CONFIG_DIR is a configured CMake build (default: the main build): its generated/ holds
# updates/build_config.h, and its fuzz-sources.txt the sources of the libraries the updater and the release
# tool link, as CMake's own targets list them (see the end of CMakeLists.txt). An object is rebuilt when its
# source or any header it included changed, and everything is rebuilt when the compiler or the flags
# change. `make fuzz` (tests/fuzz/run.bash) builds and runs them all; to run one by hand:
#   OUT_DIR/envelope_fuzz -max_total_time=240 OUT_DIR/corpus/envelope tests/fuzz/seeds/envelope
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: build.bash OUT_DIR [CONFIG_DIR]}
config=${2:-$root/build}
generated=$config/generated
cxx=${CXX_FUZZ:-clang++-16}

for needed in "$generated/updates/build_config.h" "$config/fuzz-sources.txt"; do
  [[ -f "$needed" ]] || { echo "build.bash: $needed is missing (configure a CMake build first)" >&2; exit 1; }
done

# clang 16 with libstdc++ 12: <expected> is gated on the C++20 concepts level clang 16 does not announce.
flags=(-std=gnu++2b -D__cpp_concepts=202002L -g -O1 -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I "$root/src" -I "$generated" -w)
libraries=(-lcrypto -licuuc -licui18n -lzip -lz -lzstd -lpthread)

# What the CMake project links into the updater and the release tool, less the programs' own mains and
# the window: the update library, this system's platform layer, the front end's core, the release tool's
# core (the signed-description target signs with it) and the code seal that core writes.
mapfile -t sources < "$config/fuzz-sources.txt"

mkdir -p "$out/obj"
# Objects of another compiler or other flags are not mixed in.
stamp="$("$cxx" --version | head -n 1) ${flags[*]}"
if [[ "$(cat "$out/obj/flags" 2>/dev/null)" != "$stamp" ]]; then
  rm -f "$out"/obj/*.o "$out"/obj/*.d "$out"/obj/*.a
  printf '%s' "$stamp" > "$out/obj/flags"
fi

# Whether `target` is missing or older than any file its dependency file (from -MMD) names.
stale() {
  local target=$1 depfile=$2 dependency
  [[ -e "$target" && -e "$depfile" ]] || return 0
  for dependency in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$depfile"); do
    [[ "$dependency" -nt "$target" ]] && return 0
  done
  return 1
}

# Sources are named from the repository's root, generated ones by their absolute path.
source_path() { if [[ $1 == /* ]]; then echo "$1"; else echo "$root/$1"; fi; }

objects=()
changed=0
for source in "${sources[@]}"; do
  name=${source#src/}
  object="$out/obj/${name//\//_}"
  object=${object%.cpp}.o
  objects+=("$object")
  if stale "$object" "${object%.o}.d"; then
    echo "compile $source"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -MMD -MF "${object%.o}.d" -c "$(source_path "$source")" -o "$object"
    changed=1
  fi
done

# A library rather than loose objects: a target links only what it reaches, so code it never calls
# (the standalone run and its embedded release blocks, which only the updater's own link provides)
# needs nothing.
library="$out/obj/liborvandelle_fuzz.a"
if [[ $changed -eq 1 || ! -e "$library" ]]; then
  rm -f "$library"
  ar rcs "$library" "${objects[@]}"
fi

for target in "$here"/*_fuzz.cc; do
  name=$(basename "$target" .cc)
  if stale "$out/$name" "$out/obj/$name.d" || [[ "$library" -nt "$out/$name" ]]; then
    echo "link $name"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer -MMD -MF "$out/obj/$name.d" "$target" "$library" -o "$out/$name" \
      "${libraries[@]}"
  fi
done

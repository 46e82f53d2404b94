#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan, outside the CMake project
# (GCC has no libFuzzer). Not named *.sh on purpose: ctest runs every tests/*/*.sh as a test.
#
#   tests/fuzz/build.bash OUT_DIR [GENERATED_DIR]
#
# OUT_DIR receives the object files and one executable per *_fuzz.cc. GENERATED_DIR holds
# updates/build_config.h (default: the main build's). Run a target with, for example:
#   OUT_DIR/envelope_fuzz -max_total_time=240 OUT_DIR/corpus/envelope tests/fuzz/seeds/envelope
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: build.bash OUT_DIR [GENERATED_DIR]}
generated=${2:-$root/build/generated}
cxx=${CXX_FUZZ:-clang++-16}

mkdir -p "$out/obj"
# clang 16 with libstdc++ 12: <expected> is gated on the C++20 concepts level clang 16 does not announce.
flags=(-std=gnu++2b -D__cpp_concepts=202002L -g -O1 -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I "$root/src" -I "$generated" -w)

mapfile -t sources < <(find "$root/src/updates" -name '*.cpp' | sort)
sources+=("$root"/src/platform/{posix,process,directory,linux}.cpp "$root/src/app/bridge.cpp" "$root/src/pack/pack.cpp")
objects=()
for source in "${sources[@]}"; do
  object="$out/obj/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  objects+=("$object")
  if [[ ! -e "$object" || "$source" -nt "$object" ]]; then
    echo "compile $source"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object"
  fi
done

for target in "$here"/*_fuzz.cc; do
  name=$(basename "$target" .cc)
  echo "link $name"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$target" "${objects[@]}" -o "$out/$name" \
    -lcrypto -licuuc -licui18n -lzip -lpthread
done

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# Both `make test` and `make demo` (and so CI) go through this one list.
set -euo pipefail

# The window's texts in every language need faces: DejaVu draws Latin, Greek, Cyrillic, Arabic and
# Hebrew; WenQuanYi Chinese, Japanese and Korean; Lohit Devanagari (Hindi); Loma Thai.
packages=(
  cmake ninja-build g++ pkg-config make git
  libssl-dev libsodium-dev libzip-dev zlib1g-dev libzstd-dev nlohmann-json3-dev libicu-dev libcli11-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  minisign zip unzip strace xvfb xauth python3 nodejs
  xdotool imagemagick fonts-dejavu-core fonts-wqy-microhei fonts-lohit-deva fonts-tlwg-loma-ttf
  dbus-daemon at-spi2-core libatspi2.0-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

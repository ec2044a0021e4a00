#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left alone and nothing is printed for them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev lld-16
  clang-format-16 clang-tidy-16
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libsodium-dev libdecaf-dev libssl-dev libargon2-dev
  b3sum
  python3-nacl python3-argon2
  libcli11-dev
  libcurl4-openssl-dev libminiupnpc-dev openssl python3
  libspdlog-dev
  libimgui-dev libglfw3-dev libgl-dev libqrencode-dev libstb-dev libicu-dev fonts-inter fonts-dejavu-core
  xvfb xauth openbox libgl1-mesa-dri libglx-mesa0 xdotool
  xclip
  libayatana-appindicator3-dev
  x11-utils
  systemd libxml2-utils caddy
  valgrind
  iproute2 util-linux
  vde2 nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

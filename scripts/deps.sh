#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing: one `apt-get update`, then a non-interactive install.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config ccache
  libtorrent-rasterbar-dev libboost-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-system-dev libssl-dev libsqlite3-dev
  zlib1g-dev libminizip-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libcivetweb-dev
)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev ffmpeg sqlite3 curl zip chromium wrk)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

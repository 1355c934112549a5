#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing: one `apt-get update`, then a non-interactive install.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config ccache
  lld  # links in a third of GNU ld's time (CMakeLists.txt, VELMORA_LINKER)
  libtorrent-rasterbar-dev libboost-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-system-dev libssl-dev libsqlite3-dev
  zlib1g-dev libminizip-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libcivetweb-dev
  libglib2.0-dev libgtk-3-dev libx11-dev libnotify-dev shared-mime-info xdg-utils  # the desktop shell
  libayatana-appindicator3-dev libayatana-appindicator3-1  # the tray icon and its menu
)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev ffmpeg sqlite3 curl zip chromium wrk
  clang-14 libclang-rt-14-dev  # clang + libFuzzer for the fuzz targets
  xvfb dbus-daemon  # desktop windows and a private session bus for the shell's tests
  trayer xdotool  # an XEmbed tray and clicks on it for the tray icon's tests
  gdb  # bench/adds_memory asks the idle program's allocator what free memory it keeps
  clang-format-14)  # the layout check of ./test (scripts/format.sh)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
fi

# Node builds the web UI archive (both modes) and runs the browser tests.
# Any Node from 18 on will do; Debian's own is used when there is none.
if ! node --version >/dev/null 2>&1 || ! npm --version >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' packages (playwright-core, which drives Debian's
# chromium and never downloads a browser), installed from the lock file only
# when it changed since the last install.
if [[ "${1:-}" == "--test" ]]; then
  browser_dir="$(dirname "$0")/../tests/browser"
  stamp="$browser_dir/node_modules/.velmora-lock-sha256"
  lock_sum=$(sha256sum "$browser_dir/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f $stamp || "$(cat "$stamp")" != "$lock_sum" ]]; then
    echo "Installing the browser tests' npm packages"
    (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$stamp"
  fi
fi

#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UBSan) in
# build/fuzz and runs each for a while from its seeds and the corpus kept
# there. A crash, leak or hang fails the run; the input that caused it is
# left in build/fuzz/ as crash-*, leak-* or timeout-*.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
export CCACHE_BASEDIR="$PWD"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
fi
cmake --build "$build" --target fuzz_torrent_input

seeds="$build/seeds/torrent_input"
corpus="$build/corpus/torrent_input"
if [[ ! -d $seeds ]]; then
  fuzz/make_seeds.sh "$seeds.tmp"
  mv "$seeds.tmp" "$seeds"
fi
mkdir -p "$corpus"
# The target's engine listens on 127.0.0.1 only, with DHT, LSD, UPnP and
# NAT-PMP off, whatever the environment says.
export VELMORA_LOOPBACK=1
echo "Fuzzing the torrent-backed media input for ${seconds} s"
"$build/fuzz/fuzz_torrent_input" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -max_len=262144 -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "$seeds" \
  2> "$build/fuzz_torrent_input.log" || {
  tail -n 80 "$build/fuzz_torrent_input.log"
  exit 1
}
grep -E '^(Done|stat::)' "$build/fuzz_torrent_input.log" || true

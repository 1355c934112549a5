#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UBSan) in
# build/fuzz and runs them one after another, each from its seeds, the
# inputs kept in fuzz/regressions/<target> (earlier findings) and the corpus
# it grew before in build/fuzz/corpus/<target>. A crash, leak, hang or
# failed property fails the run; the input that caused it is left in
# build/fuzz/ as crash-*, leak-* or timeout-* (the target's log names it).
#   scripts/fuzz.sh [SECONDS] [TARGET...]          each target SECONDS (default 60)
#   scripts/fuzz.sh --total SECONDS [TARGET...]    SECONDS for all, split evenly
# TARGET names a target without "fuzz_" (url, zip_directory, ...); all when none.
set -euo pipefail
cd "$(dirname "$0")/.."
total=
if [[ ${1:-} == --total ]]; then
  total=${2:?--total needs seconds}
  shift 2
fi
seconds=60
if [[ -z $total && ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
build=build/fuzz
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
fi
cmake --build "$build"

targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for exe in "$build"/fuzz/fuzz_*; do
    [[ -x $exe ]] && targets+=("${exe##*/fuzz_}")
  done
fi
if [[ -n $total ]]; then
  seconds=$(( total / ${#targets[@]} ))
  (( seconds >= 1 )) || seconds=1
fi

# Seeds: the media samples of the torrent input (made once, they take
# ffmpeg a while), the parsers' samples (made again when their script changed).
if [[ ! -d $build/seeds/torrent_input ]]; then
  fuzz/make_seeds.sh "$build/seeds/torrent_input.tmp"
  mv "$build/seeds/torrent_input.tmp" "$build/seeds/torrent_input"
fi
stamp="$build/seeds/.parsers"
if [[ ! -f $stamp || fuzz/make_parser_seeds.sh -nt $stamp ]]; then
  tmp="$build/seeds.parsers.tmp"
  rm -rf "$tmp"
  fuzz/make_parser_seeds.sh "$tmp"
  for dir in "$tmp"/*; do
    rm -rf "$build/seeds/${dir##*/}"
    mv "$dir" "$build/seeds/"
  done
  rm -rf "$tmp"
  touch "$stamp"
fi

# The torrent input's engine listens on 127.0.0.1 only, with DHT, LSD, UPnP
# and NAT-PMP off, whatever the environment says; the HTTP response target
# talks to its own server on 127.0.0.1 (see its source).
export VELMORA_LOOPBACK=1
failed=()
echo "Fuzzing ${#targets[@]} targets for ${seconds} s each"
for name in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  corpus="$build/corpus/$name"
  log="$build/fuzz_$name.log"
  mkdir -p "$corpus"
  dirs=("$corpus" "$build/seeds/$name")
  [[ -d fuzz/regressions/$name ]] && dirs+=("fuzz/regressions/$name")
  if [[ $name == torrent_input ]]; then
    limits=(-timeout=30 -rss_limit_mb=4096 -max_len=262144)
  else
    limits=(-timeout=20 -rss_limit_mb=2048 -max_len=65536)
  fi
  if "$exe" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/" "${dirs[@]}" 2>"$log"; then
    printf '%-16s %s\n' "$name" "$(grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1)"
  else
    failed+=("$name")
    echo "fuzz_$name FAILED (log: $log):"
    tail -n 60 "$log"
  fi
done
if (( ${#failed[@]} > 0 )); then
  echo "Failed fuzz targets: ${failed[*]}"
  exit 1
fi

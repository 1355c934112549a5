#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the program's C++ sources.
#   scripts/tidy.sh              every source of the program's libraries
#   scripts/tidy.sh FILE.cpp...  only the batches holding those sources
# It reads the compile commands of the batched ./test build (build/asan,
# configured here if it is missing) and runs clang-tidy once per batch
# file: the headers a batch includes are parsed once for its up to eight
# sources, and the header filter reports what is found in our own sources
# and headers (each source of a batch is a "header" of the batch file).
# A whole run costs about half an hour of CPU time; it is not part of ./test.
# The test programs are left out unless VELMORA_TIDY_TESTS=1: what the checks
# report there is the environment set up by fixtures before their threads
# start, fixture destructors that could throw, copies in helpers.
# VELMORA_TIDY_JOBS sets the parallel runs (default 2); VELMORA_TIDY_FIX=1
# applies the checks' fix-its.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/asan
tidy=clang-tidy-14
runner=run-clang-tidy-14
command -v "$runner" >/dev/null || { echo "$runner is missing: apt-get install clang-tidy-14" >&2; exit 1; }
if [[ ! -f $build/compile_commands.json ]] || ! grep -q '^VELMORA_UNITY:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON \
    -DVELMORA_BENCH=OFF -DVELMORA_UNITY=ON "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" >/dev/null
fi
# The sources are named by the batch files that include them, by their path
# below the source tree.
units=()
for file in "$@"; do
  rel=$(realpath --relative-to="$root" "$file")
  mapfile -t found < <(grep -lxF "#include \"$rel\"" $(find "$build" -path '*/unity/*.cpp') 2>/dev/null || true)
  if ((${#found[@]} == 0)); then
    found=("$root/$rel") # compiled on its own
  fi
  units+=("${found[@]}")
done
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u | sed '/^$/d')
# run-clang-tidy takes regular expressions.
quote() { printf '%s' "$1" | sed 's/[.^$*+?(){|\\[]/\\&/g'; }
args=()
for unit in "${units[@]}"; do
  args+=("^$(quote "$unit")\$")
done
fix=()
[[ ${VELMORA_TIDY_FIX:-0} == 1 ]] && fix=(-fix)
# Our folders only: not the generated files in the build folder, not the
# system's headers.
folders="app|core|libtorrent-webui|media|net|telemetry|wallet"
if [[ ${VELMORA_TIDY_TESTS:-0} == 1 ]]; then
  folders+="|tests"
elif ((${#args[@]} == 0)); then
  args=("^$(quote "$root")/(?!tests/|build/asan/tests/)")
fi
filter="^$(quote "$root")/($folders)/"
# GCC's own warning options mean nothing to clang, and the compiler's warnings
# are the build's business (clang's -Wconversion says more than GCC's).
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$runner" -quiet -p "$build" -j "${VELMORA_TIDY_JOBS:-2}" -clang-tidy-binary "$(command -v "$tidy")" \
  -header-filter "$filter" -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error \
  "${fix[@]}" "${args[@]}" >"$out" 2>&1 || status=$?
# A header's finding shows in every batch that includes it: each once.
python3 - "$out" "$status" <<'PY'
import re, sys
text = re.sub(r"\x1b\[[0-9;]*m", "", open(sys.argv[1], errors="replace").read())
head = re.compile(r"^/\S+:\d+:\d+: (warning|error): .*\[[\w.,-]+\]$")
seen, blocks, block = set(), [], None
for line in text.splitlines():
    if head.match(line):
        block = [line]
        blocks.append(block)
    elif block is not None and (line.startswith(" ") or line.startswith("/") and ": note: " in line):
        block.append(line)
    else:
        block = None
count = 0
for b in blocks:
    if b[0] in seen:
        continue
    seen.add(b[0])
    count += 1
    print("\n".join(b))
print(f"{count} finding(s)")
if count == 0 and sys.argv[2] != "0":
    print("\n".join(text.splitlines()[-30:]))
    print(f"run-clang-tidy failed (exit {sys.argv[2]})")
sys.exit(1 if count or sys.argv[2] != "0" else 0)
PY

#!/usr/bin/env bash
# Measures what a cold build costs: configures a fresh build folder, builds
# with ccache disabled and prints the CPU time (user + system) of the whole
# build and its slowest translation units.
#   scripts/build_cost.sh run [JOBS]    the optimised program ./run builds
#   scripts/build_cost.sh test [JOBS]   everything ./test builds before its tests
# VELMORA_UNITY=OFF in the environment measures the build without batches.
# The folder is $VELMORA_COST_DIR (default /tmp/velmora-cost-KIND); it is
# removed before and after unless VELMORA_COST_KEEP=1.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
jobs=${2:-$(nproc)}
# VELMORA_UNITY=OFF measures one compiler run per source, as before batching.
unity=${VELMORA_UNITY:-ON}
case $kind in
  run)
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_UNITY=$unity)
    target=velmora ;;
  test)
    flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_BENCH=OFF
           -DVELMORA_UNITY=$unity "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
    target=all ;;
  *) echo "usage: $0 run|test [JOBS]" >&2; exit 2 ;;
esac
dir=${VELMORA_COST_DIR:-/tmp/velmora-cost-$kind}
rm -rf "$dir"
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja "${flags[@]}" > "$dir.configure.log" 2>&1 ||
  { tail -n 20 "$dir.configure.log"; exit 1; }
echo "Building '$target' ($kind, batches $unity) in $dir with $jobs jobs, ccache off; log: $dir.log"
# The children's resource usage covers ninja and every compiler and linker it
# waited for, so the figure does not depend on the number of jobs.
status=0
python3 - "$dir" "$target" "$jobs" <<'PY' || status=$?
import resource, subprocess, sys, time
d, target, jobs = sys.argv[1], sys.argv[2], sys.argv[3]
t0 = time.monotonic()
with open(d + ".log", "w") as log:
    rc = subprocess.call(["ninja", "-C", d, "-j", jobs, target], stdout=log, stderr=subprocess.STDOUT)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
entries = {}
with open(d + "/.ninja_log") as f:
    for line in f:
        if line.startswith("#"):
            continue
        start, end, _, out, _ = line.rstrip("\n").split("\t")
        entries[out] = (int(end) - int(start)) / 1000.0
objs = {k: v for k, v in entries.items() if k.endswith(".o")}
print(f"result: {'ok' if rc == 0 else 'FAILED (exit %d)' % rc}")
print(f"steps: {len(entries)}, of which compiled objects: {len(objs)}")
print(f"CPU-seconds: {ru.ru_utime + ru.ru_stime:.0f} (user {ru.ru_utime:.0f}, system {ru.ru_stime:.0f}); wall {wall:.0f} s")
print(f"objects: {sum(objs.values()):.0f} s of compiling, {sum(objs.values()) / max(len(objs), 1):.1f} s each on average")
print("slowest steps (wall seconds each):")
for out, s in sorted(entries.items(), key=lambda kv: -kv[1])[:15]:
    print(f"  {s:7.1f}  {out}")
sys.exit(rc)
PY
[[ ${VELMORA_COST_KEEP:-0} == 1 ]] || rm -rf "$dir"
exit $status

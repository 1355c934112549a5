#!/usr/bin/env bash
# Builds the session manager's tests with ThreadSanitizer in build/tsan (only
# what they need: the layers below the app and the manager's own files) and
# runs them: the alert pump, the snapshot refresh and the helper-version job
# racing the session manager's clean-up on real threads. A data race fails
# the run. Suppressions (scripts/tsan.supp) are only for reports inside
# uninstrumented system libraries, each with its reason.
#   scripts/tsan.sh [gtest filter, default: every session manager test]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON \
    -DVELMORA_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
fi
cmake --build "$build" --target test_lifecycle_races -- -j"${TSAN_JOBS:-2}"
# The engine stays on loopback (no DHT, LSD, UPnP or NAT-PMP traffic).
export VELMORA_LOOPBACK=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
# ThreadSanitizer needs its fixed memory layout: without address-space
# randomisation it runs on kernels with more random mmap bits than it knows.
setarch "$(uname -m)" -R "$build/tests/test_lifecycle_races" --gtest_filter="${1:-*}"

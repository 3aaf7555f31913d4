#!/usr/bin/env bash
# The test command: installs what is missing, builds the dev, asan and fuzz presets and runs
# every test of each (unit, integration, interop; the fuzz targets for a bounded time), inside a
# network namespace that holds only loopback.
#
#   scripts/test.sh             everything
#   HALVORA_FUZZ_SECONDS=60 scripts/test.sh    longer fuzzing runs
#   HALVORA_FUZZ_SEED=0 scripts/test.sh        a random libFuzzer seed instead of the fixed one
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
scripts/deps.sh

fuzz_seconds="${HALVORA_FUZZ_SECONDS:-20}"

for preset in dev asan; do
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test" >&2
  scripts/netns.sh ctest --preset "$preset"
done

echo "== fuzz: configure and build" >&2
cmake --preset fuzz -DHALVORA_FUZZ_SECONDS="$fuzz_seconds" \
  -DHALVORA_FUZZ_SEED="${HALVORA_FUZZ_SEED:-1}" >/dev/null
cmake --build --preset fuzz
echo "== fuzz: run each target for ${fuzz_seconds}s" >&2
scripts/netns.sh ctest --preset fuzz

echo "== all tests passed in $(( $(date +%s) - start ))s" >&2

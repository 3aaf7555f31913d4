#!/usr/bin/env bash
# The test command: installs what is missing, builds the dev, asan and fuzz presets and runs
# every test of each (unit, integration, interop; the fuzz targets for a bounded time), and the
# threaded suites (the DDS runtime's and the bridge's) under ThreadSanitizer, inside a network
# namespace that holds only loopback.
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

# ThreadSanitizer on the suites whose threads share state: the runtime (tests/dcps) and the
# bridge end to end (tests/bridge). Only their binaries are built; the pure modules' tests gain
# nothing from it.
tsan_targets=(dcps_config_test dcps_builtin_test dcps_runtime_test
  dcps_user_test dcps_user_transport_test dcps_types_test dcps_security_test dcps_lifecycle_test
  bridge_test bridge_routes_test bridge_resilience_test)
tsan_tests='^(RuntimeConfig|UserTransportKind|BuiltinSinks?|BuiltinTopics|PortMapping|GuidPrefix|DcpsRuntime|DcpsRuntimeStart|DcpsSecurity|DcpsUserTransport|UserEndpoints|Matching|SampleChannel|SameHost|EndpointRemoval|EndpointTypes|InstanceLifecycle|Bridge[A-Za-z]*)\.'
echo "== tsan: configure and build the runtime and bridge suites" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target "${tsan_targets[@]}"
echo "== tsan: test" >&2
scripts/netns.sh ctest --preset tsan -R "$tsan_tests"

echo "== fuzz: configure and build" >&2
cmake --preset fuzz -DHALVORA_FUZZ_SECONDS="$fuzz_seconds" \
  -DHALVORA_FUZZ_SEED="${HALVORA_FUZZ_SEED:-1}" >/dev/null
cmake --build --preset fuzz
echo "== fuzz: run each target for ${fuzz_seconds}s" >&2
scripts/netns.sh ctest --preset fuzz

echo "== all tests passed in $(( $(date +%s) - start ))s" >&2

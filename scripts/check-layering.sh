#!/usr/bin/env bash
# Checks the module graph of the code base from the sources themselves:
#  1. a module includes headers only of itself and of the modules below it;
#  2. the codec and protocol modules open no socket, start no thread and read no clock.
# Run by ctest (label unit); prints every violation and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A below=(
  [common]=""
  [platform]="common"
  [telemetry]="common"
  [cdr]="common"
  [xtypes]="cdr common"
  [rtps]="xtypes cdr telemetry common"
  [transport]="rtps xtypes cdr telemetry common platform"
  [dds_security]="rtps xtypes cdr telemetry common"
  [discovery]="dds_security rtps xtypes cdr telemetry common"
  [dcps]="discovery dds_security transport rtps xtypes cdr telemetry common platform"
  [config]="telemetry common platform"
  [bridge_security]="config telemetry common platform"
  [mqtt]="bridge_security config telemetry common platform"
  [otlp]="telemetry common platform"
  [bridge]="mqtt bridge_security dcps rtps config telemetry common platform"
  [daemon]="bridge bridge_security otlp dcps config telemetry common platform"
  [app]="daemon bridge mqtt bridge_security otlp dcps discovery dds_security transport rtps xtypes cdr config telemetry common platform"
)

status=0
for dir in src/*/; do
  module=$(basename "$dir")
  if [[ ! -v below[$module] ]]; then
    echo "layering: module '$module' is not in the module graph of scripts/check-layering.sh"
    status=1
    continue
  fi
  allowed=" $module ${below[$module]} "
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    if [[ "$allowed" != *" $included "* ]]; then
      echo "layering: $file includes a header of '$included', which is not below '$module'"
      status=1
    fi
  done < <(grep -rHE '^#include "[a-z_]+/' "$dir" || true)
done

# Pure protocol code: time comes in as an argument and datagrams go out as return values.
pure=(src/cdr src/xtypes src/rtps src/dds_security src/discovery src/mqtt/codec.hpp src/mqtt/codec.cpp)
forbidden='<sys/socket\.h>|<netinet/|<arpa/inet\.h>|<thread>|std::thread|std::jthread|pthread_create|NamedThread|steady_clock::now|system_clock::now|high_resolution_clock::now|wall_clock_unix_nanos|MonotonicOrigin|sleep_for|sleep_until|[^_a-z]socket\('
existing=()
for p in "${pure[@]}"; do [ -e "$p" ] && existing+=("$p"); done
if ((${#existing[@]})); then
  if hits=$(grep -rnE "$forbidden" "${existing[@]}"); then
    echo "layering: I/O, threads or clocks in pure protocol code:"
    echo "$hits"
    status=1
  fi
fi

if ((status == 0)); then echo "layering: ok"; fi
exit "$status"

#!/usr/bin/env bash
# The run command: installs what is missing, builds the release binary and runs the daemon with
# examples/bridge.yaml (or the file in HALVORA_CONFIG). Extra arguments go to the daemon.
#
# When the configured broker is a loopback address and nothing listens there, a Mosquitto broker
# is started on that address for the run and stopped when the daemon ends.
#
#   scripts/run.sh
#   HALVORA_CONFIG=my.yaml scripts/run.sh --client-id robot-7
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target halvora-mqtt-bridged halvora-broker-of halvora-dds

bin=build/release/bin
config="${HALVORA_CONFIG:-examples/bridge.yaml}"
args=(--config "$config" "$@")

# Where the daemon will connect: the same command line and configuration, read by the same code.
# On a command-line or configuration error the tool has printed the daemon's own error line;
# end with the daemon's exit code. After --help or --version its output is not an address, and
# the daemon below prints the text itself.
rc=0
where=$("$bin/halvora-broker-of" "${args[@]}") || rc=$?
if [ "$rc" -ne 0 ]; then exit "$rc"; fi
read -r host port tls _ <<<"$where" || true

broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  [ -n "${broker_dir:-}" ] && rm -rf "$broker_dir"
}
trap cleanup EXIT

is_loopback() {
  case "$1" in
    127.*|localhost|::1) return 0 ;;
    *) return 1 ;;
  esac
}

listening() {
  # bash's /dev/tcp connects without needing netcat
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

if [ "$tls" = "plain" ] && is_loopback "$host" && ! listening "$host" "$port"; then
  broker_dir=$(mktemp -d)
  cat >"$broker_dir/mosquitto.conf" <<CONF
listener $port $host
allow_anonymous true
persistence false
CONF
  echo "[run] starting Mosquitto on $host:$port for this run" >&2
  mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do
    listening "$host" "$port" && break
    sleep 0.1
  done
fi

set +e
"$bin/halvora-mqtt-bridged" "${args[@]}" &
daemon_pid=$!
trap 'kill -TERM "$daemon_pid" 2>/dev/null' INT TERM
wait "$daemon_pid"
rc=$?
# wait returns early when a trapped signal arrives; collect the daemon's own exit code.
while kill -0 "$daemon_pid" 2>/dev/null; do wait "$daemon_pid"; rc=$?; done
exit "$rc"

#!/usr/bin/env bash
# A five-second tour: an echovane server on 127.0.0.1 and a client measuring the path to it.
# Shows the client's per-second lines and its final summary, then stops both with SIGINT (by
# PID) and fails unless both exit with status 0.
#
# Usage: scripts/demo.sh [path/to/echovane] [seconds]
set -euo pipefail

bin=${1:-build/release/echovane}
seconds=${2:-5}
if [ ! -x "$bin" ]; then
  echo "demo: $bin is not built; run 'make build' first" >&2
  exit 1
fi

# Two consecutive UDP ports that are free on 127.0.0.1 right now.
base_port=$(python3 - <<'PY'
import socket
for _ in range(200):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    base = probe.getsockname()[1]
    probe.close()
    if base + 2 > 65535:
        continue
    try:
        held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        for i, s in enumerate(held):
            s.bind(("127.0.0.1", base + i))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(base)
    break
PY
)
key=$(( (RANDOM << 30) | (RANDOM << 15) | RANDOM ))
work=$(mktemp -d)
server_pid=""
client_pid=""
cleanup() {
  for pid in $client_pid $server_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

export NO_COLOR=1
echo "== server: $bin --server --key $key --base-port $base_port --num-sessions 2 127.0.0.1"
"$bin" --server --key "$key" --base-port "$base_port" --num-sessions 2 --interval 1 127.0.0.1 \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
# The server logs "Resolved target address" just before binding its ports.
for _ in $(seq 50); do
  grep -q "Resolved target address" "$work/server.err" 2>/dev/null && break
  sleep 0.1
done
sleep 0.2

echo "== client: $bin --key $key --base-port $base_port --num-sessions 4 --rate 100 --interval 1 127.0.0.1"
echo "   (runs ${seconds}s; interval lines show per-second counts, the final line run totals)"
"$bin" --key "$key" --base-port "$base_port" --num-sessions 4 --rate 100 --interval 1 127.0.0.1 \
  2>"$work/client.err" &
client_pid=$!

sleep "$seconds"
kill -INT "$client_pid"
client_status=0
wait "$client_pid" || client_status=$?
kill -INT "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?

echo "== client log (standard error):"
sed 's/^/   /' "$work/client.err"
echo "== server final summary:"
tail -n 1 "$work/server.out" | sed 's/^/   /'

if [ "$client_status" -ne 0 ] || [ "$server_status" -ne 0 ]; then
  echo "demo: FAILED (client exit $client_status, server exit $server_status)" >&2
  echo "server log:" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "== demo finished: client and server both exited with status 0"

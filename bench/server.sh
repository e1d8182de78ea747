# Sourced by the HTTP benchmarks: a temporary folder, a free loopback port,
# an optimised tm-server started there, and clean-up when the script exits.
# After `start_server BIN [VAR=value ...]` the script has $work, $port, $url
# and $srv. Processes whose pid files lie in $work (nginx) are stopped too.

work=$(mktemp -d)
cleanup() {
  [ -n "${srv:-}" ] && kill -INT "$srv" 2>/dev/null || true
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

start_server() {
  local bin=$1
  shift
  port=$(free_port)
  env HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" LOG_LEVEL=warn "$@" \
    "$bin" --port "$port" >"$work/server.log" 2>&1 &
  srv=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -fs "$url/api/0/info" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "tm-server did not answer; its log:"
  cat "$work/server.log"
  return 1
}

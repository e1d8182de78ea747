# Sourced by the HTTP benchmarks: a temporary folder, a free loopback port,
# an optimised tm-server started there, and clean-up when the script exits.
# After `start_server BIN [VAR=value ...]` the script has $work, $port, $url
# and $srv; the server's home is $server_home when set, else $work. Servers
# whose pids a script adds to `more_servers` and processes whose pid files lie
# in $work (nginx) are stopped too.

work=$(mktemp -d)
more_servers=()
cleanup() {
  [ -n "${srv:-}" ] && kill -INT "$srv" 2>/dev/null || true
  for s in "${more_servers[@]}"; do kill -INT "$s" 2>/dev/null || true; done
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
  local home=${server_home:-$work}
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" LOG_LEVEL=warn "$@" \
    "$bin" --port "$port" >"$home/server.log" 2>&1 &
  srv=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -fs "$url/api/0/info" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "tm-server did not answer; its log:"
  cat "$home/server.log"
  return 1
}

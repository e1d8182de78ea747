# Sourced by the query benchmarks after ../server.sh, with $worker_env set.
# `start_target NAME BUILD` starts BUILD's tm-server in $work/NAME, seeds the
# week of 20,000 events (seed.py, which writes the query body to
# $work/NAME/body.json), and records NAME in names and its URL in urls[NAME].
# `median` prints the median of the numbers it reads.
names=()
declare -A urls
start_target() {  # name build
  server_home="$work/$1"
  mkdir -p "$server_home"
  start_server "$2/tm-server/tm-server" "${worker_env[@]}"
  more_servers+=("$srv")
  srv=
  python3 "$(dirname "${BASH_SOURCE[0]}")/seed.py" "$url" "$server_home/body.json" >/dev/null
  urls[$1]=$url
  names+=("$1")
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

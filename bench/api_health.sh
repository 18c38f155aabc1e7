#!/usr/bin/env bash
# GET /api/v1/health with keep-alive from wrk on loopback, in one run:
#   (a) the studio's API server, set up and started as the studio does, access log on
#   (b) a bare Boost.Beast server of ours with the same I/O thread count
#   (c) a bare cpp-httplib server
# each answering the same JSON. Prints requests per second, p50 and p99 latency and the
# ratios a/b and a/c, also per CPU second of the server process (steadier than requests/s on
# a busy machine); then (a) again while 300 slow sockets dribble request heads one byte a
# second; then how long stop() takes with 50 slow clients.
# Goals: a/b >= 0.9, a/c >= 1.0, p99 < 5 ms; p99 < 50 ms with the slow sockets; stop < 1 s.
# Settings: BUILD_DIR (default build), DURATION seconds (10), CONNECTIONS (64), THREADS (4),
# SLOW (300), PIN (e.g. "taskset -c 0" to run every server on one core).
set -euo pipefail
build=$(cd "${BUILD_DIR:-build}" && pwd)
bin="$build/bench_api_health"
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
slow=${SLOW:-300}
pin=${PIN:-}

if ! command -v wrk >/dev/null 2>&1; then
  echo "api_health: wrk is not installed (scripts/bootstrap installs it); skipped"
  exit 0
fi
if [ ! -x "$bin" ]; then
  echo "api_health: $bin is missing (build target bench_api_health); skipped"
  exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs in this shell (not a command substitution) so the pid list reaches the cleanup.
start_server() {  # mode name -> sets $port and $server_pid
  local mode=$1 name=$2
  mkdir -p "$work/$name"
  # stderr (the studio's log, access lines included) is written, to /dev/null.
  (cd "$work/$name" && exec $pin "$bin" "--serve-$mode" "$work/$name.port" >/dev/null 2>&1) &
  pids+=($!)
  server_pid=$!
  for _ in $(seq 1 100); do
    if [ -s "$work/$name.port" ]; then
      port=$(cat "$work/$name.port")
      return 0
    fi
    sleep 0.05
  done
  echo "api_health: $name server did not start" >&2
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# port pid -> "<requests/s> <p50 ms> <p99 ms> <non-2xx and errors> <requests per CPU second>"
measure() {
  local port=$1 pid=$2 before after line
  before=$(cpu_ticks "$pid")
  line=$(measure_wrk "$port")
  after=$(cpu_ticks "$pid")
  awk -v l="$line" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v d="$duration" 'BEGIN {
    split(l, f, " "); cpu = t / hz
    printf "%s %.0f\n", l, (cpu > 0 ? f[1] * d / cpu : 0) }'
}

measure_wrk() {
  local port=$1
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/api/v1/health" |
    awk '
      function ms(v) {
        if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
        if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
        if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
        return v
      }
      /Requests\/sec:/ { rps = $2 }
      $1 == "50%" { p50 = ms($2) }
      $1 == "99%" { p99 = ms($2) }
      /Non-2xx/ { bad += $NF }
      /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
      END { printf "%s %s %s %d\n", rps, p50, p99, bad }'
}

start_server calderix studio
studio_port=$port
studio_pid=$server_pid
start_server beast beast
beast_port=$port
beast_pid=$server_pid
start_server httplib httplib
httplib_port=$port
httplib_pid=$server_pid

# A short warm-up so every pool is up before measuring.
for p in "$studio_port" "$beast_port" "$httplib_port"; do
  wrk -t1 -c4 -d1s "http://127.0.0.1:$p/api/v1/health" >/dev/null
done

read -r a_rps a_p50 a_p99 a_bad a_cpu < <(measure "$studio_port" "$studio_pid")
read -r b_rps b_p50 b_p99 b_bad b_cpu < <(measure "$beast_port" "$beast_pid")
read -r c_rps c_p50 c_p99 c_bad c_cpu < <(measure "$httplib_port" "$httplib_pid")

"$bin" --slow-sockets "$studio_port" "$slow" $((duration + 3)) &
slow_pid=$!
pids+=($slow_pid)
sleep 2
read -r s_rps s_p50 s_p99 s_bad s_cpu < <(measure "$studio_port" "$studio_pid")
kill "$slow_pid" 2>/dev/null || true

printf "GET /api/v1/health, keep-alive, %s connections, %s wrk threads, %ss each%s\n" \
  "$connections" "$threads" "$duration" "${pin:+, servers under '$pin'}"
printf "%-34s %12s %10s %10s %8s %14s\n" "server" "requests/s" "p50 (ms)" "p99 (ms)" "errors" "req/CPU-s"
row() { printf "%-34s %12.0f %10.3f %10.3f %8s %14s\n" "$@"; }
row "(a) calderix api, access log on" "$a_rps" "$a_p50" "$a_p99" "$a_bad" "$a_cpu"
row "(b) bare beast" "$b_rps" "$b_p50" "$b_p99" "$b_bad" "$b_cpu"
row "(c) bare cpp-httplib" "$c_rps" "$c_p50" "$c_p99" "$c_bad" "$c_cpu"
row "(a) with $slow slow sockets" "$s_rps" "$s_p50" "$s_p99" "$s_bad" "$s_cpu"
awk -v a="$a_rps" -v b="$b_rps" -v c="$c_rps" -v ac="$a_cpu" -v bc="$b_cpu" -v cc="$c_cpu" 'BEGIN {
  printf "ratio a/b %.2f (goal >= 0.9), a/c %.2f (goal >= 1.0); per CPU second a/b %.2f, a/c %.2f\n",
    (b > 0 ? a / b : 0), (c > 0 ? a / c : 0), (bc > 0 ? ac / bc : 0), (cc > 0 ? ac / cc : 0) }'

(cd "$work" && $pin "$bin" --stop-timing 50 2>/dev/null)

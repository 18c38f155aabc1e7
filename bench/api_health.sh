#!/usr/bin/env bash
# GET /api/v1/health with keep-alive from wrk on loopback: the studio's API server beside a
# bare cpp-httplib server answering the same JSON, in the same run. Prints requests per
# second, p99 latency and the ratio studio / bare.
# Settings: BUILD_DIR (default build), DURATION seconds (5), CONNECTIONS (16), THREADS (2).
set -euo pipefail
build=$(cd "${BUILD_DIR:-build}" && pwd)
bin="$build/bench_api_health"
duration=${DURATION:-5}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}

if ! command -v wrk >/dev/null 2>&1; then
  echo "api_health: wrk is not installed; skipped"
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
start_server() {  # mode name -> sets $port
  local mode=$1 name=$2
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$bin" "--serve-$mode" "$work/$name.port" >/dev/null 2>&1) &
  pids+=($!)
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

# wrk output -> "<requests/s> <p99 in ms>"
measure() {
  local port=$1
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/api/v1/health" |
    awk '
      /Requests\/sec:/ { rps = $2 }
      $1 == "99%" {
        v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
        else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
      }
      /Non-2xx/ { bad = $NF }
      END { printf "%s %s %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

start_server calderix studio
studio_port=$port
start_server bare bare
bare_port=$port

# A short warm-up so both pools are up before measuring.
wrk -t1 -c4 -d1s "http://127.0.0.1:$studio_port/api/v1/health" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$bare_port/api/v1/health" >/dev/null

read -r s_rps s_p99 s_bad < <(measure "$studio_port")
read -r b_rps b_p99 b_bad < <(measure "$bare_port")

printf "GET /api/v1/health, keep-alive, %s connections, %s threads, %ss each\n" "$connections" "$threads" "$duration"
printf "%-22s %14s %12s %10s\n" "server" "requests/s" "p99 (ms)" "non-2xx"
printf "%-22s %14.0f %12.3f %10s\n" "calderix api" "$s_rps" "$s_p99" "$s_bad"
printf "%-22s %14.0f %12.3f %10s\n" "bare cpp-httplib" "$b_rps" "$b_p99" "$b_bad"
awk -v s="$s_rps" -v b="$b_rps" -v sp="$s_p99" -v bp="$b_p99" 'BEGIN {
  printf "ratio calderix/bare: throughput %.2f, p99 latency %.2f\n", (b > 0 ? s / b : 0), (bp > 0 ? sp / bp : 0) }'

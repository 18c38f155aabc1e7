#!/usr/bin/env bash
# POST /api/v1/browser/result of a result object with MEMBERS (100,000) members, as the
# extension sends one, to the studio's API server (bench_api_health --serve-calderix), ROUNDS
# (30) times after 3 to warm up. Per request: median and worst wall time (curl), and the
# server's CPU time and minor page faults (from /proc/<pid>/stat around each request).
# BASE_BUILD_DIR adds the build compared with, run interleaved with this one (same load).
# MALLOC_CONF is passed to both servers (e.g. dirty_decay_ms:-1 to see the allocator's share).
# GAP (0) seconds between rounds: an extension posts a result now and then, not in a loop.
# Settings: BUILD_DIR (default build), BASE_BUILD_DIR, MEMBERS, ROUNDS, GAP.
set -euo pipefail
build=$(cd "${BUILD_DIR:-build}" && pwd)
members=${MEMBERS:-100000}
rounds=${ROUNDS:-30}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

builds=("$build")
names=("this build")
if [ -n "${BASE_BUILD_DIR:-}" ]; then
  builds=("$(cd "$BASE_BUILD_DIR" && pwd)" "$build")
  names=("base" "this build")
fi

/usr/bin/python3 - "$work/result.json" "$members" <<'PY'
import json, sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    json.dump({"token": "bench-token", "commandId": "bench-1", "success": True,
               "result": {f"field_{i}": f"value {i}" for i in range(n)}}, f)
PY

ports=()
spids=()
for i in "${!builds[@]}"; do
  mkdir -p "$work/s$i"
  (cd "$work/s$i" && exec "${builds[$i]}/bench_api_health" --serve-calderix "$work/s$i.port" >/dev/null 2>&1) &
  pids+=($!)
  spids+=($!)
  for _ in $(seq 1 200); do [ -s "$work/s$i.port" ] && break; sleep 0.05; done
  [ -s "$work/s$i.port" ] || { echo "browser_result: server ${names[$i]} did not start" >&2; exit 1; }
  ports+=("$(cat "$work/s$i.port")")
done

stat_of() { awk '{ print $10, $14 + $15 }' "/proc/$1/stat"; }  # minflt, utime+stime ticks
post() {  # port -> "<status> <seconds>"
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary @"$work/result.json" "http://127.0.0.1:$1/api/v1/browser/result"
}

for i in "${!builds[@]}"; do for _ in 1 2 3; do post "${ports[$i]}" >/dev/null; done; done
for r in $(seq 1 "$rounds"); do
  sleep "${GAP:-0}"
  for i in "${!builds[@]}"; do
    read -r f0 t0 < <(stat_of "${spids[$i]}")
    read -r code secs < <(post "${ports[$i]}")
    read -r f1 t1 < <(stat_of "${spids[$i]}")
    echo "$code $secs $((f1 - f0)) $((t1 - t0))" >>"$work/rows$i"
  done
done

hz=$(getconf CLK_TCK)
printf "POST /api/v1/browser/result, %s members (%s bytes), %s rounds%s\n" "$members" \
  "$(stat -c %s "$work/result.json")" "$rounds" "${GAP:+, $GAP s apart}${MALLOC_CONF:+, MALLOC_CONF=$MALLOC_CONF}"
for i in "${!builds[@]}"; do
  /usr/bin/python3 - "${names[$i]}" "$hz" "$work/rows$i" <<'PY'
import statistics, sys
name, hz, rows = sys.argv[1], int(sys.argv[2]), [l.split() for l in open(sys.argv[3])]
wall = [float(r[1]) * 1000 for r in rows]
faults = [int(r[2]) for r in rows]
cpu = sum(int(r[3]) for r in rows) / len(rows) / hz * 1000
bad = sum(r[0] != "200" for r in rows)
print(f"{name + ':':11} wall median {statistics.median(wall):.1f} ms, worst {max(wall):.1f} ms; "
      f"server CPU {cpu:.1f} ms a request; page faults median {statistics.median(faults):.0f}, "
      f"worst {max(faults)}; not 200: {bad}")
PY
done

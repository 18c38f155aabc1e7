#!/usr/bin/env bash
# GET /api/v1/health with keep-alive from wrk on loopback, in one run:
#   (a) the studio's API server, set up and started as the studio does, access log on
#   (b) a bare Boost.Beast server of ours with the same I/O thread count
#   (c) a bare cpp-httplib server
# each answering the same JSON. Prints requests per second, p50 and p99 latency and the
# ratios a/b and a/c, also per CPU second of the server process (steadier than requests/s on
# a busy machine); then (a) again while 300 slow sockets dribble request heads one byte a
# second; a 10 KB JSON POST the route refuses (the sanitizer without keys), and one of 10 KB
# of Base64-looking letters with blank keys, against /health;
# /health probed on new connections while 2,000 idle sockets are reopened as the server closes
# them; /script/config probed while 200 slow downloads are kept asked for; /script/config,
# /excel/list and /health while 150 sheet calls wait on a database that answers in 20 s; the
# 60 KB, 70 KB, 300 KB and 1 MB refused POSTs (CPU per byte against the 60 KB one's), five 30 MB ones (ns a byte); the server's
# RSS with 20 connections each holding most of a 60 MiB body, and before and after six 59 MB
# bodies, three 60 MB browser results and three chunked 100 MiB bodies sent one after
# another; then how long stop() takes with 50 slow clients. (A mixed load's RSS over time:
# bench_api_health --soak <port> <pid> <seconds> <every>, against --serve-calderix.)
# Goals: a/b >= 0.9, a/c >= 1.0, p99 < 5 ms; p99 < 50 ms with the slow sockets; POST/health
# >= 0.5 for both bodies; p95 < 50 ms and every probe answered under the idle flood, the slow
# jobs and the slow database; RSS with the large bodies < before + 256 MiB; CPU per byte of the
# 70 KB, 300 KB and 1 MB POSTs <= 1.5 x the 60 KB one's; a 30 MB body taken for <= 5 ns a byte; RSS 3 s after each run of large bodies < before
# + 100 MiB; stop < 1 s.
# Settings: BUILD_DIR (default build), DURATION seconds (10), CONNECTIONS (64), THREADS (4),
# SLOW (300), IDLE (2000), JOBS (200), PROBES (200), DB_CALLS (150), PIN (e.g. "taskset -c 0" to run every
# server on one core).
set -euo pipefail
build=$(cd "${BUILD_DIR:-build}" && pwd)
bin="$build/bench_api_health"
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
slow=${SLOW:-300}
idle=${IDLE:-2000}
jobs=${JOBS:-200}
probes=${PROBES:-200}
db_calls=${DB_CALLS:-150}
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
  # KILL: the studio server would wait out the slow downloads still running.
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Runs in this shell (not a command substitution) so the pid list reaches the cleanup.
start_server() {  # mode name [extra argument] -> sets $port and $server_pid
  local mode=$1 name=$2 extra=${3:-}
  mkdir -p "$work/$name"
  # stderr (the studio's log, access lines included) is written, to /dev/null.
  (cd "$work/$name" && exec $pin "$bin" "--serve-$mode" "$work/$name.port" $extra >/dev/null 2>&1) &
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
  local port=$1 path=${2:-/api/v1/health} script=${3:-}
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency ${script:+-s "$script"} "http://127.0.0.1:$port$path" |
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
      /Non-2xx/ { if (!refused_ok) bad += $NF }
      /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
      END { printf "%s %s %s %d\n", rps, p50, p99, bad }' refused_ok="${script:+1}"
}

# A refused POST: 10 KB of prompt text and no keys answer 400 "At least one API key is required".
post_script="$work/post10k.lua"
{
  printf 'wrk.method = "POST"\n'
  printf 'wrk.headers["Content-Type"] = "application/json"\n'
  printf 'wrk.body = "{\\"prompt\\": \\"'
  for _ in $(seq 1 200); do printf 'A calm lake at dawn, '; done | head -c 10240
  printf '\\"}"\n'
} >"$post_script"

# The same refusal for larger prompts: 60 KB and 70 KB (checked on the I/O thread), 300 KB and
# 1 MB (parsed on a worker): CPU per byte is compared with the 60 KB one's.
prompt_script() {  # bytes file
  {
    printf 'wrk.method = "POST"\n'
    printf 'wrk.headers["Content-Type"] = "application/json"\n'
    printf 'wrk.body = "{\\"prompt\\": \\"'
    # (yes ends on a broken pipe once head has its bytes)
    { yes 'A calm lake at dawn, ' | tr -d '\n' | head -c "$1"; } || true
    printf '\\"}"\n'
  } >"$2"
}
prompt_script 61440 "$work/post60k.lua"
prompt_script 71680 "$work/post70k.lua"
prompt_script 307200 "$work/post300k.lua"
prompt_script 1048576 "$work/post1m.lua"

# The same refusal for 10 KB of Base64-looking letters with blank keys: the keys are checked
# before any decode is tried.
b64_script="$work/post10k-b64.lua"
{
  printf 'wrk.method = "POST"\n'
  printf 'wrk.headers["Content-Type"] = "application/json"\n'
  printf 'wrk.body = "{\\"prompt\\": \\"'
  head -c 7680 /dev/urandom | base64 -w0
  printf '\\", \\"api_keys\\": \\"\\"}"\n'
} >"$b64_script"

# A yt-dlp that takes its time, so downloads stay in flight.
slow_ytdlp="$work/slow-yt-dlp"
printf '#!/bin/sh\nsleep 20\n' >"$slow_ytdlp"
chmod +x "$slow_ytdlp"
export CALDERIX_YT_DLP="$slow_ytdlp"

# A database that answers in 20 s behind the studio's sheet routes.
start_server slow-db slowdb
slowdb_port=$port
start_server calderix studio "http://127.0.0.1:$slowdb_port"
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
wait "$slow_pid" 2>/dev/null || true

measure_post() {
  local before after line
  before=$(cpu_ticks "$studio_pid")
  line=$(measure_wrk "$studio_port" /api/v1/prompt/sanitize "${1:-$post_script}")
  after=$(cpu_ticks "$studio_pid")
  awk -v l="$line" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v d="$duration" 'BEGIN {
    split(l, f, " "); cpu = t / hz
    printf "%s %.0f\n", l, (cpu > 0 ? f[1] * d / cpu : 0) }'
}
read -r p_rps p_p50 p_p99 p_bad p_cpu < <(measure_post)
read -r q_rps q_p50 q_p99 q_bad q_cpu < <(measure_post "$b64_script")
read -r h_rps h_p50 h_p99 h_bad h_cpu < <(measure "$studio_port" "$studio_pid")
read -r k60_rps k60_p50 k60_p99 k60_bad k60_cpu < <(measure_post "$work/post60k.lua")
read -r k70_rps k70_p50 k70_p99 k70_bad k70_cpu < <(measure_post "$work/post70k.lua")
read -r k300_rps k300_p50 k300_p99 k300_bad k300_cpu < <(measure_post "$work/post300k.lua")
read -r m1_rps m1_p50 m1_p99 m1_bad m1_cpu < <(measure_post "$work/post1m.lua")

# Taking a large body: five 30 MB prompts refused for their keys, one after another; the
# server's CPU per byte taken.
big_post="$work/post30m.json"
{ printf '{"prompt": "'; { yes 'A calm lake at dawn, ' | tr -d '\n' | head -c 31457280; } || true; printf '"}'; } >"$big_post"
big_before=$(cpu_ticks "$studio_pid")
for _ in 1 2 3 4 5; do
  curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @"$big_post" \
    "http://127.0.0.1:$studio_port/api/v1/prompt/sanitize" || true
done
big_after=$(cpu_ticks "$studio_pid")
big_ns=$(awk -v t=$((big_after - big_before)) -v hz="$(getconf CLK_TCK)" -v b="$(stat -c %s "$big_post")" \
  'BEGIN { printf "%.1f", t / hz * 1e9 / (5 * b) }')

# Three rounds: a probe reset now and then shows only over several.
i_ok=0 i_n=0 i_p95=0
for _ in 1 2 3; do
  read -r r_p50 r_p95 r_ok r_n < <("$bin" --probe "$studio_port" /api/v1/health "$probes" "$idle" 0)
  i_p50=$r_p50
  i_p95=$(awk -v a="$i_p95" -v b="$r_p95" 'BEGIN { print (b > a ? b : a) }')
  i_ok=$((i_ok + r_ok)) i_n=$((i_n + r_n))
done
read -r j_p50 j_p95 j_ok j_n < <("$bin" --probe "$studio_port" /api/v1/script/config "$probes" 0 "$jobs")
db_rows=()
for path in /api/v1/script/config /api/v1/excel/list /api/v1/health; do
  read -r d_p50 d_p95 d_ok d_n < <("$bin" --probe "$studio_port" "$path" "$probes" 0 0 "$db_calls")
  db_rows+=("$(printf "%s with %s sheet calls to a database that answers in 20 s: p50 %s ms, p95 %s ms (goal < 50), answered %s of %s" \
    "$path" "$db_calls" "$d_p50" "$d_p95" "$d_ok" "$d_n")")
done
read -r b_before b_held b_refused b_count < <("$bin" --big-bodies "$studio_port" "$studio_pid" 20 60)
sleep 3
back_rows=()
for spec in "6 register 59 MB tokens (422)" "3 result 60 MB browser results (422)" "3 chunked chunked 100 MiB bodies (413)"; do
  read -r n kind what <<<"$spec"
  read -r r_before r_after r_rest r_statuses < <("$bin" --bodies-back "$studio_port" "$studio_pid" "$n" "$kind")
  back_rows+=("$(printf "%s %s one after another: server RSS %s MiB before, %s MiB after the last, %s MiB 3 s later (goal < before + 100), answered %s" \
    "$n" "$what" "$r_before" "$r_after" "$r_rest" "$r_statuses")")
done

printf "GET /api/v1/health, keep-alive, %s connections, %s wrk threads, %ss each%s\n" \
  "$connections" "$threads" "$duration" "${pin:+, servers under '$pin'}"
printf "%-34s %12s %10s %10s %8s %14s\n" "server" "requests/s" "p50 (ms)" "p99 (ms)" "errors" "req/CPU-s"
row() { printf "%-34s %12.0f %10.3f %10.3f %8s %14s\n" "$@"; }
row "(a) calderix api, access log on" "$a_rps" "$a_p50" "$a_p99" "$a_bad" "$a_cpu"
row "(b) bare beast" "$b_rps" "$b_p50" "$b_p99" "$b_bad" "$b_cpu"
row "(c) bare cpp-httplib" "$c_rps" "$c_p50" "$c_p99" "$c_bad" "$c_cpu"
row "(a) with $slow slow sockets" "$s_rps" "$s_p50" "$s_p99" "$s_bad" "$s_cpu"
row "(a) 10 KB POST, refused (400)" "$p_rps" "$p_p50" "$p_p99" "$p_bad" "$p_cpu"
row "(a) 10 KB Base64 POST, blank keys" "$q_rps" "$q_p50" "$q_p99" "$q_bad" "$q_cpu"
row "(a) /health beside it" "$h_rps" "$h_p50" "$h_p99" "$h_bad" "$h_cpu"
row "(a) 60 KB POST, refused (400)" "$k60_rps" "$k60_p50" "$k60_p99" "$k60_bad" "$k60_cpu"
row "(a) 70 KB POST, refused (400)" "$k70_rps" "$k70_p50" "$k70_p99" "$k70_bad" "$k70_cpu"
row "(a) 300 KB POST, refused (400)" "$k300_rps" "$k300_p50" "$k300_p99" "$k300_bad" "$k300_cpu"
row "(a) 1 MB POST, refused (400)" "$m1_rps" "$m1_p50" "$m1_p99" "$m1_bad" "$m1_cpu"
awk -v a="$a_rps" -v b="$b_rps" -v c="$c_rps" -v ac="$a_cpu" -v bc="$b_cpu" -v cc="$c_cpu" 'BEGIN {
  printf "ratio a/b %.2f (goal >= 0.9), a/c %.2f (goal >= 1.0); per CPU second a/b %.2f, a/c %.2f\n",
    (b > 0 ? a / b : 0), (c > 0 ? a / c : 0), (bc > 0 ? ac / bc : 0), (cc > 0 ? ac / cc : 0) }'
awk -v p="$p_rps" -v h="$h_rps" -v pc="$p_cpu" -v hc="$h_cpu" 'BEGIN {
  printf "10 KB POST / health %.2f (goal >= 0.5); per CPU second %.2f\n", (h > 0 ? p / h : 0), (hc > 0 ? pc / hc : 0) }'
awk -v p="$q_rps" -v h="$h_rps" -v pc="$q_cpu" -v hc="$h_cpu" 'BEGIN {
  printf "10 KB Base64 POST, blank keys / health %.2f (goal >= 0.5); per CPU second %.2f\n", (h > 0 ? p / h : 0), (hc > 0 ? pc / hc : 0) }'
awk -v a="$k60_cpu" -v b="$k70_cpu" -v d="$k300_cpu" -v c="$m1_cpu" 'BEGIN {
  # CPU per byte of each over the 60 KB one: (1 / (req per CPU-s x bytes)) / (same for 60 KB)
  printf "CPU per byte over the 60 KB POST: 70 KB %.2f, 300 KB %.2f, 1 MB %.2f (goal <= 1.5 each)\n",
    (b > 0 ? (a * 61440) / (b * 71680) : 0), (d > 0 ? (a * 61440) / (d * 307200) : 0),
    (c > 0 ? (a * 61440) / (c * 1048576) : 0) }'
printf "Five 30 MB prompts refused for their keys, one after another: %s ns of server CPU a byte (goal <= 5)\n" "$big_ns"
printf "/health on new connections, %s idle sockets cycling, 3 rounds: p50 %s ms, worst p95 %s ms (goal < 50), answered %s of %s (goal: all)\n" \
  "$idle" "$i_p50" "$i_p95" "$i_ok" "$i_n"
printf "/script/config, %s slow downloads asked for: p50 %s ms, p95 %s ms (goal < 50), answered %s of %s\n" \
  "$jobs" "$j_p50" "$j_p95" "$j_ok" "$j_n"
printf "%s\n" "${db_rows[@]}"
printf "%s connections each sending 59 MiB of a declared 60 MiB body: server RSS %s MiB before, %s MiB with them held (goal < before + 256), %s refused at the head\n" \
  "$b_count" "$b_before" "$b_held" "$b_refused"
printf "%s\n" "${back_rows[@]}"

(cd "$work" && $pin "$bin" --stop-timing 50 2>/dev/null)

# Workbook answers (WORKBOOKS=1; the workbooks take minutes to make with openpyxl): the
# server's peak above its start while readers take GET /api/v1/excel/{id} of the 450,001 x 12
# export (openpyxl write-only) and of 270,000 x 10 texts of 90 characters, for this build and,
# with BASE_BUILD_DIR, the build it is compared with, side by side. Goals: 16 stalled readers'
# peak <= 2x one reader's; the 270,000 x 10 workbook answered.
if [ "${WORKBOOKS:-0}" = 1 ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  books="$work/workbooks"
  mkdir -p "$books"
  /usr/bin/python3 - "$books/dense450k.xlsx" <<'PY'
import datetime, sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("Data")
ws.append([f"col{c}" for c in range(12)])
base = datetime.datetime(2024, 1, 1)
for r in range(450000):
    ws.append([f"text {r}-{c}" if c % 4 == 0 else r * c if c % 4 == 1 else r / 7 + c if c % 4 == 2
               else base + datetime.timedelta(hours=r) for c in range(12)])
wb.save(sys.argv[1])
PY
  /usr/bin/python3 "$here/../tests/fixtures/xlsx/large_sheets.py" texts "$books/texts270k.xlsx" 10 270000 90
  readers() {  # bench binary, workbook, mode, readers, hold -> "before peak statuses bytes"
    /usr/bin/python3 "$here/workbook_readers.py" "$@"
  }
  builds=("$bin")
  names=("this build")
  if [ -n "${BASE_BUILD_DIR:-}" ]; then
    builds=("$(cd "$BASE_BUILD_DIR" && pwd)/bench_api_health" "$bin")
    names=("base" "this build")
  fi
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    read -r o_before o_peak o_status _ < <(readers "$b" "$books/dense450k.xlsx" one 1)
    read -r s_before s_peak s_status _ < <(readers "$b" "$books/dense450k.xlsx" stalled 16 10)
    read -r r_before r_peak r_status r_bytes < <(readers "$b" "$books/dense450k.xlsx" slow 16 20 500000)
    read -r t_before t_peak t_status t_bytes < <(readers "$b" "$books/texts270k.xlsx" one 1)
    awk -v n="${names[$i]}" -v ob="$o_before" -v op="$o_peak" -v sb="$s_before" -v sp="$s_peak" -v ss="$s_status" \
        -v rb="$r_before" -v rp="$r_peak" -v rs="$r_status" -v rn="$r_bytes" -v tb="$t_before" -v tp="$t_peak" \
        -v ts="$t_status" -v tn="$t_bytes" 'BEGIN {
      one = op - ob; stalled = sp - sb
      printf "%s: 450,001 x 12 answer, one reader: peak %d MiB (%d MiB above the server at rest)\n", n, op, one
      printf "%s: 16 readers taking 64 KB then nothing for 10 s: peak %d MiB (%d above rest), %.2fx one reader'"'"'s peak (goal <= 2x), %s\n",
        n, sp, stalled, (op > 0 ? sp / op : 0), ss
      printf "%s: 16 readers at 500 KB/s for 20 s: peak %d MiB (%d above rest), %.0f MB taken, %s\n", n, rp, rp - rb, rn / 1e6, rs
      printf "%s: 270,000 x 10 texts of 90 characters: %s, %.0f MB taken, peak %d MiB (%d above rest) (goal: answered)\n",
        n, ts, tn / 1e6, tp, tp - tb }'
  done
fi

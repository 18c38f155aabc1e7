#!/usr/bin/env bash
# scripts/bench-compare over two folders of stand-in bench programs (small bash scripts that
# write the JSON and the goal lines a Google Benchmark program would), one case a row:
#   case | base-program-body | new-program-body | what the output must show (grep -E) | what it must
#   not | settings | the status bench-compare must end with
# Each body is the program's output: "row NAME CPU UNIT [REAL]" lines become iteration runs (CPU,
# and REAL when given (else 1), with the repetition added in parts per two thousand, so samples
# differ), "FAIL" ends the program with status 3, "CRASH" makes it end with status 139 after
# writing its rows, other lines are printed as they are; "\n" in a body separates its lines.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_program() {  # folder body
  mkdir -p "$1"
  {
    echo '#!/usr/bin/env bash'
    echo 'out=; filter=.; for a in "$@"; do case $a in --benchmark_out=*) out=${a#*=};; --benchmark_filter=*) filter=${a#*=};; esac; done'
    echo 'rows=(); while IFS= read -r l; do'
    echo '  [[ $l == FAIL ]] && { echo "bench_fake: cannot start" >&2; exit 3; }'
    echo '  [[ $l == CRASH ]] && { crash=1; continue; }'
    echo '  if [[ $l == "row "* ]]; then read -r _ n c u t <<<"$l"; [[ $n =~ $filter ]] || continue'
    echo '    for r in 0 1; do rows+=("{\"name\":\"$n\",\"run_type\":\"iteration\",\"cpu_time\":$(echo "$c * (1 + $r * 0.0005 + $RANDOM * 0.00000001)" | bc -l),\"real_time\":$(echo "${t:-1} * (1 + $r * 0.0005 + $RANDOM * 0.00000001)" | bc -l),\"time_unit\":\"$u\"}"); done'
    echo '  else printf "%s\n" "$l"; fi'
    echo "done <<'BODY'"
    printf '%b\n' "$2"
    echo 'BODY'
    echo '[ -n "$out" ] && { IFS=,; echo "{\"benchmarks\":[${rows[*]}]}" >"$out"; }'
    echo '[ -n "${crash:-}" ] && exit 139'
    echo 'exit 0'
  } >"$1/bench_fake"
  chmod +x "$1/bench_fake"
}

goal_missed_inf='a / b                                                             inf x   (goal <= 3 x)  GOAL MISSED'
goal_met='a / b                                                            1.00 x   (goal <= 3 x)  goal met'
cases=(
  # A row whose time unit changed between the builds (the same 2 ms) is no slowdown.
  "unit-changed|row BM_Same 2 ms|row BM_Same 2000 us|BM_Same +ms .*not significant|SLOWER||0"
  # A goal line whose figure is infinite (a ratio over a zero) is a missed goal, not a lost row.
  "infinite-goal|$goal_met|$goal_missed_inf|goal: a / b .*new MISSED|^$||0"
  # A planted 2x slowdown is found.
  "slowdown|row BM_Work 1 ms|row BM_Work 2 ms|BM_Work .*significant, SLOWER|^$||0"
  # The same program on both sides is no difference.
  "same|row BM_Work 1 ms|row BM_Work 1 ms|BM_Work .*not significant|SLOWER||0"
  # A new build whose program fails is a failure, not a benchmark the new build left out.
  "new-fails|row BM_Work 1 ms|FAIL|BM_Work .*new failed|only in base||0"
  # A program that measured and then crashed at its exit: its rows compare, and the crash is said.
  "base-crashes-at-exit|row BM_Work 1 ms\\nCRASH|row BM_Work 1 ms|bench_fake: base ended with status 139 in 5 of its runs|new ended||0"
  # A filter that matches no benchmark measured nothing: that is no comparison.
  "filter-matches-nothing|row BM_Work 1 ms|row BM_Work 1 ms|nothing measured|0 differ|BENCH_FILTER=^nope$|1"
  # Names with spaces and regex characters are rows like any other.
  "odd-names|row BM_A(x)[1]+*/8 1 ms|row BM_A(x)[1]+*/8 2 ms|BM_A\\(x\\)\\[1\\]\\+\\*/8 .*SLOWER|^$||0"
  # A row that measures real time is compared by it: work moved into a child process costs the
  # program less CPU and is no speed-up; real time that doubled is a slowdown whatever the CPU.
  "real-time-same|row BM_Run/real_time 4 ms 200|row BM_Run/real_time 1 ms 200|BM_Run/real_time +ms +real .*not significant|faster||0"
  "real-time-slower|row BM_Run/real_time 4 ms 100|row BM_Run/real_time 4 ms 200|BM_Run/real_time .*significant, SLOWER|^$||0"
  "manual-time|row BM_Import/manual_time 4 ms 100|row BM_Import/manual_time 1 ms 100|BM_Import/manual_time .*not significant|faster||0"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name base_body new_body want not_want settings status <<<"$c"
  make_program "$work/$name/base" "$base_body"
  make_program "$work/$name/new" "$new_body"
  table=$(env ROUNDS=5 REPETITIONS=2 $settings "$here/scripts/bench-compare" "$work/$name/base" "$work/$name/new" 2>&1)
  got=$?
  if [ "$got" != "$status" ]; then
    echo "FAIL $name: bench-compare ended with status $got, not $status"; echo "$table"; failed=1; continue
  fi
  if ! grep -Eq -- "$want" <<<"$table"; then
    echo "FAIL $name: no line matches /$want/"; echo "$table"; failed=1
  elif [ "$not_want" != '^$' ] && grep -Eq -- "$not_want" <<<"$table"; then
    echo "FAIL $name: a line matches /$not_want/"; echo "$table"; failed=1
  else
    echo "ok   $name"
  fi
done
# A/A: the same program as base and new, thirty rows whose samples scatter by up to 20 % from run
# to run (a shared machine), no row differs. At 5 % per row uncorrected, one or two of thirty
# came out "significant" by chance.
mkdir -p "$work/aa/base"
cat >"$work/aa/base/bench_fake" <<'FAKE'
#!/usr/bin/env bash
out=; for a in "$@"; do case $a in --benchmark_out=*) out=${a#*=};; esac; done
count=$(dirname "$0")/../count
run=$(( $(cat "$count" 2>/dev/null || echo 0) + 1 )); echo "$run" >"$count"
# Samples of a fixed pseudo-random scatter (the same on every machine), one stream per run.
awk -v run="$run" 'BEGIN { srand(run * 7919); printf "{\"benchmarks\":["
  for (i = 0; i < 30; i++) for (r = 0; r < 2; r++) {
    t = 1 + 0.2 * rand(); printf "%s{\"name\":\"BM_Row/%d\",\"run_type\":\"iteration\",\"cpu_time\":%.6f,\"real_time\":%.6f,\"time_unit\":\"ms\"}", (i || r) ? "," : "", i, t, t }
  printf "]}\n" }' >"$out"
FAKE
chmod +x "$work/aa/base/bench_fake"
table=$(ROUNDS=5 REPETITIONS=2 "$here/scripts/bench-compare" "$work/aa/base" "$work/aa/base" 2>&1)
if grep -Eq 'significant, (SLOWER|faster)' <<<"$table"; then
  echo "FAIL aa-flags-nothing: a row of an A/A run is flagged"; echo "$table"; failed=1
elif ! grep -q '^30 rows: 0 differ' <<<"$table"; then
  echo "FAIL aa-flags-nothing: no summary of 30 rows, 0 differing"; echo "$table"; failed=1
else
  echo "ok   aa-flags-nothing"
fi

# The load read before and after each run: one that more than doubled warns under the table;
# a steady one does not.
for c in "rising|1.0 2.0 4.0 8.0|WARNING: the load average moved from 1.0 to" "steady|3.0 3.5 3.2 3.4|^$"; do
  IFS='|' read -r name loads want <<<"$c"
  make_program "$work/load-$name/base" "row BM_Work 1 ms"
  printf '%s\n' $loads >"$work/load-$name/loads"
  # Each run takes the next figure of the list as the 1-minute load.
  cat >"$work/load-$name/base/bench_fake.wrap" <<WRAP
#!/usr/bin/env bash
l=\$(head -n 1 "$work/load-$name/loads"); [ \$(wc -l <"$work/load-$name/loads") -gt 1 ] && sed -i 1d "$work/load-$name/loads"
echo "\$l 0 0 1/1 1" >"$work/load-$name/loadavg"
exec "\$(dirname "\$0")/measured_fake" "\$@"
WRAP
  mv "$work/load-$name/base/bench_fake" "$work/load-$name/base/measured_fake"
  mv "$work/load-$name/base/bench_fake.wrap" "$work/load-$name/base/bench_fake"
  chmod +x "$work/load-$name/base/bench_fake"
  echo "${loads%% *} 0 0 1/1 1" >"$work/load-$name/loadavg"
  table=$(ROUNDS=2 REPETITIONS=2 LOADAVG="$work/load-$name/loadavg" "$here/scripts/bench-compare" "$work/load-$name/base" "$work/load-$name/base" 2>&1)
  if [ "$want" = '^$' ]; then
    grep -q WARNING <<<"$table" && { echo "FAIL load-$name: a warning"; echo "$table"; failed=1; continue; }
  elif ! grep -q -- "$want" <<<"$table"; then
    echo "FAIL load-$name: no line matches /$want/"; echo "$table"; failed=1; continue
  fi
  echo "ok   load-$name"
done
exit $failed

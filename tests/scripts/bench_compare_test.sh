#!/usr/bin/env bash
# scripts/bench-compare over two folders of stand-in bench programs (small bash scripts that
# write the JSON and the goal lines a Google Benchmark program would), one case a row:
#   case | base-program-body | new-program-body | what the output must show (grep -E) | what it must
#   not | settings | the status bench-compare must end with
# Each body is the program's output: "row NAME CPU UNIT" lines become iteration runs (CPU with
# the repetition added in parts per two thousand, so samples differ), "FAIL" ends the program with status
# 3, other lines are printed as they are.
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
    echo '  if [[ $l == "row "* ]]; then read -r _ n c u <<<"$l"; [[ $n =~ $filter ]] || continue'
    echo '    for r in 0 1; do rows+=("{\"name\":\"$n\",\"run_type\":\"iteration\",\"cpu_time\":$(echo "$c * (1 + $r * 0.0005 + $RANDOM * 0.00000001)" | bc -l),\"real_time\":1,\"time_unit\":\"$u\"}"); done'
    echo '  else printf "%s\n" "$l"; fi'
    echo "done <<'BODY'"
    printf '%s\n' "$2"
    echo 'BODY'
    echo '[ -n "$out" ] && { IFS=,; echo "{\"benchmarks\":[${rows[*]}]}" >"$out"; }'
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
  # A filter that matches no benchmark measured nothing: that is no comparison.
  "filter-matches-nothing|row BM_Work 1 ms|row BM_Work 1 ms|nothing measured|0 differ|BENCH_FILTER=^nope$|1"
  # Names with spaces and regex characters are rows like any other.
  "odd-names|row BM_A(x)[1]+*/8 1 ms|row BM_A(x)[1]+*/8 2 ms|BM_A\\(x\\)\\[1\\]\\+\\*/8 .*SLOWER|^$||0"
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
exit $failed

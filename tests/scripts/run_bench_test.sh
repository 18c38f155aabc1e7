#!/usr/bin/env bash
# scripts/run-bench over a stand-in build folder: a program that crashes, one that fails, a
# bench script that fails and programs that pass. Every one of them runs, the failed ones are
# named at the end with their status, and the run ends with status 1; with all passing, 0.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the script in a tree of its own, so the bench scripts it finds are the stand-ins.
mkdir -p "$work/tree/scripts" "$work/tree/bench" "$work/build/bench_autogen_folder"
cp "$here/scripts/run-bench" "$work/tree/scripts/"
program() {  # name body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/build/$1"
  chmod +x "$work/build/$1"
}
program bench_a_first 'echo "a ran $*"'
program bench_b_crashes 'echo "b ran"; kill -SEGV $$'
program bench_c_fails 'echo "c ran"; exit 3'
program bench_d_last 'echo "d ran"'
printf 'echo "script ran in $BUILD_DIR"; exit 4\n' >"$work/tree/bench/late.sh"

failed=0
check() {  # what output pattern
  if grep -Eq -- "$3" <<<"$2"; then echo "ok   $1"; else echo "FAIL $1: no line matches /$3/"; failed=1; fi
}

out=$("$work/tree/scripts/run-bench" "$work/build" 2>&1)
status=$?
[ "$status" = 1 ] && echo "ok   a failure ends with status 1" || { echo "FAIL status $status, not 1"; failed=1; }
check "the first program runs with the bench flags" "$out" '^a ran --benchmark_min_time='
check "a program after a crash runs" "$out" '^c ran$'
check "the last program runs" "$out" '^d ran$'
check "the bench scripts run after a failed program" "$out" "^script ran in $work/build\$"
check "the failed ones are listed at the end" "$(tail -n 1 <<<"$out")" \
  '3 failed: bench_b_crashes \(status 139\) bench_c_fails \(status 3\) late.sh \(status 4\)'

rm "$work/build/bench_b_crashes" "$work/build/bench_c_fails" "$work/tree/bench/late.sh"
out=$("$work/tree/scripts/run-bench" "$work/build" 2>&1)
status=$?
[ "$status" = 0 ] && echo "ok   all passing ends with status 0" || { echo "FAIL status $status, not 0"; echo "$out"; failed=1; }
check "all passing says so" "$(tail -n 1 <<<"$out")" 'every program ended with status 0'
[ "$failed" = 0 ] || echo "$out"
exit $failed

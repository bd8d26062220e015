#!/bin/sh
# Runs one benchmark program at its smoke size (scripts/release-smoke.sh
# starts several of these side by side): its output goes to
# <program>.smoke.log, its wall time to <program>.smoke.seconds, and a
# failure leaves <program>.smoke.failed for the caller to show. Prints one
# line when the program ends. Always exits 0: the verdict is in the files.
# Needs KESTO_SMOKE_TIMEOUT (seconds a program may take).
program=$1
name=$(basename "$program")
log="$program.smoke.log"
rm -f "$program.smoke.failed"
# Drivers of their own take a number of runs; Google Benchmark programs
# (they call the library's Initialize, whose flags live in the shared
# library, not in the program) run each case for one short round.
if grep -q benchmark10Initialize "$program"; then
  set -- --benchmark_min_time=0.001
else
  set -- 1
fi
start=$(date +%s)
status=0
# A program that hangs is stopped, then killed if it ignores that.
timeout -k 10 "$KESTO_SMOKE_TIMEOUT" "$program" "$@" </dev/null >"$log" 2>&1 || status=$?
seconds=$(( $(date +%s) - start ))
echo "$seconds" >"$program.smoke.seconds"
# Google Benchmark exits 0 when a case gives up (SkipWithError); its line
# says ERROR OCCURRED and why. That is a broken harness too, unless the
# reason starts with "skipped: " (a peer the smoke run does not start).
gave_up=$(grep -o "ERROR OCCURRED: '.*" "$log" | grep -v "^ERROR OCCURRED: 'skipped: " | head -n 1 | cut -c1-120)
skipped=$(grep -m1 -o "ERROR OCCURRED: 'skipped: [^']*" "$log" | cut -c18-120)
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  verdict="TIMED OUT after $seconds s"
elif [ "$status" -ne 0 ]; then
  verdict="FAILED (exit $status) after $seconds s"
elif [ -n "$gave_up" ]; then
  verdict="FAILED after $seconds s: a case gave up: ${gave_up#ERROR OCCURRED: }"
else
  printf '  %-44s ran in %4d s%s\n' "$name" "$seconds" "${skipped:+, $skipped}"
  exit 0
fi
echo "$verdict" >"$program.smoke.failed"
printf '  %-44s %s\n' "$name" "$verdict"
exit 0

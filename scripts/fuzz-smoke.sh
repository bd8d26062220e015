#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer) in their own
# build folder and runs each one for a short, fixed time over a copy of its
# seed corpus. Fails when a target finds a crash, a leak or a timeout.
set -eu
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."
BUILD=${KESTO_FUZZ_BUILD_DIR:-build/fuzz}
SECONDS_PER_TARGET=${KESTO_FUZZ_SECONDS:-10}
TARGETS="fuzz_read_v1_frame fuzz_read_v2_frames fuzz_parse_single_delimited fuzz_parse_v1 fuzz_websocket_frames fuzz_snmp_answer fuzz_smb_responses fuzz_scan_range_request fuzz_syslog_priority fuzz_proc_readers fuzz_telnet_input fuzz_ftp_command_line fuzz_flow_datagrams fuzz_http_body fuzz_content_type fuzz_icmp_header fuzz_snmp_walk fuzz_snmp_message fuzz_sflow_decoder fuzz_http_response_head fuzz_release_zip fuzz_release_signature fuzz_shell_command fuzz_ftp_arguments fuzz_websocket_redirects fuzz_ssh_known_hosts fuzz_snmp_row_walker"

# Each target runs on one core for its fixed time, so KESTO_JOBS of them run
# side by side: the stage's wall time shrinks, each target's share does not.
# A failing target leaves "$WORK/<target>.failed"; the summary follows in
# target order once all have finished.
run_one() {
  target=$1
  mkdir -p "$WORK/$target"
  cp fuzz/corpus/"$target"/* "$WORK/$target"/ 2>/dev/null || true
  "$BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$WORK/$target-" "$WORK/$target" >"$WORK/$target.log" 2>&1 \
    || touch "$WORK/$target.failed"
}
# "--one <target>": the script calling itself for one target, with BUILD,
# SECONDS_PER_TARGET and WORK from its caller.
if [ "${1:-}" = "--one" ]; then
  run_one "$2"
  exit 0
fi

export KESTO_JOBS="${KESTO_JOBS:-$(nproc)}"
. scripts/build-steps.sh
KESTO_BUILD_TARGETS="$TARGETS"
# shellcheck disable=SC2086
configure_and_build "$BUILD" $KESTO_CLANG \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_FUZZ=ON -DKESTO_TESTS=OFF

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export BUILD SECONDS_PER_TARGET WORK

# shellcheck disable=SC2086
printf '%s\n' $TARGETS | xargs -P "$KESTO_JOBS" -I{} sh "$SELF" --one {}

failed=0
for target in $TARGETS; do
  if [ -e "$WORK/$target.failed" ]; then
    tail -n 60 "$WORK/$target.log"
    mkdir -p "$BUILD/artifacts"
    cp "$WORK/$target"-* "$BUILD/artifacts/" 2>/dev/null || true
    echo "$target failed; crash inputs kept in $BUILD/artifacts" >&2
    failed=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$target.log")
  echo "  $target: ${runs:-?} inputs in ${SECONDS_PER_TARGET} s"
done
exit "$failed"

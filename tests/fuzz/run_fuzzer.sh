#!/usr/bin/env bash
# Runs one libFuzzer program for TEVRIN_FUZZ_SECONDS (default 30) on a scratch copy
# of its seed corpus, so the checked-in seeds never grow; prints the fuzzer's
# last lines when it finds a fault. A sanitizer report fails the run even when
# the program went on and ended well (a check built to recover only prints).
#   run_fuzzer.sh PROGRAM CORPUS_DIR
set -euo pipefail
program=$1 corpus=$2
source "$(dirname "$0")/../../scripts/settings.sh"
require_count TEVRIN_FUZZ_SECONDS "a whole number of seconds"
seconds=${TEVRIN_FUZZ_SECONDS:-30}
work=$(mktemp -d)
log="$work.log"
trap 'rm -rf "$work" "$log"' EXIT
[[ -d "$corpus" ]] && cp -r "$corpus"/. "$work"/
status=0
"$program" -max_total_time="$seconds" -print_final_stats=0 "$work" 2>"$log" || status=$?
reports=$(grep -E -m 5 'runtime error:|ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$log" || true)
if [[ $status -ne 0 || -n "$reports" ]]; then
    tail -50 "$log"
    [[ $status -ne 0 ]] || echo "$(basename "$program"): sanitizer reports though it ended with 0:
$reports"
    exit 1
fi
echo "$(basename "$program"): no fault in ${seconds}s"

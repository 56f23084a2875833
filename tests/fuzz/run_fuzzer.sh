#!/usr/bin/env bash
# Runs one libFuzzer program for TEVRIN_FUZZ_SECONDS (default 30) on a scratch copy
# of its seed corpus, so the checked-in seeds never grow; prints the fuzzer's
# last lines when it finds a fault.
#   run_fuzzer.sh PROGRAM CORPUS_DIR
set -euo pipefail
program=$1 corpus=$2
seconds=${TEVRIN_FUZZ_SECONDS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -d "$corpus" ]] && cp -r "$corpus"/. "$work"/
if ! "$program" -max_total_time="$seconds" -print_final_stats=0 "$work" 2>"$work.log"; then
    tail -50 "$work.log"
    rm -f "$work.log"
    exit 1
fi
rm -f "$work.log"
echo "$(basename "$program"): no fault in ${seconds}s"

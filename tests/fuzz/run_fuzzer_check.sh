#!/usr/bin/env bash
# run_fuzzer.sh against stand-ins for a fuzz program: one that reports undefined
# behaviour yet ends with 0 (as a check built to recover does) must fail the run,
# one that crashes must fail it, a clean one must pass it.
#   run_fuzzer_check.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stand_in() {  # NAME EXIT_CODE MESSAGE
    printf '#!/bin/sh\necho "%s" >&2\nexit %s\n' "$3" "$2" >"$scratch/$1"
    chmod +x "$scratch/$1"
}
stand_in recovered 0 "member_path.cpp:130:9: runtime error: null pointer passed as argument 2, which is declared to never be null"
stand_in leaked 0 "==12==ERROR: LeakSanitizer: detected memory leaks"
stand_in crashed 1 "==12== ERROR: libFuzzer: deadly signal"
stand_in clean 0 "Done 1000 runs in 1 second(s)"

for program in recovered leaked crashed; do
    if TEVRIN_FUZZ_SECONDS=1 "$here/run_fuzzer.sh" "$scratch/$program" "$scratch/none" >"$scratch/out" 2>&1; then
        fail "the run of '$program' passed: $(cat "$scratch/out")"
    fi
done
TEVRIN_FUZZ_SECONDS=1 "$here/run_fuzzer.sh" "$scratch/clean" "$scratch/none" >"$scratch/out" 2>&1 ||
    fail "the clean run failed: $(cat "$scratch/out")"
echo "run_fuzzer.sh fails on every sanitizer report"

#!/usr/bin/env bash
# The scripts refuse a malformed TEVRIN_JOBS or TEVRIN_FUZZ_SECONDS with one line
# naming it and exit 2, before they install, build or run anything: the tools
# they would call are stand-ins here that only note that they were called.
#   settings_check.sh ROOT
set -euo pipefail
root=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg-query apt-get sudo cmake ctest nproc fuzz_program; do
    printf '#!/bin/sh\necho %s >>"%s/called"\nexit 1\n' "$tool" "$scratch" >"$scratch/$tool"
    chmod +x "$scratch/$tool"
done

# NAME VALUE COMMAND...
expect_refused() {
    local name=$1 value=$2
    shift 2
    rm -f "$scratch/called"
    local status=0
    env PATH="$scratch:$PATH" "$name=$value" "$@" >"$scratch/out" 2>&1 || status=$?
    local said
    said=$(cat "$scratch/out")
    ((status == 2)) || fail "$* with $name=\"$value\" ended with $status: $said"
    [[ "$said" == *"$name"* && "$(wc -l <"$scratch/out")" -eq 1 ]] ||
        fail "$* with $name=\"$value\" said: $said"
    [[ ! -e "$scratch/called" ]] ||
        fail "$* with $name=\"$value\" went on to call $(tr '\n' ' ' <"$scratch/called")"
}

for value in "" abc 0 00 -1 1.5 " 4" 4x; do
    expect_refused TEVRIN_JOBS "$value" "$root/scripts/run"
    expect_refused TEVRIN_JOBS "$value" "$root/scripts/test"
    expect_refused TEVRIN_FUZZ_SECONDS "$value" "$root/scripts/test"
    expect_refused TEVRIN_FUZZ_SECONDS "$value" "$root/tests/fuzz/run_fuzzer.sh" \
        "$scratch/fuzz_program" "$scratch/none"
done
echo "the scripts refuse malformed settings before doing anything"

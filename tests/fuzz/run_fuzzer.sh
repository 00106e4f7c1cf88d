#!/usr/bin/env bash
# Runs one libFuzzer harness for a bounded time from its seed corpus.
#   run_fuzzer.sh <harness> <seed-dir> <work-dir> <seconds> [libFuzzer options...]
# FUZZ_SECONDS, when set, overrides <seconds> (./dev fuzz).
# New inputs go to <work-dir> (libFuzzer writes into the first folder it is given); a
# finding is saved there as crash-*/oom-*/timeout-* and fails the run.
set -euo pipefail
harness=$1 seeds=$2 work=$3 seconds=${FUZZ_SECONDS:-$4}
shift 4
mkdir -p "$work"
work=$(realpath "$work") seeds=$(realpath "$seeds")
options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" -rss_limit_mb=3072 -timeout=25)
# The shared sanitizer runtime (one for the harness and the modules it loads) comes after
# libc in the loader's list; it works there, but its start-up check would refuse it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}:verify_asan_link_order=0
exec "$harness" "${options[@]}" "$@" "$work" "$seeds"

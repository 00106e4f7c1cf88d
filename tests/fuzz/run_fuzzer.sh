#!/usr/bin/env bash
# Runs one libFuzzer harness for a bounded time from its seed corpus.
#   run_fuzzer.sh <harness> <seed-dir> <work-dir> <seconds> [libFuzzer options...]
# FUZZ_SECONDS, when set, overrides <seconds> (./dev fuzz).
# New inputs go to <work-dir>; a finding is saved there as crash-*/oom-*/timeout-*
# and fails the run. CE_EXEC_PREFIX is put in front of the harness (qemu-i386 on a
# host that cannot run 32-bit programs).
#
# Under qemu-i386 a signal handler that returns leaves its thread on the thread-local
# storage of the newest thread (the emulator shares one descriptor table among all
# threads and reloads %gs from it at the handler's return): the thread then runs with
# another thread's identity, and locks abort with "Resource deadlock avoided" or hang.
# libFuzzer's per-input time-out is such a handler (SIGALRM), so it is off there
# (-timeout=0); the run's own deadline is the time bound.
set -euo pipefail
harness=$1 seeds=$2 work=$3 seconds=${FUZZ_SECONDS:-$4}
shift 4
mkdir -p "$work"
work=$(realpath "$work") seeds=$(realpath "$seeds")
options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" -rss_limit_mb=3072)
if [ -n "${CE_EXEC_PREFIX:-}" ]; then
  options+=(-timeout=0)
else
  options+=(-timeout=25)
fi
# The seeds are named one by one: libFuzzer's own folder listing fails on some file
# systems for a 32-bit program (readdir without 64-bit inode numbers) and reads nothing.
list=$work.seeds
find "$seeds" "$work" -maxdepth 1 -type f ! -name 'crash-*' ! -name 'oom-*' ! -name 'timeout-*' \
  ! -name 'leak-*' | paste -sd, > "$list"
[ -s "$list" ] && options+=(-seed_inputs=@"$list")
# The shared runtime comes after libc in the list the emulator loads; it still works.
# A small quarantine: a 32-bit process under qemu runs out of address space with the
# default one over a few ten thousand inputs (the emulator then hands out address 0).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}:verify_asan_link_order=0:quarantine_size_mb=16
# shellcheck disable=SC2086
exec ${CE_EXEC_PREFIX:-} "$harness" "${options[@]}" "$@" "$work"

#!/usr/bin/env bash
# run-fuzz.sh TARGET CORPUS WORK: fuzzes for $PELKO_FUZZ_SECONDS seconds
# (default 60) over a copy of the seed corpus CORPUS in WORK, which it empties
# first; the source tree is never written. Exits non-zero on any finding (a
# crash, a failed check, a leak, a timeout or running out of memory) and then
# shows the fuzzer's report. Prints libFuzzer's final statistics either way;
# WORK/summary.txt keeps them.
set -euo pipefail
target=$1 corpus=$2 work=$3
seconds=${PELKO_FUZZ_SECONDS:-60}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
cp "$corpus"/* "$work/corpus/"

# The target's report files go to a memory file system when there is one.
scratch="$work/tmp"
if [[ -d /dev/shm && -w /dev/shm ]] && shm=$(mktemp -d /dev/shm/pelko-fuzz-XXXXXX); then
  scratch=$shm
  trap 'rm -rf "$shm"' EXIT
fi

status=0
# -close_fd_mask=1 drops the console line of the size operation.
TMPDIR="$scratch" "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -close_fd_mask=1 -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/fuzz.log" || status=$?

grep -E '^(Done |stat::)' "$work/fuzz.log" >"$work/summary.txt" || true
echo "fuzzing budget ${seconds}s; corpus now $(find "$work/corpus" -type f | wc -l) inputs"
cat "$work/summary.txt"
if ((status != 0)) || compgen -G "$work/artifacts/*" >/dev/null; then
  echo "fuzzing found a fault (exit $status); inputs in $work/artifacts:" >&2
  ls "$work/artifacts" >&2 || true
  grep -vE '^#[0-9]+' "$work/fuzz.log" | tail -n 120 >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while, all at once.
#   fuzz/run.sh BUILD_DIR SECONDS
# Each target starts from its committed seeds (fuzz/corpus/<target>, only read) plus what
# earlier runs found (fuzz/artifacts/<target>/corpus); crashes land in fuzz/artifacts/<target>/.
# Exits non-zero when any target crashed or broke one of its properties.
set -uo pipefail

build_dir=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")" && pwd)

targets=()
for source in "$here"/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

declare -A pids
for t in "${targets[@]}"; do
  bin="$build_dir/fuzz/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    exit 1
  fi
  out="$here/artifacts/$t"
  mkdir -p "$out/corpus"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/")
  [ -f "$here/$t.dict" ] && args+=(-dict="$here/$t.dict")
  "$bin" "${args[@]}" "$out/corpus" "$here/corpus/$t" >"$out/run.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$here/artifacts/$t/run.log")
  echo "fuzz: $t: ${runs:-?} executions, $status (log: fuzz/artifacts/$t/run.log)"
done
exit $failed

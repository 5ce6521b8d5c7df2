#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan, and runs each one for the
# given number of seconds (default 60) on a copy of its seed corpus in fuzz/out/<name>/.
# Fails when any target crashes, leaks, runs out of memory or hangs; the input that did it is
# left in fuzz/out/<name>/ and the run's log in fuzz/out/<name>.log.
#   scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh --fuzz
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRELVO_WERROR=ON -DTRELVO_FUZZ=ON -DTRELVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target trelvo_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The targets are independent and single-threaded: they run side by side, one core each.
mkdir -p fuzz/out
declare -A pids
for name in "${targets[@]}"; do
  out="fuzz/out/$name"
  rm -rf "$out" "$out.log"
  mkdir -p "$out/corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$out/corpus/"; fi
  args=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -detect_leaks=1
        -print_final_stats=1 -artifact_prefix="$out/")
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  "$build/fuzz/${name}_fuzz" "${args[@]}" "$out/corpus" >"$out.log" 2>&1 &
  pids[$name]=$!
done

failed=0
printf '%-16s %12s  %s\n' target executions result
for name in "${targets[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  out="fuzz/out/$name"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out.log" | tail -n 1)
  artifacts=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
              -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    failed=1
    printf '%-16s %12s  FAILED (exit %s) %s\n' "$name" "${runs:-?}" "$status" "$artifacts"
    grep -E 'ERROR|fuzz check failed|SUMMARY|terminate|what\(\)' "$out.log" | head -n 20 >&2 || true
  else
    printf '%-16s %12s  ok\n' "$name" "${runs:-?}"
  fi
done
exit "$failed"

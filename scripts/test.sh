#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test inside a
# private desktop. Set TRELVO_SANITIZE=address or thread for a sanitizer build of the unit tests
# (with thread, also of the end-to-end tests labelled e2e-thread).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
sanitize="${TRELVO_SANITIZE:-}"
build="build${sanitize:+-$sanitize}"
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_WERROR=ON \
  -DTRELVO_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$jobs"

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 300)
if [ -n "$sanitize" ]; then
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  # GLib's own slice allocator hides its allocations from the sanitizers.
  export G_SLICE=always-malloc
  # Under ThreadSanitizer also the end-to-end tests whose races are in the program's own code.
  if [ "$sanitize" = thread ]; then ctest_args+=(-L '^(unit|e2e-thread)$'); else ctest_args+=(-L unit); fi
fi
bash scripts/with-desktop.sh ctest "${ctest_args[@]}"

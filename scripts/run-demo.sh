#!/usr/bin/env bash
# Builds the program and runs it against the project's local fake service with a throwaway
# profile (its own HOME and XDG directories).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target trelvo-desktop trelvo-fake-service
exec bash scripts/demo.sh build

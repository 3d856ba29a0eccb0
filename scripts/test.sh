#!/usr/bin/env bash
# Installs what is missing, builds Korvella and runs every test.
#   scripts/test.sh                 normal build in build/
#   BUILD_DIR=d CMAKE_ARGS="..." scripts/test.sh   another tree, e.g. sanitizers
#   CTEST_PARALLEL=n scripts/test.sh                how many tests at once (three per core)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
# A build directory set up earlier keeps its own generator (cmake refuses to switch it).
generator=(-G Ninja)
[ -f "$build_dir/CMakeCache.txt" ] && generator=()
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" "${generator[@]}" -DKORVELLA_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$(nproc)"
# Most tests wait on the robot's real-time cycle rather than compute (a whole
# run keeps about one core busy), so three per core run side by side.
ctest --test-dir "$build_dir" --output-on-failure --parallel "${CTEST_PARALLEL:-$(( $(nproc) * 3 ))}" --timeout 300 ${CTEST_ARGS:-}

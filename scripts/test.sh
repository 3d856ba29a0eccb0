#!/usr/bin/env bash
# Installs what is missing, builds Korvella and runs every test.
#   scripts/test.sh                 normal build in build/ (the one scripts/run-sample.sh uses)
#   BUILD_DIR=d CMAKE_ARGS="..." scripts/test.sh   another tree, e.g. sanitizers
#   CTEST_PARALLEL=n scripts/test.sh                how many tests at once (three per core)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
# The settings scripts/run-sample.sh uses too: what it built is not built again.
source scripts/configure.sh
korvella_configure "$build_dir"
cmake --build "$build_dir" --parallel "$(nproc)"
# Most tests wait on the robot's real-time cycle rather than compute (a whole
# run keeps about one core busy), so three per core run side by side.
ctest --test-dir "$build_dir" --output-on-failure --parallel "${CTEST_PARALLEL:-$(( $(nproc) * 3 ))}" --timeout 300 ${CTEST_ARGS:-}

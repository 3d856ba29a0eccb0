# Sourced by scripts/test.sh and scripts/run-sample.sh: the one configuration of a build
# directory that both use, so that either one builds only what the other has not built yet
# (a change of a setting would rebuild everything).
#   korvella_configure <build dir>    CMAKE_ARGS="..." adds settings (a build type, sanitizers)

korvella_configure() {
  local build_dir=$1
  # A build directory set up earlier keeps its own generator (cmake refuses to switch it).
  local generator=(-G Ninja)
  [ -f "$build_dir/CMakeCache.txt" ] && generator=()
  # shellcheck disable=SC2086
  cmake -S . -B "$build_dir" "${generator[@]}" -DKORVELLA_WERROR=ON ${CMAKE_ARGS:-}
}

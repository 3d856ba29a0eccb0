#!/usr/bin/env bash
# Runs Korvella with a sample (the six-axis one unless SAMPLE names another) on
# the simulated CAN bus.
#   scripts/run-sample.sh                        Ctrl-C stops Korvella and the bus.
#   SAMPLE=samples/scara scripts/run-sample.sh   (a fresh RUN_DIR per sample)
#   SAMPLE=samples/six-axis-canopen scripts/run-sample.sh   (the six-axis arm on CANopen drives)
# Installs what is missing, builds in build/, copies the sample to build/run/
# unless that directory exists (so changed settings and counters survive a
# restart), starts korvella-cansim with the sample's robot file (its joint
# modules or CANopen drives at the project's home position) and runs Korvella in the run
# directory. Beside it, once that controller listens on its port (never when
# another program holds the port), korvella-demo connects on port 3920, enables and
# references the arm, starts the sample program, prints the status for a while
# and disconnects; Korvella keeps running.
# Overrides: BUILD_DIR, CMAKE_ARGS (as for scripts/test.sh), RUN_DIR, SAMPLE, ROBOT_FILE and PROJECT_FILE (relative
# to the run directory; by default the ones VQTFrontend.xml and the project name), DIO_IDS (bus ids of the digital I/O modules,
# blank-separated), FRAME_LOG (file for the bus's frame log, one line per CAN
# frame; off when unset), DEMO=0 (no demonstration client), DEMO_SECONDS (how
# long the demonstration prints the status, default 30), DEMO_WAIT_SECONDS (how
# long the demonstration waits for the controller to get its port, default 120).
set -euo pipefail
start_dir=$(pwd)
cd "$(dirname "$0")/.."
source_dir=$(pwd)

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
mkdir -p "$build_dir"
# The settings scripts/test.sh uses too: one build serves both.
source scripts/configure.sh
# Runs side by side on one build directory (the sample tests do that) take turns: cmake and ninja
# each rewrite the directory's own files, and two at once break them.
(
  flock 9
  korvella_configure "$build_dir"
  cmake --build "$build_dir" --parallel "$(nproc)" --target Korvella korvella-cansim korvella-demo
) 9>"$build_dir/.run-sample.lock"
build_dir=$(cd "$build_dir" && pwd)

sample=${SAMPLE:-samples/six-axis}
# Each other sample gets a run directory of its own, so build/run keeps the six-axis one.
default_run=$build_dir/run
[ -n "${SAMPLE:-}" ] && [ "$sample" != samples/six-axis ] && default_run=$build_dir/run-$(basename "$sample")
run_dir=${RUN_DIR:-$default_run}
if [ ! -d "$run_dir" ]; then
  mkdir -p "$(dirname "$run_dir")"
  cp -r "$source_dir/$sample" "$run_dir"
  echo "run-sample: copied $sample to $run_dir"
fi
run_dir=$(cd "$run_dir" && pwd)

# The value of attribute $2 of the first element $1 in file $3 (empty when absent).
xml_attribute() {
  sed -n "s/.*<$1[[:space:]][^>]*$2=\"\([^\"]*\)\".*/\1/p" "$3" 2>/dev/null | head -n 1
}
# The bus's modules come from the files the controller itself reads: the project that
# VQTFrontend.xml names and the robot file of that project's Robot Type.
project_file=${PROJECT_FILE:-$(xml_attribute StartUp Project "$run_dir/VQTFrontend.xml")}
project_file=${project_file:-Data/Projects/SixAxis/SixAxis.prj}
robot_type=$(xml_attribute Robot Type "$run_dir/$project_file")
robot_file=${ROBOT_FILE:-${robot_type:+Data/Robots/$robot_type/${robot_type##*/}.xml}}
robot_file=${robot_file:-Data/Robots/KorvellaSix/KorvellaSix.xml}
sim_args=(--robot "$run_dir/$robot_file")
for id in ${DIO_IDS:-112}; do sim_args+=(--dio "$id"); done
[ -f "$run_dir/$project_file" ] && sim_args+=(--project "$run_dir/$project_file")
if [ -n "${FRAME_LOG:-}" ]; then
  case "$FRAME_LOG" in
    /*) frame_log=$FRAME_LOG ;;
    *) frame_log=$start_dir/$FRAME_LOG ;;
  esac
  sim_args+=(--log "$frame_log")
  echo "run-sample: CAN frame log in $frame_log"
fi

# A socket path stays short wherever the run directory is.
socket=$(mktemp -u "${TMPDIR:-/tmp}/korvella-can.XXXXXX")
sim_pid=""
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then wait "$sim_pid" 2>/dev/null || true; fi
  rm -f "$socket" "${korvella_pid_file:-}"
}
trap cleanup EXIT
# Ctrl-C reaches Korvella itself; the script only waits for it and then cleans up.
trap ':' INT TERM

# The bus reads fault commands from its standard input; the console belongs to Korvella.
# Its own session keeps Ctrl-C away from it, so the bus outlives Korvella's
# orderly disconnect and is stopped by the cleanup above.
setsid "$build_dir/tools/korvella-cansim" --socket "$socket" "${sim_args[@]}" </dev/null &
sim_pid=$!
for _ in $(seq 50); do
  [ -S "$socket" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run-sample: korvella-cansim did not start" >&2; exit 1; }
  sleep 0.1
done

# The inodes of the sockets listening on TCP port $1 (read from the kernel's
# table, so that looking connects to nobody).
listeners() {
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# True when process $1 itself holds a listening TCP socket on port $2.
holds_port() {
  local pid=$1 inode
  for inode in $(listeners "$2"); do
    if [ -n "$(find "/proc/$pid/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null)" ]; then
      return 0
    fi
  done
  return 1
}

# The demonstration drives the arm, so it starts only once this script's own
# controller listens on the port: with the port taken by another program (a
# second run with the same port, say) it would reset, enable and start the
# program on whatever holds it.
demo_port=${KORVELLA_HXP_PORT:-3920}
korvella_pid_file=$(mktemp "${TMPDIR:-/tmp}/korvella-pid.XXXXXX")
if [ "${DEMO:-1}" != 0 ]; then
  if [ "$demo_port" = 0 ]; then
    echo "run-sample: no demonstration client: KORVELLA_HXP_PORT=0 gives the controller a port the client cannot know" >&2
  else
    if [ -n "$(listeners "$demo_port")" ]; then
      echo "run-sample: port $demo_port is already taken by another program; the demonstration client waits" \
           "until this controller has the port (set KORVELLA_HXP_PORT to use another)" >&2
    fi
    (
      wait_until=$((SECONDS + ${DEMO_WAIT_SECONDS:-120}))
      while [ ! -s "$korvella_pid_file" ] && [ "$SECONDS" -lt "$wait_until" ]; do sleep 0.2; done
      korvella_pid=$(cat "$korvella_pid_file" 2>/dev/null || true)
      while [ -n "$korvella_pid" ] && [ "$SECONDS" -lt "$wait_until" ] && kill -0 "$korvella_pid" 2>/dev/null; do
        if holds_port "$korvella_pid" "$demo_port"; then
          exec "$build_dir/tools/korvella-demo" --port "$demo_port" --seconds "${DEMO_SECONDS:-30}" </dev/null
        fi
        sleep 0.2
      done
      echo "run-sample: no demonstration client: this controller did not get port $demo_port" >&2
    ) &
    demo_pid=$!
  fi
fi

cd "$run_dir"
status=0
# The controller stays in the foreground (its console, Ctrl-C); the demonstration learns its pid.
KORVELLA_CAN_SIM="$socket" bash -c 'echo $$ >"$0" && exec "$1"' "$korvella_pid_file" "$build_dir/src/Korvella" ||
  status=$?
exit "$status"

#!/usr/bin/env bash
# tools/plot-joint-speeds.py on a frame log of known speeds: joint 1 at 100 mm/s from
# 0.1 s on, joint 2 standing, a CANopen-less robot file of two modules. The plot is a
# PNG and its summary names the peak; a log without set-points of the robot's joints
# is refused with a reason.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/robot.xml" <<'XML'
<Robot>
    <BusConfiguration Protocol="VQTCANV3" CycleTimeMS="10">
        <Joints NrOfJoints="2"/>
        <Joint0 ID="16" GearScale="100" GearZero="50"/>
        <Joint1 ID="32" GearScale="-190" GearZero="0"/>
    </BusConfiguration>
    <JointVelocities A1="120" A2="90"/>
</Robot>
XML

# Set-points every 10 ms: joint 1 moves 1 mm per cycle after ten standing cycles.
: >"$work/frames.log"
for i in $(seq 0 60); do
  t=$(printf '100.%06d' $((i * 10000)))
  position=$(( i < 10 ? 0 : i - 10 ))
  raw=$(( position * 100 + 50 ))
  printf '%s 010#1480%08X1E00\n' "$t" "$raw" >>"$work/frames.log"
  printf '%s 020#1480%08X1E00\n' "$t" 0 >>"$work/frames.log"
  printf '%s 011#0000000000007800\n' "$t" >>"$work/frames.log"
done

out=$(python3 "$script" "$work/robot.xml" "$work/frames.log" "$work/speeds.png")
echo "$out"
case "$out" in
  *"peak 100.0 per second"*) ;;
  *) echo "FAIL: expected a peak of 100.0 per second"; exit 1 ;;
esac
[ "$(head -c 8 "$work/speeds.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || { echo "FAIL: not a PNG"; exit 1; }

# No set-points of these joints: refused, with the reason.
printf '100.000000 123#00\n' >"$work/other.log"
if python3 "$script" "$work/robot.xml" "$work/other.log" "$work/none.png" 2>"$work/err.txt"; then
  echo "FAIL: a log without set-points was plotted"; exit 1
fi
grep -q "no position set-points" "$work/err.txt" || { cat "$work/err.txt"; echo "FAIL: no reason given"; exit 1; }
echo "plot-joint-speeds: ok"

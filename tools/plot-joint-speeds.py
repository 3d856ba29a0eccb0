#!/usr/bin/env python3
"""Plots each joint's set-point speed from a frame log of the simulated bus to a PNG.

    tools/plot-joint-speeds.py ROBOT_FILE FRAME_LOG OUT.png [--from S] [--to S]

ROBOT_FILE is the robot file the bus was started with (its BusConfiguration gives
each joint's bus ID, GearScale and GearZero); FRAME_LOG the file of FRAME_LOG=...
scripts/run-sample.sh (one line per frame: "<seconds> <ID>#<data>"). The speed is
the change of the position set-point between two set-points of a joint, in the
robot file's units per second (degrees or millimetres); the dashed line of each
joint's colour is its JointVelocities limit. --from and --to cut the time (seconds
from the first set-point). Joint modules (protocol v2/v3) and CANopen drives
(receive PDO 1, node = bus ID) are read. Python's standard library only.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib

COLOURS = [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189), (140, 86, 75)]


def read_joints(robot_file):
    root = ElementTree.parse(robot_file).getroot()
    bus = root.find("BusConfiguration")
    if bus is None:
        sys.exit("plot-joint-speeds: no BusConfiguration in " + robot_file)
    canopen = bus.get("Protocol", "").startswith("CANopen")
    limits = root.find("JointVelocities")
    joints = []
    count = int(bus.find("Joints").get("NrOfJoints"))
    for i in range(count):
        j = bus.find("Joint%d" % i)
        limit = float(limits.get("A%d" % (i + 1), "0")) if limits is not None else 0.0
        joints.append({"id": int(j.get("ID"), 0), "scale": float(j.get("GearScale", "1")),
                       "zero": float(j.get("GearZero", "0")), "limit": limit})
    return joints, canopen


def read_set_points(frame_log, joints, canopen):
    """Per joint a list of (time, position) from the position set-point frames."""
    by_id = {}
    for index, j in enumerate(joints):
        by_id[(0x200 + j["id"]) if canopen else j["id"]] = index
    series = [[] for _ in joints]
    with open(frame_log) as log:
        for line in log:
            parts = line.split()
            if len(parts) != 2 or "#" not in parts[1]:
                continue
            ident, data = parts[1].split("#", 1)
            try:
                ident = int(ident, 16)
                payload = bytes.fromhex(data)
                when = float(parts[0])
            except ValueError:
                continue
            index = by_id.get(ident)
            if index is None:
                continue
            if canopen and len(payload) == 4:
                raw = struct.unpack("<i", payload)[0]
            elif not canopen and len(payload) == 8 and payload[0] == 0x14:
                raw = struct.unpack(">i", payload[2:6])[0]
            else:
                continue
            j = joints[index]
            series[index].append((when, (raw - j["zero"]) / j["scale"]))
    return series


def speeds(points):
    out = []
    for (t0, p0), (t1, p1) in zip(points, points[1:]):
        if t1 > t0:
            out.append((t1, (p1 - p0) / (t1 - t0)))
    return out


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray([255] * (width * height * 3))

    def dot(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            at = (y * self.width + x) * 3
            self.pixels[at:at + 3] = bytes(colour)

    def line(self, x0, y0, x1, y1, colour, dashed=False):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for k in range(steps + 1):
            if dashed and (k // 6) % 2 == 1:
                continue
            self.dot(round(x0 + (x1 - x0) * k / steps), round(y0 + (y1 - y0) * k / steps), colour)

    def save(self, path):
        rows = b"".join(b"\x00" + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                        for y in range(self.height))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
            out.write(chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="joint set-point speeds from a frame log, as a PNG")
    parser.add_argument("robot_file")
    parser.add_argument("frame_log")
    parser.add_argument("png")
    parser.add_argument("--from", dest="start", type=float, default=None)
    parser.add_argument("--to", dest="end", type=float, default=None)
    args = parser.parse_args()

    joints, canopen = read_joints(args.robot_file)
    series = [speeds(points) for points in read_set_points(args.frame_log, joints, canopen)]
    first = min((s[0][0] for s in series if s), default=None)
    if first is None:
        sys.exit("plot-joint-speeds: no position set-points of the robot file's joints in " + args.frame_log)
    series = [[(t - first, v) for t, v in s if (args.start is None or t - first >= args.start) and
               (args.end is None or t - first <= args.end)] for s in series]
    times = [t for s in series for t, _ in s]
    if not times:
        sys.exit("plot-joint-speeds: nothing between --from and --to")
    t_low, t_high = min(times), max(times)
    peak = max([abs(v) for s in series for _, v in s] + [j["limit"] for j in joints] + [1.0])
    width, height, margin = 1000, 500, 20
    canvas = Canvas(width, height)

    def x_of(t):
        return margin + round((t - t_low) / max(t_high - t_low, 1e-9) * (width - 2 * margin))

    def y_of(v):
        return height // 2 - round(v / (peak * 1.05) * (height // 2 - margin))

    grey = (160, 160, 160)
    canvas.line(margin, y_of(0), width - margin, y_of(0), grey)
    canvas.line(margin, margin, margin, height - margin, grey)
    for second in range(int(t_low) + 1, int(t_high) + 1):
        canvas.line(x_of(second), y_of(0) - 4, x_of(second), y_of(0) + 4, grey)
    for index, s in enumerate(series):
        colour = COLOURS[index % len(COLOURS)]
        limit = joints[index]["limit"]
        if limit > 0:
            for sign in (1, -1):
                canvas.line(margin, y_of(sign * limit), width - margin, y_of(sign * limit), colour, dashed=True)
        for (t0, v0), (t1, v1) in zip(s, s[1:]):
            canvas.line(x_of(t0), y_of(v0), x_of(t1), y_of(v1), colour)
    canvas.save(args.png)
    names = ", ".join("A%d %s" % (i + 1, ["blue", "orange", "green", "red", "purple", "brown"][i % 6])
                      for i in range(len(joints)))
    print("plot-joint-speeds: %s: %.1f s, joints %s; peak %.1f per second; ticks every second" %
          (args.png, t_high - t_low, names, max([abs(v) for s in series for _, v in s] + [0.0])))


if __name__ == "__main__":
    main()

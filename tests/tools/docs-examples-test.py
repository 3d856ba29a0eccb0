#!/usr/bin/env python3
"""Every example command in README.md and docs/ runs as written.

The code blocks of the pages are read and sorted into the kinds below; each is run
against a controller on the simulated bus (the six-axis sample in a scratch run
directory, its remote-control port one the system gave free, written in place of the
page's port):

- a bash session on the remote-control port (`exec 3<>/dev/tcp/...`): run on an
  enabled, referenced arm; it must end with status 0, its printed replies hold no
  CMDERROR, the controller logs no refusal, and a move or jog in it moves the arm;
- a bare frame (`HXPSTART 1 CONFIG ...`, placeholders filled): sent as the active
  client, the controller logs no refusal;
- `scripts/run-sample.sh` lines: run with their settings (the run directory and the
  port in scratch places) until the demonstration is done, then Ctrl-C ends them in
  order;
- `tools/plot-joint-speeds.py`: run on the frame log of the run-sample line before it;
- the cloud credentials written by hand: a controller with them in its project file
  reads them back (its log names the user).

What cannot run here is named with the reason (the CI runs `scripts/test.sh` and the
soak itself; `ip link` needs a CAN interface and root; output samples are no
commands). A block of no known kind fails: a new example needs its place here.

Usage: docs-examples-test.py <source dir> <Korvella> <korvella-cansim> <build dir>
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE, KORVELLA, CANSIM, BUILD = sys.argv[1:5]
failures = []
SCRATCH = []  # directories removed at the end


def fail(where, text):
    failures.append(f"{where}: {text}")
    print(f"FAIL {where}: {text}", flush=True)


def code_blocks(path):
    """Indented code blocks (4 spaces deeper than the text around them, after a blank line)."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    fence = False
    text_indent = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("```"):
            fence = not fence
            i += 1
            continue
        if fence or not line.strip():
            i += 1
            continue
        indent = len(line) - len(line.lstrip(" "))
        previous_blank = i > 0 and not lines[i - 1].strip()
        if previous_blank and indent >= text_indent + 4 and not line.lstrip().startswith(("|", "-", "*")):
            start = i
            block = []
            while i < len(lines) and (not lines[i].strip() or len(lines[i]) - len(lines[i].lstrip(" ")) >= indent):
                block.append(lines[i][indent:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            blocks.append((f"{os.path.relpath(path, SOURCE)}:{start + 1}", "\n".join(block)))
            continue
        text_indent = indent if not re.match(r"^\s*(\d+\.|-|\*) ", line) else indent + 3
        i += 1
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def send(self, counter, body):
        self.sock.sendall(f"HXPSTART {counter} {body} HXPEND".encode())

    def frames(self, seconds):
        """Bodies of the frames that arrive within the time."""
        out = []
        end = time.monotonic() + seconds
        self.sock.settimeout(0.1)
        while time.monotonic() < end:
            try:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.buffer += data
            except socket.timeout:
                pass
            while b"HXPEND" in self.buffer:
                frame, self.buffer = self.buffer.split(b"HXPEND", 1)
                words = frame.decode(errors="replace").split()
                if len(words) >= 2 and words[0] == "HXPSTART":
                    out.append(" ".join(words[2:]))
        return out

    def until(self, predicate, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for body in self.frames(0.5):
                if predicate(body):
                    return body
        return None

    def joints(self):
        status = self.until(lambda b: "POSJOINTSETPOINT" in b, 20)
        if status is None:
            return None
        words = status.split("POSJOINTSETPOINT", 1)[1].split()
        return [float(w) for w in words[:6]]

    def close(self):
        self.sock.close()


class Cell:
    """The six-axis sample on the simulated bus, the controller on a free port."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="korvella-examples-")
        shutil.copytree(os.path.join(SOURCE, "samples", "six-axis"), self.root, dirs_exist_ok=True)
        project = os.path.join(self.root, "Data/Projects/SixAxis/SixAxis.prj")
        text = open(project).read()
        text = re.sub(r'RefDelay(\d)="\d+"', r'RefDelay\1="0"', text)
        open(project, "w").write(text)
        self.port = free_port()
        self.socket = os.path.join(self.root, "can.sock")
        self.bus = subprocess.Popen([CANSIM, "--socket", self.socket, "--robot",
                                     os.path.join(self.root, "Data/Robots/KorvellaSix/KorvellaSix.xml"),
                                     "--dio", "112"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=self.root)
        wait_for(lambda: os.path.exists(self.socket), 20)
        self.log_path = os.path.join(self.root, "console.txt")
        env = dict(os.environ, KORVELLA_CAN_SIM=self.socket, KORVELLA_HXP_PORT=str(self.port),
                   KORVELLA_MODBUS_PORT="0", KORVELLA_LOG_NO_WAIT="1")
        self.korvella = subprocess.Popen([KORVELLA], stdin=subprocess.PIPE, stdout=open(self.log_path, "w"),
                                         stderr=subprocess.STDOUT, cwd=self.root, env=env)

    def log(self):
        return open(self.log_path, errors="replace").read()

    def ready(self):
        """Enabled and referenced, as the demonstration leaves the arm."""
        if not wait_for(lambda: "Connection succeeded" in self.log(), 90):
            return False
        client = None
        for _ in range(100):
            try:
                client = Client(self.port)
                break
            except OSError:
                time.sleep(0.2)
        if client is None:
            return False
        for counter, body in ((1, "CMD StopProgram"), (2, "CMD Reset"), (3, "CMD Enable")):
            client.send(counter, body)
        ok = client.until(lambda b: " ERROR NoError " in b, 60) is not None
        client.send(4, "CMD ReferenceAllJoints")
        ok = ok and client.until(lambda b: b.startswith("CMDACK 4"), 20) is not None
        referenced = False
        end = time.monotonic() + 90
        while ok and time.monotonic() < end and not referenced:
            client.send(5, "CMD GetReferencingInfo")
            referenced = client.until(lambda b: b.startswith("INFO ReferencingInfo") and
                                      " Joints 1 1 1 1 1 1 " in b + " ", 1) is not None
        client.close()
        # The next client is the active one once this one's leaving is seen.
        time.sleep(1.0)
        return ok and referenced

    def stop(self):
        for p in (self.korvella, self.bus):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


REFUSALS = re.compile(r"CMDERROR|refused|Could not parse|not available|Exception")


def port_of(text, port):
    return re.sub(r"\b392[01]\b", str(port), text)


def run_session(cell, where, block):
    """A bash session on the port; a move or jog in it must move the arm."""
    # The session's client must be the active one: the arm's joints are read before and after
    # it by clients of their own, gone while it runs.
    def read_joints():
        watcher = Client(cell.port)
        joints = watcher.joints()
        watcher.close()
        time.sleep(1.5)
        return joints

    before = read_joints()
    start = len(cell.log())
    script = port_of(block, cell.port)
    # As a user runs it: `timeout 3 cat` ends by its time-out, the session by its disconnect.
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        fail(where, f"ended with status {result.returncode}: {result.stderr.strip()}")
    if "CMDERROR" in result.stdout:
        fail(where, "a reply was CMDERROR: " + next(l for l in result.stdout.split("HXPEND") if "CMDERROR" in l))
    target = re.search(r"Move Joint((?: -?[0-9.]+){6})", block)
    jog = re.search(r"ALIVEJOG((?: -?[0-9.]+){9})", block)
    if (target or jog) and before is None:
        fail(where, "no status line to tell whether the arm moved")
    elif target:
        # The move runs its course: the joints arrive at its target.
        goal = [float(v) for v in target.group(1).split()]
        arrived = lambda j: j is not None and max(abs(a - b) for a, b in zip(j, goal)) < 0.5
        after = read_joints()
        for _ in range(20):
            if arrived(after):
                break
            after = read_joints()
        if not arrived(after):
            fail(where, f"the arm did not reach {goal}: it stands at {after}")
    elif jog:
        # The jogged joints moved (and braked to rest).
        time.sleep(1.0)
        after = read_joints()
        values = [float(v) for v in jog.group(1).split()][:6]
        for k, v in enumerate(values):
            if v != 0 and (after is None or abs(after[k] - before[k]) < 1.0):
                fail(where, f"joint {k + 1} did not move: {before} before, {after} after")
    for line in cell.log()[start:].splitlines():
        if REFUSALS.search(line) and "HXP-Server" in line:
            fail(where, "the controller refused: " + line.strip())
    print(f"ran {where}: bash session on port {cell.port}", flush=True)


def run_frame(cell, where, block):
    frame = block.replace("<client id>", "korvella").replace("<user>", "user").replace("<password>", "secret")
    frame = re.sub(r"<[^>]+>", "1", frame)
    client = Client(cell.port)
    start = len(cell.log())
    client.sock.sendall(frame.strip().encode())
    replies = client.frames(2.0)
    client.close()
    for body in replies:
        if body.startswith("CMDERROR") or body.startswith("CONFIGERROR"):
            fail(where, "refused: " + body)
    for line in cell.log()[start:].splitlines():
        if REFUSALS.search(line) and "HXP-Server" in line:
            fail(where, "the controller refused: " + line.strip())
    print(f"ran {where}: frame sent", flush=True)


def run_sample_line(where, line, state):
    """A run-sample command line with its settings, ended by Ctrl-C once the demonstration is done."""
    command = line.split("#", 1)[0].strip()
    run_dir = tempfile.mkdtemp(prefix="korvella-example-run-")
    shutil.rmtree(run_dir)
    env = dict(os.environ, BUILD_DIR=BUILD, RUN_DIR=run_dir, KORVELLA_LOG_NO_WAIT="1", DEMO_SECONDS="3")
    env["KORVELLA_HXP_PORT"] = str(free_port())
    words = command.split()
    script_at = next(i for i, w in enumerate(words) if w.endswith("scripts/run-sample.sh"))
    for assignment in words[:script_at]:
        name, value = assignment.split("=", 1)
        if name == "RUN_DIR":
            continue  # a scratch directory in place of the page's
        if name == "KORVELLA_HXP_PORT":
            value = env["KORVELLA_HXP_PORT"]
        if name == "FRAME_LOG":
            value = os.path.join(run_dir + "-frames", value)
            os.makedirs(os.path.dirname(value), exist_ok=True)
            state["frame_log"] = value
        env[name] = value
    state["run_dir"] = run_dir
    SCRATCH.extend([run_dir, run_dir + "-frames"])
    output = tempfile.NamedTemporaryFile(prefix="korvella-example-", suffix=".txt", delete=False)
    process = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts/run-sample.sh")], cwd=SOURCE, env=env,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
    text = lambda: open(output.name, errors="replace").read()
    done = wait_for(lambda: "demo: done" in text() or process.poll() is not None, 600)
    if not done or "demo: done" not in text():
        fail(where, "the demonstration did not finish:\n" + text()[-3000:])
    process.send_signal(signal.SIGINT)
    try:
        os.killpg(process.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        fail(where, "Ctrl-C did not end it")
    if "Shutdown: every drive disabled" not in text():
        fail(where, "Ctrl-C did not end the controller in order")
    print(f"ran {where}: {command}", flush=True)
    os.unlink(output.name)


def run_plot(where, line, state):
    if "frame_log" not in state:
        fail(where, "no frame log from a run-sample line before it")
        return
    command = line.split("#", 1)[0].strip()
    command = command.replace("build/run/", state["run_dir"] + "/").replace("frames.log", state["frame_log"])
    picture = os.path.join(os.path.dirname(state["frame_log"]), "speeds.png")
    command = command.replace("speeds.png", picture)
    result = subprocess.run(["bash", "-c", command], cwd=SOURCE, capture_output=True, text=True, timeout=300)
    if result.returncode != 0 or not os.path.exists(picture):
        fail(where, f"status {result.returncode}: {result.stderr.strip()}")
    print(f"ran {where}: {command}", flush=True)


def run_credentials(where, block):
    """The hand-written credentials read back by a controller with them in its project."""
    scratch = tempfile.mkdtemp(prefix="korvella-example-cloud-")
    machine_id = os.path.join(scratch, "machine-id")
    # An identity whose two halves are alike: a dump tool must not fold them into one.
    open(machine_id, "w").write("0123456789abcdef0123456789abcdef\n")
    result = subprocess.run(["bash", "-c", block.replace("/etc/machine-id", machine_id)], capture_output=True,
                            text=True, timeout=60)
    credentials = result.stdout.strip()
    if result.returncode != 0 or not re.fullmatch(r"[A-Za-z0-9+/=]{40,}", credentials):
        fail(where, f"status {result.returncode}, output {credentials!r}: {result.stderr.strip()}")
        return
    root = os.path.join(scratch, "run")
    shutil.copytree(os.path.join(SOURCE, "samples", "six-axis"), root)
    project = os.path.join(root, "Data/Projects/SixAxis/SixAxis.prj")
    text = open(project).read().replace(
        "</Environment>",
        f'    <Cloud Active="True" Credentials="{credentials}" ClientID="korvella" RobotName="arm" '
        'RobotOwner="me" CameraEnvironmentName="" CameraWorkareaName=""/>\n    </Environment>')
    open(project, "w").write(text)
    open(os.path.join(root, "ISRG_Root_X1.pem"), "w").write("not a certificate\n")
    log = os.path.join(scratch, "console.txt")
    env = dict(os.environ, KORVELLA_HXP_PORT="0", KORVELLA_MODBUS_PORT="0", KORVELLA_LOG_NO_WAIT="1",
               KORVELLA_MACHINE_ID_FILE=machine_id, KORVELLA_CLOUD_URI="ssl://127.0.0.1:1",
               KORVELLA_CAN_SIM=os.path.join(scratch, "no-bus.sock"))
    korvella = subprocess.Popen([KORVELLA], stdin=subprocess.PIPE, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                                cwd=root, env=env)
    read_back = wait_for(lambda: "MQTT Client: Connecting, username=user," in open(log, errors="replace").read(), 60)
    korvella.kill()
    korvella.wait()
    if not read_back:
        fail(where, "the controller did not read the credentials back:\n" + open(log, errors="replace").read()[-2000:])
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"ran {where}: credentials read back", flush=True)


# What is not run here, and why.
NOT_RUN = [
    (r"^scripts/test\.sh\b", "it is the command that runs this test (CI runs it)"),
    (r"^SOAK_SECONDS=\S+ tools/soak\.sh", "CI runs the soak (.ci/run)"),
    (r"^ip link ", "needs a CAN interface and root"),
    (r"^demo: |^korvella-cansim: ", "output, no command"),
    (r"^HXPSTART <counter> ", "the form of a frame, no command"),
]


def main():
    pages = [os.path.join(SOURCE, "README.md")] + sorted(
        os.path.join(SOURCE, "docs", f) for f in os.listdir(os.path.join(SOURCE, "docs")) if f.endswith(".md"))
    blocks = [b for page in pages for b in code_blocks(page)]
    if len(blocks) < 10:
        fail("pages", f"only {len(blocks)} code blocks found")
    sessions, frames, samples, others = [], [], [], []
    for where, block in blocks:
        first = block.strip().split("\n")[0].strip()
        if "/dev/tcp/" in block:
            sessions.append((where, block))
        elif first.startswith("HXPSTART "):
            if first.startswith("HXPSTART <counter>"):
                print(f"not run {where}: the form of a frame, no command")
            else:
                frames.append((where, block))
        elif "scripts/run-sample.sh" in block or "tools/plot-joint-speeds.py" in block:
            samples.append((where, block))
        elif "openssl enc" in block:
            others.append((where, block))
        else:
            reason = next((r for pattern, r in NOT_RUN if re.search(pattern, first)), None)
            if reason is None:
                fail(where, "an example this test does not know how to run:\n" + block)
            else:
                print(f"not run {where}: {reason}")

    cell = Cell()
    try:
        if not cell.ready():
            fail("cell", "the controller did not get enabled and referenced:\n" + cell.log()[-3000:])
        else:
            for where, block in sessions:
                run_session(cell, where, block)
            for where, block in frames:
                run_frame(cell, where, block)
    finally:
        cell.stop()
    for where, block in others:
        run_credentials(where, block)
    for where, block in samples:
        state = {}
        for offset, line in enumerate(block.split("\n")):
            line_where = f"{where.rsplit(':', 1)[0]}:{int(where.rsplit(':', 1)[1]) + offset}"
            stripped = line.strip()
            if "scripts/test.sh" in stripped.split("#", 1)[0]:
                print(f"not run {line_where}: it is the command that runs this test (CI runs it)")
            elif "scripts/run-sample.sh" in stripped:
                run_sample_line(line_where, stripped, state)
            elif "tools/plot-joint-speeds.py" in stripped:
                run_plot(line_where, stripped, state)
            elif stripped:
                fail(line_where, "a line this test does not know how to run: " + stripped)
    for path in SCRATCH:
        shutil.rmtree(path, ignore_errors=True)
    if failures:
        print(f"{len(failures)} example(s) failed", flush=True)
        return 1
    print("every example ran as written", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

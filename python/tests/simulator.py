"""The simulator program (pkmifare232-sim) as a test fixture."""
import os
import pathlib
import select
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def find_program():
    path = os.environ.get("PKMIFARE232_SIM")
    if path:
        return path
    for build in ("build/demo", "build/release", "build/asan"):
        candidate = ROOT / build / "tools" / "pkmifare232-sim"
        if candidate.exists():
            return str(candidate)
    raise RuntimeError("pkmifare232-sim not found: set PKMIFARE232_SIM or build build/demo")


def find_library():
    path = os.environ.get("PKMIFARE232_LIBRARY")
    if path:
        return path
    for build in ("build/demo", "build/release"):
        candidate = ROOT / build / "libPkMifare232.so.1"
        if candidate.exists():
            return str(candidate)
    raise RuntimeError("libPkMifare232.so.1 not found: set PKMIFARE232_LIBRARY")


def _readline(stream, timeout, what):
    deadline = time.monotonic() + timeout
    line = b""
    fd = stream.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"simulator: no {what} within {timeout} s (got {line!r})")
        chunk = os.read(fd, 1)
        if not chunk:
            raise EOFError(f"simulator ended before its {what} (got {line!r})")
        line += chunk
    return line.decode().rstrip("\n")


class Simulator:
    """Runs pkmifare232-sim with --commands; `command()` sends a control line."""

    def __init__(self, port_dir, port=1, *args):
        self.proc = subprocess.Popen(
            [find_program(), "--port-dir", str(port_dir), "--port", str(port), "--commands",
             "--quiet", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = _readline(self.proc.stdout, 10, "first line")
        env = dict(part.split("=", 1) for part in first.split())
        self.port_dir = env["PKMIFARE232_PORT_DIR"]
        self.port = int(env["PKMIFARE232_PORT"])
        self.device = os.path.join(self.port_dir, f"com{self.port}")

    def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        answer = _readline(self.proc.stdout, 10, f"answer to {line!r}")
        if not answer.startswith(("ok", "requests")):
            raise RuntimeError(f"simulator: {line!r}: {answer}")
        return answer

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
            except (OSError, EOFError, TimeoutError, RuntimeError):
                self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

"""A forked child and its parent's Reader: however the child ends (sys.exit,
closing the Reader, the C library's exit()), the parent's next calls succeed
and its port stays held exclusively."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")

# Runs in a fresh interpreter, so that the child's way of ending is the
# interpreter's own and not pytest's. Prints one line per check.
SCRIPT = textwrap.dedent("""
    import ctypes, os, subprocess, sys
    import pkmifare232
    from pkmifare232 import Reader, ReaderError

    how = sys.argv[1]
    r = Reader(port=int(sys.argv[2]))
    pid = os.fork()
    if pid == 0:
        try:
            r.version()
            code = 1  # the child must not reach its parent's line
        except ReaderError as e:
            code = 0 if e.code == 1 else 2
        if how == "sys.exit":
            sys.exit(code)
        if how == "close":
            r.close()
            sys.exit(code)
        if how == "exit()":
            sys.stdout.flush()
            ctypes.CDLL(None).exit(code)
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))
    for i in range(3):
        block = 4 + i
        data = bytes(range(16 * i, 16 * i + 16))
        r.write(block, data)
        print("block", block, r.read(block) == data)
    print("version", r.version().hex())
    sys.stdout.flush()
    # Another process must not get the port while this one holds it.
    other = subprocess.run(
        [sys.executable, "-c",
         "import sys, pkmifare232\\n"
         "try:\\n"
         "    pkmifare232.Reader(port=int(sys.argv[1])).close()\\n"
         "    print('opened')\\n"
         "except pkmifare232.ReaderError:\\n"
         "    print('refused')\\n", sys.argv[2]],
        capture_output=True, text=True, timeout=30)
    print("second opener", other.stdout.strip())
    r.close()
""")


@pytest.mark.parametrize("how", ["sys.exit", "close", "exit()", "os._exit"])
def test_a_forked_child_leaves_the_parents_line_alone(sim, how):
    sim.command(f"card load {sim.fresh_card}")
    sim.command("card insert")
    sim.command("fault none")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(os.path.dirname(
        os.path.abspath(pkmifare232_file()))), env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", SCRIPT, how, str(sim.port)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "child 0",
        "block 4 True",
        "block 5 True",
        "block 6 True",
        "version 010203",
        "second opener refused",
    ], out.stderr


def pkmifare232_file():
    import pkmifare232

    return pkmifare232.__file__

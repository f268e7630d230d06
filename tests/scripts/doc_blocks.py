#!/usr/bin/env python3
"""The command blocks of the README and the documentation pages, as written.

Every fenced block of shell commands (```sh, ```console) must carry a
marker on the line before it:

  <!-- run -->                    run here, as written
  <!-- run, with the simulator --> run here with a simulator started for it
                                  and its port variables exported
  <!-- run: FILE -->              run by FILE (a suite or .ci/run), which must
                                  exist; `check` looks no further
  <!-- needs: WHAT -->            needs what no test here has: a real reader,
                                  another host, root, systemd

`check` fails on a command block without a marker, and on an indented code
block (each command block is fenced, so that this check sees it).
`run` runs the blocks marked "run" of every page, each in a fresh bash from
the source tree's top, with HOME and TMPDIR in a scratch folder (so
`~/.local` is a scratch prefix). In a ```console block a line "$ COMMAND"
is a command and the lines after it are its output, compared exactly; a
```sh block must only succeed. The commands of a block run in one shell, one
after the other; a command that fails fails the block, and jobs it left in
the background are stopped at its end.

Usage: doc_blocks.py check|run SOURCE_DIR [--sim PROGRAM]
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

PAGES = ["README.md", "doc/serial-setup.md", "doc/remote-readers.md", "doc/windows.md",
         "doc/architecture.md", "python/README.md", "bench/README.md"]
COMMANDS = {"sh", "console", "bash", "shell"}
MARKER = re.compile(r"^<!-- (run|run, with the simulator|run: (\S+)|needs: .+) -->$")
SEP = "@@pkm-doc-block@@"


def blocks(path):
    """(line number, language, marker or None, lines) of each fenced block."""
    lines = path.read_text().splitlines()
    out, i, prev_blank, in_list = [], 0, True, False
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence:
            start, lang = i, fence[1]
            marker = lines[i - 1].strip() if i > 0 and lines[i - 1].startswith("<!--") else None
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            out.append((start + 1, lang, marker, body))
        elif line.startswith("    ") and prev_blank and not in_list and line.strip():
            out.append((i + 1, "indented", None, [line]))
        if line.strip():
            in_list = bool(re.match(r"^\s*([-*]|\d+\.) ", line)) or (in_list and line.startswith(" "))
        prev_blank = not line.strip()
        i += 1
    return out


def check(src):
    problems = []
    for page in PAGES:
        for number, lang, marker, body in blocks(src / page):
            where = f"{page}:{number}"
            if lang == "indented":
                problems.append(f"{where}: an indented code block; fence it (and mark it if it is commands)")
                continue
            if lang not in COMMANDS:
                continue
            m = MARKER.match(marker or "")
            if not m:
                problems.append(f"{where}: a command block without a run or needs marker")
            elif m[2] and not (src / m[2]).exists():
                problems.append(f"{where}: run by {m[2]}, which does not exist")
    return problems


def script_of(lang, body):
    """The block as a bash script, and the output expected of each command."""
    if lang != "console":
        return "set -e\n" + "\n".join(body) + "\n", None
    commands, expected = [], []
    for line in body:
        if line.startswith("$ "):
            commands.append(line[2:])
            expected.append([])
        elif commands:
            expected[-1].append(line)
    script = "".join(f"{c}\nstatus=$?; echo {SEP} $status; [ $status = 0 ] || exit $status\n"
                     for c in commands)
    return script, (commands, expected)


def run(src, sim):
    failures = 0
    for page in PAGES:
        # One scratch home per page: a page's blocks build on each other
        # (install into ~/.local, then build against it).
        with tempfile.TemporaryDirectory(prefix="pkm-doc-") as scratch:
            failures += run_page(src, page, sim, scratch)
    return failures


def run_page(src, page, sim, scratch):
    failures = 0
    for number, lang, marker, body in blocks(src / page):
        m = MARKER.match(marker or "")
        if lang not in COMMANDS or not m or m[1] not in ("run", "run, with the simulator"):
            continue
        where = f"{page}:{number}"
        script, console = script_of(lang, body)
        env = dict(os.environ, HOME=scratch, TMPDIR=scratch)
        env.pop("PKMIFARE232_PORT_DIR", None)
        env.pop("PKMIFARE232_PORT", None)
        prologue = ""
        if m[1] == "run, with the simulator":
            prologue = (f"{sim} --quiet --port 1 > \"$TMPDIR/sim.line\" &\n"
                        "for _ in $(seq 100); do [ -s \"$TMPDIR/sim.line\" ] && break; sleep 0.05; done\n"
                        "eval \"export $(head -n 1 \"$TMPDIR/sim.line\")\"\n")
        epilogue = ("\ntrap 's=$?; j=$(jobs -p); [ -z \"$j\" ] || kill $j 2>/dev/null; wait; exit $s' EXIT\n")
        proc = subprocess.run(["bash", "-c", prologue + epilogue + script], cwd=src, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=900)
        out = proc.stdout
        if console is None:
            if proc.returncode != 0:
                print(f"FAIL {where}: exit status {proc.returncode}\n{out}")
                failures += 1
            else:
                print(f"ok   {where} ({len(body)} lines)")
            continue
        commands, expected = console
        parts = out.split(SEP)
        bad = None
        for k, command in enumerate(commands):
            if k >= len(parts) - 1:
                bad = f"'{command}' did not finish:\n{out}"
                break
            text = parts[k]
            if k > 0:  # drop the status left from the separator line
                text = text.split("\n", 1)[1] if "\n" in text else ""
            status = parts[k + 1].split("\n", 1)[0].strip()
            got = text.rstrip("\n").split("\n") if text.strip() else []
            if status != "0":
                bad = f"'{command}' exited {status}:\n{text}"
                break
            if got != expected[k]:
                bad = (f"'{command}' printed:\n" + "\n".join(got) +
                       "\ninstead of:\n" + "\n".join(expected[k]))
                break
        if bad:
            print(f"FAIL {where}: {bad}")
            failures += 1
        else:
            print(f"ok   {where} ({len(commands)} commands, their output as shown)")
    return failures


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("check", "run"):
        sys.exit(__doc__)
    src = pathlib.Path(sys.argv[2]).resolve()
    if sys.argv[1] == "check":
        problems = check(src)
        for p in problems:
            print(p)
        sys.exit(1 if problems else 0)
    sim = sys.argv[sys.argv.index("--sim") + 1] if "--sim" in sys.argv else "pkmifare232-sim"
    problems = check(src)
    for p in problems:
        print(p)
    sys.exit(1 if problems or run(src, sim) else 0)


if __name__ == "__main__":
    main()

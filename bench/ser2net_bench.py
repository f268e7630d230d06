#!/usr/bin/env python3
"""What the network path costs: the same exchanges on the simulator's
pseudo-terminal directly and through ser2net -> TCP -> socat, on loopback,
with and without TCP_NODELAY and ser2net's chardelay, with added delay.

    ser2net_bench.py [--quick] [--rounds N]

Prints, per path: the median (and 95th percentile) time of a version
exchange, a 3-block read and a 1-block write, a whole-card dump, and the
silence between the reader's acknowledgement and its reply as it arrives at
the library's end (median and minimum; it must stay above the library's
2 ms quiet after a lone acknowledgement, or the two arrive as one burst and
the command fails with 6), with the number of exchanges that failed.
Needs ser2net, socat, the Release build (PKMIFARE232_LIBRARY,
PKMIFARE232_SIM or build/demo).
"""
import argparse
import os
import pathlib
import select
import statistics
import sys
import tempfile
import time
import tty

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "python"), str(HERE.parent / "python" / "tests")]

from cardimage import SECTORS, dump  # noqa: E402
from netpath import Path, missing_tools  # noqa: E402
from simulator import Simulator, find_library  # noqa: E402

os.environ.setdefault("PKMIFARE232_LIBRARY", find_library())
from pkmifare232 import TRANSPORT_KEY, Reader, ReaderError  # noqa: E402


def ms(values, low=False):
    """Median and 95th percentile, or median and minimum (low=True)."""
    values = sorted(values)
    if not values:
        return "-"
    other = values[0] if low else values[min(len(values) - 1, int(len(values) * 0.95))]
    return f"{statistics.median(values) * 1000:6.1f} ({other * 1000:5.1f})"


def timed(fn, rounds, failures):
    out = []
    for _ in range(rounds):
        start = time.perf_counter()
        try:
            fn()
        except ReaderError:
            failures.append(1)
            time.sleep(0.1)
            continue
        out.append(time.perf_counter() - start)
    return out


def silences(device, rounds):
    """Silence between the acknowledgement and the reply of a version
    exchange, seen on the device the library would open (raw, by hand)."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    out = []
    try:
        tty.setraw(fd)
        for _ in range(rounds):
            os.write(fd, bytes.fromhex("020100C403"))
            arrivals, got = [], b""
            deadline = time.monotonic() + 2
            while len(got) < 10 and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.2)[0]:
                    data = os.read(fd, 64)
                    arrivals.append((time.perf_counter(), len(got), data))
                    got += data
            if got[:1] == b"\x55" and len(got) == 10:
                # first arrival holding a byte after the acknowledgement
                ack_at = arrivals[0][0]
                reply_at = next(t for t, offset, d in arrivals if offset + len(d) > 1)
                out.append(reply_at - ack_at)
                os.write(fd, b"\x55")
            time.sleep(0.05)
    finally:
        os.close(fd)
    return out


def measure(name, folder, rounds, dump_too):
    os.environ["PKMIFARE232_PORT_DIR"] = str(folder)
    failures = []
    with Reader(port=1) as r:
        r.version()
        version = timed(r.version, rounds, failures)
        read3 = timed(lambda: r.read(4, 3), rounds, failures)
        write1 = timed(lambda: r.write(4, bytes(16)), rounds, failures)
        whole = ""
        if dump_too:
            start = time.perf_counter()
            try:
                dump(r, [TRANSPORT_KEY] * SECTORS)
                whole = f"{time.perf_counter() - start:5.2f} s"
            except ReaderError:
                failures.append(1)
                whole = "failed"
    gaps = silences(os.path.join(folder, "com1"), rounds)
    print(f"{name:44} {ms(version):>14} {ms(read3):>14} {ms(write1):>14} {whole:>8} "
          f"{ms(gaps, low=True):>14} {len(failures):>4}/{3 * rounds}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and paths (for CI)")
    ap.add_argument("--rounds", type=int, default=None)
    args = ap.parse_args()
    if missing_tools("ser2net", "socat"):
        print(f"SKIPPED: needs {', '.join(missing_tools('ser2net', 'socat'))}")
        return 0
    rounds = args.rounds or (8 if args.quick else 30)
    paths = [
        ("ser2net + socat, nodelay", {}),
        ("ser2net + socat, nodelay, chardelay off", {"chardelay": False}),
        ("ser2net + socat, Nagle on", {"nodelay": False}),
        ("ser2net + socat, 2 ms each way", {"delay_ms": 2}),
        ("ser2net + socat, 5 ms each way", {"delay_ms": 5}),
        ("ser2net + socat, 5 ms + 0..5 ms jitter", {"delay_ms": 5, "jitter_ms": 5}),
        ("ser2net + socat, 5 ms + 0..15 ms jitter", {"delay_ms": 5, "jitter_ms": 15}),
        ("ser2net + socat, 5 ms + 0..40 ms jitter", {"delay_ms": 5, "jitter_ms": 40}),
    ]
    if args.quick:
        paths = paths[:1] + paths[4:5]
    print(f"median (95th percentile) in ms over {rounds} exchanges each; ack->reply: median "
          "(minimum) silence at the library's end; simulator gap 30 ms")
    print(f"{'path':44} {'version':>14} {'read 3 blocks':>14} {'write 1 block':>14} "
          f"{'dump':>8} {'ack->reply':>14} {'fail':>6}")
    with tempfile.TemporaryDirectory(prefix="pkmifare232-bench.") as tmp:
        tmp = pathlib.Path(tmp)
        for gap in (30, 21) if not args.quick else (30,):
            with Simulator(tmp / f"sim{gap}", 1, "--gap", str(gap)) as sim:
                suffix = "" if gap == 30 else f", gap {gap} ms"
                measure("direct pseudo-terminal" + suffix, sim.port_dir, rounds, gap == 30)
                for i, (name, options) in enumerate(paths if gap == 30 else paths[:1]):
                    with Path(sim.device, tmp / f"net{gap}-{i}", **options) as path:
                        measure(name + suffix, path.folder, rounds, gap == 30)
    return 0


if __name__ == "__main__":
    sys.exit(main())

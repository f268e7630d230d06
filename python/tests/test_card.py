"""Whole-card work in Python: a dump and a restore, and several readers."""
import multiprocessing
import os

import pytest

from cardimage import BLOCK, SECTORS, dump, restore
from simulator import Simulator

from pkmifare232 import TRANSPORT_KEY, Reader

def test_dump_restore_round_trip(tmp_path, sim, reader):
    keys = [TRANSPORT_KEY] * SECTORS
    # Sector 5 gets a key of its own.
    keys[5] = bytes.fromhex("0123456789AB")
    reader.change_key(5 * 4, keys[5])
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(1024))
    restore(reader, pattern, keys)
    first = dump(reader, keys)
    for block in range(64):
        b = first[block * BLOCK:(block + 1) * BLOCK]
        if block == 0:
            assert b[:4] == bytes.fromhex("DEADBEEF")
        elif block % 4 == 3:
            assert b[6:10] == bytes.fromhex("FF078069")
        else:
            assert b == pattern[block * BLOCK:(block + 1) * BLOCK]
    # Wipe the data, restore the dump, and read back the same card.
    restore(reader, bytes(1024), keys)
    assert dump(reader, keys) != first
    restore(reader, first, keys)
    assert dump(reader, keys) == first
    # The simulator's own copy of the card agrees, key A included.
    saved = tmp_path / "card.bin"
    sim.command(f"card save {saved}")
    assert saved.read_bytes() == first


def _worker(port_dir, port):
    os.environ["PKMIFARE232_PORT_DIR"] = port_dir
    with Reader(port=port) as r:
        return port, r.version(), r.read(1)


def test_one_process_per_reader(tmp_path, sim, reader):
    """The documented pattern: a process for each reader."""
    reader.close()
    with Simulator(tmp_path / "ports", 2) as second:
        second.command("fault none")
        with Reader(port=sim.port) as r:
            r.write(1, b"first reader".ljust(16, b"\0"))
        ctx = multiprocessing.get_context("spawn")
        with ctx.Pool(2) as pool:
            got = pool.starmap(_worker, [(sim.port_dir, sim.port), (second.port_dir, second.port)])
    assert got == [(1, bytes([1, 2, 3]), b"first reader".ljust(16, b"\0")),
                   (2, bytes([1, 2, 3]), bytes(16))]

"""The reader on another host: simulator pty <- ser2net -> TCP -> socat pty
-> library, on loopback; and ser2net's RFC 2217 mode."""
import os
import time

import pytest

from cardimage import SECTORS, dump, restore
from netpath import Path, missing_tools
from simulator import Simulator

from pkmifare232 import TRANSPORT_KEY, Reader, ReaderError, Result

pytestmark = pytest.mark.skipif(bool(missing_tools("ser2net", "socat")),
                                reason="needs ser2net and socat")

# Three more processes (ser2net, socat or gensiot) stand between the reader
# and the library; on a loaded 2-core machine one of them may be held back
# long enough to forward the acknowledgement and the reply as one burst,
# which the library rightly rejects. A 60 ms gap leaves about twice the
# room for such hold-ups that the default 30 ms gap leaves. What the path
# costs at the default gap, and how much of the gap reaches the library,
# is measured by bench/ser2net_bench.py.
SIM_ARGS = ("--gap", "60")


@pytest.fixture(scope="module")
def net(sim, tmp_path_factory):
    with Path(sim.device, tmp_path_factory.mktemp("net") / "ports") as path:
        saved = os.environ["PKMIFARE232_PORT_DIR"]
        os.environ["PKMIFARE232_PORT_DIR"] = path.folder
        yield path
        os.environ["PKMIFARE232_PORT_DIR"] = saved


@pytest.fixture
def own_sim(tmp_path):
    """A simulator of its own: the module's one is held by the first ser2net."""
    with Simulator(tmp_path / "sim", 1, *SIM_ARGS) as s:
        yield s


@pytest.fixture
def remote(sim, net):
    sim.command(f"card load {sim.fresh_card}")
    sim.command("fault none")
    with Reader(port=1) as r:
        yield r


def test_every_command(remote):
    r = remote
    assert r.version() == bytes([1, 2, 3])
    assert r.state() == 0x01
    r.reset()
    r.beep(0, 0)
    r.sleep(True)
    r.sleep(False)
    r.logon(bytes(6))
    r.set_password(bytes(6))
    r.change_password(bytes(6), bytes(6))
    assert r.card_type().uid == bytes.fromhex("DEADBEEF")
    r.write(4, bytes(range(48)))
    assert r.read(4, 3) == bytes(range(48))
    r.write(9, b"xyz", offset=3)
    assert r.read(9, offset=3, length=3) == b"xyz"
    new = bytes.fromhex("A0A1A2A3A4A5")
    r.change_key(8, new)
    assert r.read(8, key=new) == bytes(16)
    r.change_key(8, TRANSPORT_KEY, old_key=new)


def test_whole_card_dump(sim, remote, tmp_path):
    keys = [TRANSPORT_KEY] * SECTORS
    restore(remote, bytes((i * 11) & 0xFF for i in range(1024)), keys)
    start = time.monotonic()
    image = dump(remote, keys)
    print(f"whole-card dump through ser2net: {time.monotonic() - start:.2f} s")
    sim.command(f"card save {tmp_path / 'card.bin'}")
    assert image == (tmp_path / "card.bin").read_bytes()


def test_failures_come_through(sim, remote):
    sim.command("fault bad-checksum 1")
    with pytest.raises(ReaderError) as e:
        remote.card_type()
    assert e.value.code == Result.BadReply
    sim.command("fault silence 1")
    with pytest.raises(ReaderError) as e:
        remote.card_type()
    assert e.value.code == Result.NoAnswer
    assert remote.version() == bytes([1, 2, 3])


def test_port_opened_again(net):
    """socat outlives the library closing its pseudo-terminal."""
    for _ in range(3):
        with Reader(port=1) as r:
            assert r.version() == bytes([1, 2, 3])


@pytest.mark.skipif(bool(missing_tools("gensiot")), reason="needs gensiot (gensio-bin)")
def test_rfc2217_with_gensiot(own_sim, tmp_path, monkeypatch):
    with Path(own_sim.device, tmp_path / "ports", rfc2217=True) as path:
        monkeypatch.setenv("PKMIFARE232_PORT_DIR", path.folder)
        with Reader(port=1) as r:
            assert r.version() == bytes([1, 2, 3])
            assert r.card_type().uid == bytes.fromhex("DEADBEEF")
            r.write(5, b"over rfc 2217".ljust(16, b"\0"))
            image = dump(r, [TRANSPORT_KEY] * SECTORS)
            assert image[80:96] == b"over rfc 2217".ljust(16, b"\0")
        # gensiot ends with its last user; a new one serves the next.
        gone = time.monotonic() + 5
        while os.path.lexists(path.link) and time.monotonic() < gone:
            time.sleep(0.02)
        path.reopen()
        with Reader(port=1) as r:
            assert r.version() == bytes([1, 2, 3])


def test_rfc2217_with_pyserial(own_sim, tmp_path):
    """pyserial's rfc2217:// client sets the line (19200 8N1 through RFC 2217)
    and talks to the reader; it is a Python API, not a device the library
    could open."""
    serial = pytest.importorskip("serial", reason="needs pyserial (python3-serial)")
    with Path(own_sim.device, tmp_path / "ports", rfc2217=True, client=False) as path:
        port = serial.serial_for_url(f"rfc2217://127.0.0.1:{path.served}?ign_set_control", baudrate=19200,
                                     bytesize=8, parity="N", stopbits=1, timeout=1)
        try:
            port.reset_input_buffer()
            port.write(bytes.fromhex("020100C403"))  # version request
            ack = port.read(1)
            reply = port.read(9)
            port.write(b"\x55")
        finally:
            port.close()
    assert ack == b"\x55"
    assert reply == bytes.fromhex("02010400010203F003")

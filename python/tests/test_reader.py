"""Every Reader method against the simulated reader."""
import os
import time

import pytest

import pkmifare232
from pkmifare232 import KeyType, Reader, ReaderError, ReaderStatus, ReaderStatusError, Result

ZERO = bytes(6)
NO_CARD, AUTH_FAILED, BAD_ADDRESS, WRONG_PASSWORD = 0x10, 0x11, 0x12, 0x15
NOT_ALLOWED, READ_ONLY_BLOCK = 0x18, 0x19
# Access bits under which key B is a key (it cannot be read): data blocks
# read and written with key A or B, keys and access bits written with key B.
KEY_B_ACCESS = bytes.fromhex("7F078869")


def test_management_commands(reader):
    assert reader.version() == bytes([1, 2, 3])
    assert reader.state() == 0x01
    reader.reset()
    reader.sleep(True)
    reader.sleep(False)
    start = time.monotonic()
    reader.beep(0, 0, light=False)
    assert time.monotonic() - start < 0.5
    start = time.monotonic()
    reader.beep(1, 0)  # 50 + 230 ms after the acknowledgement
    assert time.monotonic() - start >= 0.27


def test_passwords(reader):
    reader.logon(ZERO)
    new = bytes.fromhex("0102030405A6")
    reader.set_password(new)
    try:
        with pytest.raises(ReaderError) as e:
            reader.logon(ZERO)
        assert e.value.code == Result.Refused
        reader.logon(new)
        reader.change_password(new, bytes.fromhex("111111111111"))
        reader.logon(bytes.fromhex("111111111111"))
        with pytest.raises(ReaderStatusError) as e:
            reader.change_password(new, ZERO)
        assert e.value.code == WRONG_PASSWORD
    finally:
        for old in (bytes.fromhex("111111111111"), new, ZERO):
            try:
                reader.change_password(old, ZERO)
                break
            except ReaderError:
                pass
    reader.logon(ZERO)


def test_card_type(reader):
    card = reader.card_type()
    assert card == pkmifare232.CardType(0x08, bytes.fromhex("DEADBEEF22080400"))
    assert card.uid == bytes.fromhex("DEADBEEF")


def test_read_write_blocks(reader):
    assert reader.read(4) == bytes(16)
    data = bytes(range(48))
    reader.write(4, data)
    assert reader.read(4, 3) == data
    assert reader.read(5, 2) == data[16:]
    reader.write(9, b"abc", offset=5)
    assert reader.read(9) == bytes(5) + b"abc" + bytes(8)
    assert reader.read(9, offset=5, length=3) == b"abc"
    assert reader.read(9, offset=4) == b"\0abc" + bytes(8)
    trailer = reader.read(7)
    assert trailer == bytes(6) + bytes.fromhex("FF078069") + pkmifare232.TRANSPORT_KEY


def test_change_key(reader):
    new = bytes.fromhex("A0A1A2A3A4A5")
    reader.change_key(9, new)
    with pytest.raises(ReaderStatusError) as e:
        reader.read(8)
    assert (e.value.code, e.value.name) == (AUTH_FAILED, "AuthFailed")
    assert e.value.status is ReaderStatus.AuthFailed
    assert reader.read(8, key=new) == bytes(16)
    reader.change_key(8, pkmifare232.TRANSPORT_KEY, old_key=new)
    assert reader.read(8) == bytes(16)


def test_key_b(reader):
    """key_type B sends key mode 4: on a factory sector key B is readable and
    so opens nothing; with access bits that hide it, it reads, writes and
    changes itself, and key A may no longer change itself."""
    with pytest.raises(ReaderStatusError) as e:
        reader.read(8, key=pkmifare232.TRANSPORT_KEY, key_type="B")
    assert e.value.code == AUTH_FAILED
    key_b = bytes.fromhex("B0B1B2B3B4B5")
    reader.write(11, pkmifare232.TRANSPORT_KEY + KEY_B_ACCESS + key_b)  # with key A
    reader.write(8, b"written by key B", key=key_b, key_type=KeyType.B)
    assert reader.read(8, key=key_b, key_type="B") == b"written by key B"
    assert reader.read(8) == b"written by key B"  # key A reads it too
    # Neither key shows in the trailer now.
    assert reader.read(11, key=key_b, key_type="B") == bytes(6) + KEY_B_ACCESS + bytes(6)
    new_b = bytes.fromhex("C0C1C2C3C4C5")
    reader.change_key(9, new_b, old_key=key_b, key_type="B")
    assert reader.read(9, key=new_b, key_type="B") == bytes(16)
    with pytest.raises(ReaderStatusError) as e:
        reader.read(9, key=key_b, key_type="B")
    assert e.value.code == AUTH_FAILED
    with pytest.raises(ReaderStatusError) as e:
        reader.change_key(8, ZERO)
    assert (e.value.code, e.value.name) == (NOT_ALLOWED, "NotAllowed")


def test_reader_key_setting(sim, reader):
    reader.close()
    other = bytes.fromhex("B0B1B2B3B4B5")
    with Reader(port=sim.port) as r:
        r.change_key(12, other)
    with Reader(port=sim.port, key=other) as r:
        assert r.read(12) == bytes(16)
        with pytest.raises(ReaderStatusError):
            r.read(12, key=pkmifare232.TRANSPORT_KEY)


@pytest.mark.parametrize("call, status", [
    (lambda r: r.write(0, bytes(16)), READ_ONLY_BLOCK),  # the manufacturer block
    (lambda r: r.read(64), BAD_ADDRESS),  # a 1K card ends at block 63
    (lambda r: r.read(6, 3), BAD_ADDRESS),  # blocks 6..8 cross a sector
])
def test_reader_statuses_raise(reader, call, status):
    with pytest.raises(ReaderStatusError) as e:
        call(reader)
    err = e.value
    assert err.code == status and err.result is None and err.status == status
    assert (err.name, err.message) == (err.status.name, err.status.message)
    assert str(err) == f"{err.command}: {err.message} (reader status 0x{status:02X}, {err.name})"


def test_no_card(sim, reader):
    sim.command("card remove")
    for call in (reader.card_type, lambda: reader.read(4), lambda: reader.write(4, bytes(16)),
                 lambda: reader.change_key(4, ZERO)):
        with pytest.raises(ReaderStatusError) as e:
            call()
        assert e.value.code == NO_CARD


def test_library_argument_check(reader):
    # offset 10 leaves 6 bytes in the block: the library answers 7
    with pytest.raises(ReaderError) as e:
        reader.read(4, offset=10, length=7)
    assert (e.value.code, e.value.name, e.value.message) == (
        7, "BadArguments", Result.BadArguments.message)
    assert e.value.result is Result.BadArguments
    with pytest.raises(ReaderError) as e:
        reader.write(4, b"1234567", offset=10)
    assert e.value.code == 7


@pytest.mark.parametrize("call, error", [
    (lambda r: r.read(4, 4), ValueError),
    (lambda r: r.read(-1), ValueError),
    (lambda r: r.read(4, key=b"short"), ValueError),
    (lambda r: r.read(4, key_type="C"), ValueError),
    (lambda r: r.write(4, bytes(15)), ValueError),
    (lambda r: r.write(4, bytes(64)), ValueError),
    (lambda r: r.write(4, bytes(17), offset=0), ValueError),
    (lambda r: r.logon(bytes(7)), ValueError),
    (lambda r: r.beep(256), ValueError),
    (lambda r: r.change_key(4, bytes(5)), ValueError),
])
def test_python_argument_checks(reader, call, error):
    """Buffers the library would read past are refused before the call."""
    with pytest.raises(error):
        call(reader)


def test_a_port_is_held_by_one_reader(sim, reader):
    """A second Reader on the same port is refused and says why; after
    close, a new one opens, and the closed one stays closed."""
    with pytest.raises(ReaderError) as e:
        Reader(port=sim.port)
    assert e.value.code == Result.NotOpen
    assert "is held by another program or link" in e.value.message
    reader.close()
    assert reader.closed and reader.device is None
    with pytest.raises(ReaderError) as e:
        reader.version()
    assert e.value.code == Result.NotOpen and e.value.name == "NotOpen"
    with Reader(port=sim.port) as again:
        assert again.version() == bytes([1, 2, 3])
        assert again.device == sim.device
        # The closed Reader does not reach the link the new one opened.
        with pytest.raises(ReaderError) as e:
            reader.version()
        assert e.value.code == Result.NotOpen


def test_a_reader_by_its_device_path(sim, reader):
    reader.close()
    device = os.path.realpath(sim.device)  # the pseudo-terminal itself
    with Reader(port=device) as r:
        assert r.device == device
        assert r.version() == bytes([1, 2, 3])


def test_a_call_waiting_while_its_reader_closes_does_not_reach_the_next(sim, reader):
    """A call from another thread that waits for its turn while its Reader
    is closed and another one opened fails, instead of using the new link."""
    import threading

    got = []
    beeping = threading.Thread(target=lambda: got.append(_outcome(lambda: reader.beep(0, 5))))
    beeping.start()
    time.sleep(0.2)  # the beep holds the turn (3 s)
    waiting = threading.Thread(target=lambda: got.append(_outcome(reader.version)))
    waiting.start()
    time.sleep(0.1)  # it is waiting for its turn now
    reader.close()
    other = Reader(port=sim.port)
    beeping.join(10)
    waiting.join(10)
    try:
        assert got == [Result.NotOpen, Result.NotOpen]
        assert other.version() == bytes([1, 2, 3])
    finally:
        other.close()


def _outcome(call):
    try:
        return call()
    except ReaderError as e:
        return e.code


def test_close_ends_a_running_command(reader):
    import threading

    timer = threading.Timer(0.3, reader.close)
    timer.start()
    start = time.monotonic()
    with pytest.raises(ReaderError) as e:
        reader.beep(0, 5)  # would wait 3.05 s
    timer.join()
    assert e.value.code == Result.NotOpen
    assert time.monotonic() - start < 2


def test_open_failure_names_the_device(sim):
    with pytest.raises(ReaderError) as e:
        Reader(port=9)
    assert e.value.code == Result.NotOpen
    assert f"{sim.port_dir}/com9 does not exist" in e.value.message


def test_threads_share_the_reader(reader):
    """Calls from several threads are serialised, not interleaved."""
    import concurrent.futures

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: reader.version(), range(8)))
    assert results == [bytes([1, 2, 3])] * 8

"""Every result code a misbehaving reader can cause, through the Reader."""
import time

import pytest

from pkmifare232 import Reader, ReaderError, ReaderStatusError, Result

# (simulator fault, Reader call, result): one row per path of the exchange
# for each kind of command (acknowledgement-only, checking, status-returning).
CASES = [
    ("silence", "reset", Result.NoAnswer),
    ("silence", "version", Result.BadAnswer),
    ("silence", "beep", Result.BadAnswer),
    ("silence", "card_type", Result.NoAnswer),
    ("no-reply", "read", Result.NoAnswer),
    ("no-reply", "logon", Result.BadAnswer),
    ("wrong-ack", "reset", Result.Refused),
    ("wrong-ack", "sleep", Result.Refused),
    ("wrong-ack", "state", Result.BadAnswer),
    ("wrong-ack", "change_password", Result.BadAnswer),
    ("merged-ack", "version", Result.BadAnswer),
    ("merged-ack", "write", Result.BadAnswer),
    ("bad-checksum", "version", Result.Refused),
    ("bad-checksum", "card_type", Result.BadReply),
    ("bad-start", "change_key", Result.BadReply),
    ("bad-end", "set_password", Result.Refused),
    ("short-reply", "version", Result.BadAnswer),
    ("short-reply", "state", None),  # 7 bytes become 6, which state accepts
    ("long-reply", "change_password", Result.BadAnswer),
    ("overlong", "read", Result.BadReply),  # cut to 96 bytes: no end byte
    ("late-ack", "card_type", Result.NoAnswer),
    ("late-reply", "version", Result.BadAnswer),
    ("late-reply", "read", Result.NoAnswer),
    ("stale-before", "state", Result.BadAnswer),  # 11 22 33 are not the acknowledgement
    ("stale-before", "read", Result.BadAnswer),
]

CALLS = {
    "reset": lambda r: r.reset(),
    "version": lambda r: r.version(),
    "state": lambda r: r.state(),
    "beep": lambda r: r.beep(0, 0),
    "sleep": lambda r: r.sleep(),
    "logon": lambda r: r.logon(bytes(6)),
    "set_password": lambda r: r.set_password(bytes(6)),
    "change_password": lambda r: r.change_password(bytes(6), bytes(6)),
    "card_type": lambda r: r.card_type(),
    "read": lambda r: r.read(4),
    "write": lambda r: r.write(4, bytes(16)),
    "change_key": lambda r: r.change_key(4, bytes.fromhex("FFFFFFFFFFFF")),
}


@pytest.mark.parametrize("fault, call, result", CASES, ids=[f"{f}-{c}" for f, c, _ in CASES])
def test_fault(sim, reader, fault, call, result):
    if call == "set_password":
        reader.logon(bytes(6))
    sim.command(f"fault {fault} 1")
    if result is None:
        CALLS[call](reader)
        return
    with pytest.raises(ReaderError) as e:
        CALLS[call](reader)
    err = e.value
    assert not isinstance(err, ReaderStatusError)
    assert (err.code, err.name, err.message, err.command) == (
        result, result.name, result.message, call)
    assert err.result is result
    assert result.message in str(err)
    # Once the fault is used up and the rest of the faulty answer is in, a
    # fresh link works again. (The old link would stay one chunk behind.)
    reader.close()
    time.sleep(0.5 if fault.startswith("late") else 0.1)
    with Reader(port=sim.port) as again:
        assert again.version() == bytes([1, 2, 3])


def test_hang_up(tmp_path):
    """A reader that goes away: the waiting command and every later one fail
    at once (2 for status-returning commands, 6 for the others)."""
    import os

    from simulator import Simulator

    saved = os.environ.get("PKMIFARE232_PORT_DIR")
    with Simulator(tmp_path / "ports", 1) as s:
        os.environ["PKMIFARE232_PORT_DIR"] = s.port_dir
        try:
            with Reader(port=s.port) as r:
                s.command("fault hang-up 1")
                with pytest.raises(ReaderError) as e:
                    r.card_type()
                assert e.value.code == Result.BadReply
                start = time.monotonic()
                for call, code in ((r.version, Result.BadAnswer), (r.card_type, Result.BadReply),
                                   (r.reset, Result.BadReply)):
                    with pytest.raises(ReaderError) as e:
                        call()
                    assert e.value.code == code
                assert time.monotonic() - start < 0.5  # no time-outs waited out
        finally:
            if saved is None:
                os.environ.pop("PKMIFARE232_PORT_DIR", None)
            else:
                os.environ["PKMIFARE232_PORT_DIR"] = saved


# The C function answers 0 for a reply that carries fewer or more bytes than
# asked for (and says how many in its length); Reader.read does not.
@pytest.mark.parametrize("fault, carried", [("short-reply", 15), ("long-reply", 17)])
def test_read_raises_unless_exactly_the_wanted_bytes_came(sim, reader, fault, carried):
    sim.command(f"fault {fault} 1")
    with pytest.raises(ReaderError) as e:
        reader.read(4)
    assert e.value.result is Result.BadAnswer
    assert f"carried {carried} data bytes, 16 were asked for" in str(e.value)
    assert reader.read(4) == bytes(16)  # the next read is whole again


def test_card_type_raises_when_the_outputs_were_not_written(reader):
    """A status-only reply with status 0: the library answers 0 and writes
    neither output (as its contract says); the Reader does not make a card
    type of the untouched buffers."""

    class StatusOnly:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def pkm_getcardtype(handle, mode, kind, info):
            return 0

    real = reader._lib
    reader._lib = StatusOnly()
    try:
        with pytest.raises(ReaderError) as e:
            reader.card_type()
        assert e.value.result is Result.BadAnswer
        assert "without a card type" in str(e.value)
    finally:
        reader._lib = real
    assert reader.card_type().info[:4] == bytes.fromhex("DEADBEEF")

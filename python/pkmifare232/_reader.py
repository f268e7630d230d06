"""The high-level Reader: typed methods over the library's handle functions."""
import ctypes
import dataclasses
import enum
import os
import threading

from . import _library
from ._results import ReaderStatus, Result

# The factory key of new cards (not a secret): the default card key.
TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
BLOCK_SIZE = 16
KEY_SIZE = 6
_READ_ROOM = 96  # more than the 90 data bytes a reply can carry


class KeyType(enum.IntEnum):
    """Which key of a sector a card key is (the library's key modes)."""

    A = 0
    B = 4


class ReaderError(Exception):
    """A function answered a nonzero result.

    code: the result byte; name: its name in the library's result table
    ("NoAnswer") or, for a status byte of the reader's own, in the reader's
    status table ("AuthFailed"; "ReaderStatus" for a value it does not
    list); message: what it means; command: the Reader method that failed.
    """

    def __init__(self, command, code, name=None, message=None):
        if name is None or message is None:
            name, message = _describe(code)
        self.command, self.code, self.name, self.message = command, code, name, message
        super().__init__(f"{command}: {message} ({self._which()})")

    def _which(self):
        return f"result {self.code}, {self.name}"

    @property
    def result(self):
        """The Result, or None for a reader status."""
        return _member(Result, self.code)


class ReaderStatusError(ReaderError):
    """A status-returning command got a nonzero status byte from the reader.

    Reader statuses share the code space with the library's codes: a status
    that equals one of them (1, 2, 3, 4, 6, 7, 255) is reported as that code.
    """

    def _which(self):
        # Not "result 17": it would read as one of the library's codes.
        return f"reader status 0x{self.code:02X}, {self.name}"

    @property
    def status(self):
        """The ReaderStatus, or None for a value the status table does not list."""
        return _member(ReaderStatus, self.code)


def _member(table, code):
    try:
        return table(code)
    except ValueError:
        return None


def _describe(code):
    entry = _member(Result, code)
    if entry is None:  # not `or`: Result.Ok is 0, false
        entry = _member(ReaderStatus, code)
    if entry is None:
        return "ReaderStatus", f"the reader answered with status 0x{code:02X}"
    return entry.name, entry.message


def _error(command, code):
    return (ReaderError if _member(Result, code) is not None else ReaderStatusError)(command, code)


# What card_type's outputs hold before the call: a type byte and info bytes
# no reader sends together (an 0xA5/0x5A run).
_SENTINEL = bytes([0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5])


@dataclasses.dataclass(frozen=True)
class CardType:
    """The card type byte and the 8 info bytes (UID first)."""

    type: int
    info: bytes

    @property
    def uid(self):
        """The 4-byte UID at the start of the info bytes."""
        return self.info[:4]


def _secret(value, what):
    value = bytes(value)
    if len(value) != KEY_SIZE:
        raise ValueError(f"{what} must be {KEY_SIZE} bytes, not {len(value)}")
    return (ctypes.c_uint8 * KEY_SIZE).from_buffer_copy(value)


def _key_mode(key_type):
    if isinstance(key_type, str):
        try:
            return KeyType[key_type.upper()]
        except KeyError:
            raise ValueError(f"key_type must be 'A' or 'B', not {key_type!r}") from None
    return KeyType(key_type)


def _int(value, what, lo, hi):
    if not isinstance(value, int) or isinstance(value, bool) or not lo <= value <= hi:
        raise ValueError(f"{what} must be an integer {lo}..{hi}, not {value!r}")
    return value


def _port_text(port):
    """What pkm_open takes: a port number as text, or a device path or name."""
    if isinstance(port, bool):
        raise ValueError(f"port must be a number, a device path or a port name, not {port!r}")
    if isinstance(port, int):
        return str(_int(port, "port", -(2**31), 2**31 - 1))
    if isinstance(port, (str, os.PathLike)):
        text = os.fspath(port)
        if text and "\0" not in text:
            return text
    raise ValueError(f"port must be a number, a device path or a port name, not {port!r}")


class Reader:
    """The reader on `port`, opened at once: a port number (com<port>), a
    device path ("/dev/ttyUSB0") or, on Windows, a port name ("COM12").

        with Reader(port=1) as r:
            print(r.version().hex())

    Any number of Readers may be open in one process, each on its own port;
    calls on different Readers run in parallel, and threads sharing one
    Reader take turns. `key` is the card key used when a method is given
    none; `library` a path to the shared library (see load_library).
    Methods raise ReaderError.
    """

    def __init__(self, port=None, *, key=TRANSPORT_KEY, key_type="A", library=None):
        if port is None:
            port = os.environ.get("PKMIFARE232_PORT", "1")
        text = _port_text(port)
        self.port = port
        self.key = bytes(_secret(key, "key"))
        self.key_type = _key_mode(key_type)
        self._lib = _library.load_library(library)
        self._open = False
        self._handle = None
        self._in_flight = 0  # calls running on the handle (under _state)
        self._state = threading.Lock()
        handle = ctypes.c_void_p()
        if self._lib.pkm_open(text.encode("utf-8", "surrogateescape"), ctypes.byref(handle)) != 0:
            why = _library.last_error(self._lib)
            raise ReaderError(f"open port {port}", Result.NotOpen, "NotOpen",
                              f"could not open port {port}: {why}")
        self._handle = handle.value
        self._open = True

    @property
    def device(self):
        """The device the Reader has open (the library's account), or None
        once closed."""
        buf = ctypes.create_string_buffer(4096)

        def query(handle):
            self._lib.pkm_device(handle, buf, len(buf))
            return 0

        try:
            self._call("device", query)
        except ReaderError:
            return None
        return buf.value.decode("utf-8", "surrogateescape") or None

    # -- lifetime
    def close(self):
        """Closes the link; the Reader cannot be used afterwards. From another
        thread, this ends a running command at once (it raises NotOpen)."""
        with self._state:
            if not self._open:
                return
            self._open = False
            handle = self._handle
        # The library ends a command that is running; the handle stays valid
        # until the last call on it has returned.
        self._lib.pkm_close(handle)
        self._free_if_idle()

    def _free_if_idle(self):
        with self._state:
            if self._open or self._in_flight or self._handle is None:
                return
            handle, self._handle = self._handle, None
        self._lib.pkm_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self):
        return not self._open

    def _call(self, command, fn, *args, ok=(0,)):
        with self._state:
            if not self._open:
                raise ReaderError(command, Result.NotOpen, "NotOpen", "this Reader is closed")
            self._in_flight += 1
            handle = self._handle
        try:
            code = fn(handle, *args)
        finally:
            with self._state:
                self._in_flight -= 1
            self._free_if_idle()
        if code not in ok:
            raise _error(command, code)
        return code

    # -- reader management
    def reset(self):
        """Resets the reader."""
        self._call("reset", self._lib.pkm_resetdv)

    def version(self):
        """The reader's 3 version bytes."""
        out = (ctypes.c_uint8 * 3)()
        self._call("version", self._lib.pkm_getdvver, out)
        return bytes(out)

    def state(self):
        """The reader's state byte."""
        out = ctypes.c_uint8()
        self._call("state", self._lib.pkm_getdvstate, ctypes.byref(out))
        return out.value

    def beep(self, short=1, long=0, *, light=True):
        """Lights and beeps: `short` and `long` are the reader's two counts
        (0..255, about 230 ms and 600 ms each); blocks until they are done."""
        a = _int(short, "short", 0, 255)
        b = _int(long, "long", 0, 255)
        self._call("beep", self._lib.pkm_lightbeepdv, 1 if light else 0, a, b)

    def sleep(self, on=True):
        """The sleep command (on=False sends the wake-up value)."""
        self._call("sleep", self._lib.pkm_sleepdv, 1 if on else 0)

    # -- the reader's password
    def logon(self, password):
        """Logs on with the reader's 6-byte password."""
        self._call("logon", self._lib.pkm_logondv, _secret(password, "password"))

    def set_password(self, password):
        """Sets the reader's password (the reader may want a log-on first)."""
        self._call("set_password", self._lib.pkm_initdvpwd, _secret(password, "password"))

    def change_password(self, old, new):
        """Changes the reader's password from `old` to `new`."""
        self._call("change_password", self._lib.pkm_changedvpwd,
                   _secret(old, "old password"), _secret(new, "new password"))

    # -- the card
    def card_type(self, mode=0):
        """The card's type byte and info bytes (UID first), as a CardType."""
        # The library answers 0 for a status-only reply too, and writes
        # nothing then: outputs still holding the sentinel were not written.
        kind = ctypes.c_uint8(_SENTINEL[0])
        info = (ctypes.c_uint8 * 8).from_buffer_copy(_SENTINEL[1:])
        self._call("card_type", self._lib.pkm_getcardtype,
                   _int(mode, "mode", -(2**31), 2**31 - 1), ctypes.byref(kind), info)
        if bytes([kind.value]) + bytes(info) == _SENTINEL:
            raise ReaderError("card_type", Result.BadAnswer, "BadAnswer",
                              "the reader answered without a card type (a status-only reply)")
        return CardType(kind.value, bytes(info))

    def _address(self, block, count, offset, length, data_len):
        block = _int(block, "block", 0, 0xFFFF)
        if offset is None and length is None:
            return block, _int(count, "count", 1, 3), 0, BLOCK_SIZE * count
        offset = _int(0 if offset is None else offset, "offset", 0, BLOCK_SIZE - 1)
        if length is None:
            length = BLOCK_SIZE - offset if data_len is None else data_len
        return block, 0, offset, _int(length, "length", 0, BLOCK_SIZE)

    def read(self, block, count=1, *, key=None, key_type=None, offset=None, length=None):
        """Reads `count` (1..3) whole blocks from `block` on, within one
        sector; or, with `offset`/`length`, bytes of one block. Returns bytes."""
        block, blocks, offset, length = self._address(block, count, offset, length, None)
        n = ctypes.c_int32(length)
        out = (ctypes.c_uint8 * _READ_ROOM)()
        self._call("read", self._lib.pkm_readcard, block, blocks, offset,
                   self._mode(key_type), self._key(key), ctypes.byref(n), out)
        # 0 means the reader accepted the request; the reply may still carry
        # fewer or more bytes than were asked for.
        if n.value != length:
            raise ReaderError("read", Result.BadAnswer, "BadAnswer",
                              f"the reply carried {n.value} data bytes, {length} were asked for")
        return bytes(out[:length])

    def write(self, block, data, *, key=None, key_type=None, offset=None):
        """Writes whole blocks (16, 32 or 48 bytes of `data`) from `block` on;
        or, with `offset`, bytes into one block."""
        data = bytes(data)
        if offset is None:
            if len(data) not in (16, 32, 48):
                raise ValueError(f"data for whole blocks must be 16, 32 or 48 bytes, not {len(data)}"
                                 " (pass offset= to write part of a block)")
            block, blocks, offset, length = self._address(block, len(data) // 16, None, None, None)
        else:
            block, blocks, offset, length = self._address(block, 1, offset, None, len(data))
        buf = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data.ljust(1, b"\0"))
        self._call("write", self._lib.pkm_writecard, block, blocks, offset,
                   self._mode(key_type), self._key(key), length, buf)

    def change_key(self, block, new_key, *, old_key=None, key_type=None):
        """Changes key A (or B) of the sector that holds `block`; `old_key`
        is that key's current value (default: the Reader's key)."""
        self._call("change_key", self._lib.pkm_changepwd, _int(block, "block", 0, 0xFFFF),
                   self._mode(key_type), self._key(old_key), _secret(new_key, "new key"))

    def _key(self, key):
        return _secret(self.key if key is None else key, "key")

    def _mode(self, key_type):
        return int(self.key_type if key_type is None else _key_mode(key_type))

"""PkMifare232 from Python: the card reader library over ctypes.

    from pkmifare232 import Reader
    with Reader(port=1) as r:
        print(r.version().hex(), r.card_type().uid.hex())
        data = r.read(4)

Any number of Readers may be open at once, one per port. Low level:
load_library() returns the library with the 14 functions' and the handle
functions' argtypes and restype declared; Result holds the library's result codes,
ReaderStatus the status bytes the reader sends.
"""
from ._library import HANDLE_PROTOTYPES, PROTOTYPES, LibraryNotFoundError, load_library, loaded_from, loader_name
from ._reader import (BLOCK_SIZE, KEY_SIZE, TRANSPORT_KEY, CardType, KeyType, Reader,
                      ReaderError, ReaderStatusError)
from ._results import MESSAGES, STATUS_MESSAGES, ReaderStatus, Result

__all__ = [
    "BLOCK_SIZE", "HANDLE_PROTOTYPES", "KEY_SIZE", "MESSAGES", "PROTOTYPES", "TRANSPORT_KEY", "CardType",
    "KeyType", "LibraryNotFoundError", "Reader", "ReaderError", "ReaderStatusError",
    "ReaderStatus", "Result", "STATUS_MESSAGES", "load_library", "loaded_from", "loader_name",
]
__version__ = "1.1.0"

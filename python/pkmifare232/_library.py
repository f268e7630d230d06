"""Finding and loading the shared library, and declaring its functions: the
14 device functions and the handle functions (pkm_*) that Reader uses.

The library is loaded once per process; every Reader of the process uses
that one copy, each through a handle of its own.
"""
import ctypes
import ctypes.util
import os
import sys
import threading

ENV_LIBRARY = "PKMIFARE232_LIBRARY"

if sys.platform == "win32":
    # A bare name is looked up next to python.exe, in System32 and in folders
    # given to os.add_dll_directory (not on PATH: ctypes.util.find_library
    # below covers PATH).
    _FILE_NAMES = ("PkMifare232.dll",)
    _SYSTEM_NAMES = ("PkMifare232.dll",)
    _SYSTEM_HINT = "put PkMifare232.dll in a folder on PATH or next to python.exe"
elif sys.platform == "darwin":
    _FILE_NAMES = ("libPkMifare232.1.dylib", "libPkMifare232.dylib")
    _SYSTEM_NAMES = _FILE_NAMES
    _SYSTEM_HINT = "install it where the system loader finds it (DYLD_LIBRARY_PATH)"
else:
    # The SONAME first: it is what an installed runtime package provides.
    _FILE_NAMES = ("libPkMifare232.so.1", "libPkMifare232.so")
    _SYSTEM_NAMES = _FILE_NAMES
    _SYSTEM_HINT = "install it where the system loader finds it (ldconfig, LD_LIBRARY_PATH)"

_u8 = ctypes.c_uint8
_i32 = ctypes.c_int32
_pu8 = ctypes.POINTER(ctypes.c_uint8)
_pi32 = ctypes.POINTER(ctypes.c_int32)

# name: argtypes; every function returns one unsigned byte, the result code.
PROTOTYPES = {
    "Pelk_232_opencom": (_i32,),
    "Pelk_232_closecom": (),
    "Pelk_232_resetdv": (),
    "Pelk_232_getdvver": (_pu8,),
    "Pelk_232_getdvstate": (_pu8,),
    "Pelk_232_lightbeepdv": (_i32, _i32, _i32),
    "Pelk_232_sleepdv": (_i32,),
    "Pelk_232_logondv": (_pu8,),
    "Pelk_232_initdvpwd": (_pu8,),
    "Pelk_232_changedvpwd": (_pu8, _pu8),
    "Pelk_232_getcardtype": (_i32, _pu8, _pu8),
    "Pelk_232_readcard": (_i32, _i32, _i32, _i32, _pu8, _pi32, _pu8),
    "Pelk_232_writecard": (_i32, _i32, _i32, _i32, _pu8, _i32, _pu8),
    "Pelk_232_changepwd": (_i32, _i32, _pu8, _pu8),
}
RESTYPE = _u8

_handle = ctypes.c_void_p
_text = ctypes.c_char_p
_size = ctypes.c_size_t

# The handle functions: name: (argtypes, restype). The 14 operations take
# the handle first and otherwise the arguments of their Pelk_232_ function.
HANDLE_PROTOTYPES = {
    "pkm_version": ((), _text),
    "pkm_open": ((_text, ctypes.POINTER(_handle)), _u8),
    "pkm_reopen": ((_handle, _text), _u8),
    "pkm_close": ((_handle,), _u8),
    "pkm_free": ((_handle,), None),
    "pkm_default": ((), _handle),
    "pkm_last_error": ((_text, _size), _size),
    "pkm_device": ((_handle, _text, _size), _size),
}
HANDLE_PROTOTYPES.update({"pkm_" + name[len("Pelk_232_"):]: ((_handle,) + args, _u8)
                          for name, args in PROTOTYPES.items()})

_loaded = None  # (path or name it was loaded from, CDLL)
_load_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded; `tried` lists (place, why)."""

    def __init__(self, tried):
        self.tried = list(tried)
        lines = ["the PkMifare232 library could not be loaded; tried, in order:"]
        lines += [f"  {place}: {why}" for place, why in self.tried]
        lines.append(
            f"Pass Reader(library=PATH), set {ENV_LIBRARY}=/path/to/{_FILE_NAMES[0]}, "
            f"copy the library into the package folder, or {_SYSTEM_HINT}."
        )
        super().__init__("\n".join(lines))


def declare(lib):
    """Sets argtypes and restype of the 14 functions and of the handle
    functions on a loaded library."""
    for name, argtypes in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = RESTYPE
    for name, (argtypes, restype) in HANDLE_PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = restype
    return lib


def last_error(lib):
    """The calling thread's account of its last failed open."""
    buf = ctypes.create_string_buffer(512)
    lib.pkm_last_error(buf, len(buf))
    return buf.value.decode("utf-8", "replace")


def loader_name(platform=sys.platform, pointer_size=ctypes.sizeof(ctypes.c_void_p)):
    """The ctypes loader that matches the library's calling convention.

    32-bit Windows: PkMifare232.dll's 14 functions are __stdcall (the callee
    removes its arguments from the stack), exported under their plain names,
    so they are loaded with WinDLL; through CDLL the caller would remove the
    arguments a second time and corrupt its stack. 64-bit Windows and every
    other system have one C convention: CDLL.
    """
    return "WinDLL" if platform == "win32" and pointer_size == 4 else "CDLL"


def _open(path):
    return declare(getattr(ctypes, loader_name())(path))


def _candidates(path):
    """(place description, thing to load or None, why it was skipped)."""
    if path is not None:
        yield f"explicit path {path}", os.fspath(path), None
        return  # an explicit choice is not replaced by another copy
    env = os.environ.get(ENV_LIBRARY)
    if env:
        yield f"${ENV_LIBRARY}={env}", env, None
        return
    yield f"${ENV_LIBRARY}", None, "not set"
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _FILE_NAMES:
        yield f"package folder {os.path.join(here, name)}", os.path.join(here, name), None
    for name in _SYSTEM_NAMES:
        yield f"system loader {name}", name, None
    found = ctypes.util.find_library("PkMifare232")
    if found and found not in _SYSTEM_NAMES:
        yield f"system loader {found}", found, None


def load_library(path=None):
    """Loads the library (once per process) and returns the ctypes handle.

    Looks at `path` if given, else $PKMIFARE232_LIBRARY if set (either of
    them alone: a named library that fails to load is an error, not a reason
    to pick up another copy), else the package's own folder, else the system
    loader's search (ldconfig cache, LD_LIBRARY_PATH, rpath).
    """
    global _loaded
    with _load_lock:
        if _loaded is not None:
            where, lib = _loaded
            if path is not None and os.path.realpath(path) != os.path.realpath(where):
                raise RuntimeError(
                    f"the library is already loaded from {where}; a process loads it "
                    f"once, so {path} cannot be loaded as well"
                )
            return lib
        tried = []
        for place, target, skipped in _candidates(path):
            if target is None:
                tried.append((place, skipped))
                continue
            is_file = os.sep in target or (os.altsep and os.altsep in target)
            if is_file and not os.path.exists(target):
                tried.append((place, "no such file"))
                continue
            try:
                lib = _open(target)
            except (OSError, AttributeError) as e:
                tried.append((place, str(e) or type(e).__name__))
                continue
            _loaded = (target, lib)
            return lib
        raise LibraryNotFoundError(tried)


def loaded_from():
    """Where the library was loaded from, or None before it is loaded."""
    return None if _loaded is None else _loaded[0]

"""The ctypes layer: prototypes, the result enum, finding the library."""
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import pkmifare232
from pkmifare232 import HANDLE_PROTOTYPES, MESSAGES, PROTOTYPES, Result

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
ROOT = PYTHON_DIR.parent


def test_result_enum_is_generated_from_the_table():
    done = subprocess.run([sys.executable, str(PYTHON_DIR / "gen_results.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_result_enum_matches_the_header_constants():
    header = (ROOT / "include" / "PkMifare232" / "PkMifare232.h").read_text()
    constants = {int(v) for v in re.findall(r"#define PKM_RESULT_\w+ (\d+)", header)}
    assert constants == {int(r) for r in Result}
    assert set(MESSAGES) == set(Result) and all(MESSAGES.values())
    assert Result.NoAnswer.message == "no answer from the reader within 1 s"


def test_key_types_match_the_header_key_modes():
    header = (ROOT / "include" / "PkMifare232" / "PkMifare232.h").read_text()
    modes = dict(re.findall(r"#define PKM_KEY_([AB]) (\d+)", header))
    assert {k: int(v) for k, v in modes.items()} == {t.name: int(t) for t in pkmifare232.KeyType}


def test_reader_statuses_avoid_result_codes():
    """A status is told from a result by its value (ReaderStatusError)."""
    statuses = {int(s) for s in pkmifare232.ReaderStatus} - {0}
    assert statuses and not statuses & {int(r) for r in Result}
    assert pkmifare232.ReaderStatus.AuthFailed.message == "the key does not open the sector"
    assert set(pkmifare232.STATUS_MESSAGES) == set(pkmifare232.ReaderStatus)


@pytest.mark.parametrize("code, cls, name, text", [
    (4, "ReaderError", "NoAnswer", "read: no answer from the reader within 1 s (result 4, NoAnswer)"),
    (0x10, "ReaderStatusError", "NoCard",
     "read: no card in the field (reader status 0x10, NoCard)"),
    (0x5A, "ReaderStatusError", "ReaderStatus",
     "read: the reader answered with status 0x5A (reader status 0x5A, ReaderStatus)"),
])
def test_error_names_and_messages(code, cls, name, text):
    from pkmifare232._reader import _error

    err = _error("read", code)
    assert (type(err).__name__, err.code, err.name, str(err)) == (cls, code, name, text)


def test_prototypes_declared():
    lib = pkmifare232.load_library()
    assert len(PROTOTYPES) == 14
    for name, argtypes in PROTOTYPES.items():
        fn = getattr(lib, name)
        assert fn.restype is ctypes.c_uint8 and tuple(fn.argtypes) == argtypes
    assert len(HANDLE_PROTOTYPES) == 22
    for name, (argtypes, restype) in HANDLE_PROTOTYPES.items():
        fn = getattr(lib, name)
        assert fn.restype is restype and tuple(fn.argtypes) == argtypes
    assert lib.pkm_version().decode() == pkmifare232.__version__


def test_low_level_calls_on_a_closed_link(sim):
    lib = pkmifare232.load_library()
    ver = (ctypes.c_uint8 * 3)()
    assert lib.Pelk_232_closecom() == 0
    assert lib.Pelk_232_getdvver(ver) == Result.NotOpen
    key = (ctypes.c_uint8 * 6)(*[0xFF] * 6)
    n = ctypes.c_int32(16)
    data = (ctypes.c_uint8 * 96)()
    # The link check comes before the argument check.
    assert lib.Pelk_232_readcard(4, 4, 0, 0, key, ctypes.byref(n), data) == Result.NotOpen
    assert lib.Pelk_232_opencom(sim.port) == 0
    try:
        assert lib.Pelk_232_opencom(sim.port) == 1  # already open
        assert lib.Pelk_232_readcard(4, 4, 0, 0, key, ctypes.byref(n), data) == Result.BadArguments
        assert lib.Pelk_232_readcard(4, 1, 0, 0, key, ctypes.byref(n), data) == 0
        assert n.value == 16
        # a result above 127 reads as such: restype is an unsigned byte
        assert lib.Pelk_232_logondv((ctypes.c_uint8 * 6)(1, 2, 3, 4, 5, 6)) == 255
    finally:
        lib.Pelk_232_closecom()


def _load_in_child(env_changes, code="import pkmifare232; pkmifare232.load_library(); "
                   "print(pkmifare232.loaded_from())", path=None):
    env = dict(os.environ)
    env.pop("PKMIFARE232_LIBRARY", None)
    env.pop("LD_LIBRARY_PATH", None)
    env["PYTHONPATH"] = str(path or PYTHON_DIR)
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          cwd="/",
                          timeout=60)


def _system_has_library():
    return ctypes.util.find_library("PkMifare232") is not None


def test_library_from_environment():
    lib = os.environ["PKMIFARE232_LIBRARY"]
    done = _load_in_child({"PKMIFARE232_LIBRARY": lib})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == lib


def test_library_from_explicit_path():
    lib = os.environ["PKMIFARE232_LIBRARY"]
    done = _load_in_child({"PKMIFARE232_LIBRARY": "/nowhere/libPkMifare232.so.1"},
                          f"import pkmifare232; pkmifare232.load_library({lib!r}); "
                          "print(pkmifare232.loaded_from())")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == lib


def test_named_library_missing_is_an_error_not_a_fallback():
    done = _load_in_child({"PKMIFARE232_LIBRARY": "/nowhere/libPkMifare232.so.1"})
    assert done.returncode != 0
    assert "$PKMIFARE232_LIBRARY=/nowhere/libPkMifare232.so.1: no such file" in done.stderr
    assert "package folder /" not in done.stderr


def test_library_from_package_folder(tmp_path):
    shutil.copytree(PYTHON_DIR / "pkmifare232", tmp_path / "pkmifare232")
    shutil.copy(os.environ["PKMIFARE232_LIBRARY"], tmp_path / "pkmifare232" / "libPkMifare232.so.1")
    done = _load_in_child({}, path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(tmp_path / "pkmifare232" / "libPkMifare232.so.1")


def test_library_from_system_loader(tmp_path):
    folder = tmp_path / "lib"
    folder.mkdir()
    shutil.copy(os.environ["PKMIFARE232_LIBRARY"], folder / "libPkMifare232.so.1")
    done = _load_in_child({"LD_LIBRARY_PATH": str(folder)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "libPkMifare232.so.1"


@pytest.mark.skipif(_system_has_library(), reason="a system-wide libPkMifare232 is installed")
def test_not_found_names_every_place():
    done = _load_in_child({})
    assert done.returncode != 0
    err = done.stderr
    assert "LibraryNotFoundError" in err
    for place in ("$PKMIFARE232_LIBRARY: not set",
                  f"package folder {PYTHON_DIR / 'pkmifare232' / 'libPkMifare232.so.1'}: no such file",
                  "package folder", "system loader libPkMifare232.so.1:",
                  "system loader libPkMifare232.so:"):
        assert place in err


@pytest.mark.parametrize("platform, pointer_size, loader", [
    ("win32", 4, "WinDLL"),   # x86 Windows: the functions are __stdcall
    ("win32", 8, "CDLL"),     # x64 Windows: one convention
    ("linux", 8, "CDLL"),
    ("linux", 4, "CDLL"),
    ("darwin", 8, "CDLL"),
])
def test_loader_matches_the_calling_convention(platform, pointer_size, loader):
    assert pkmifare232.loader_name(platform, pointer_size) == loader


def _windows_def(arch):
    dist = pathlib.Path(os.environ.get("PKMIFARE232_WINDOWS_DIST", ROOT / "build/windows/dist"))
    path = dist / arch / "PkMifare232.def"
    if not path.exists():
        pytest.skip(f"no Windows build at {path} (./scripts/build-windows.sh)")
    return {m[1]: m[2] for m in re.finditer(r"^\s*((?:Pelk_232|pkm)_\w+)(?: = \w+@(\d+))? @\d+$",
                                            path.read_text(), re.M)}


def test_prototypes_match_the_windows_dlls():
    """What the loader assumes of PkMifare232.dll: on x86 every function is
    __stdcall (the linker's stdcall name carries @N, N the bytes of its
    arguments, 4 for each int32 or pointer), so WinDLL with PROTOTYPES
    pops exactly what it pushed; on x64 there is no such decoration. Both
    export the plain names ctypes looks up."""
    x86, x64 = _windows_def("x86"), _windows_def("x64")
    assert set(x86) == set(x64) == set(PROTOTYPES) | set(HANDLE_PROTOTYPES)
    sizes = {name: 4 * len(args) for name, args in PROTOTYPES.items()}
    sizes.update({name: 4 * len(args) for name, (args, _) in HANDLE_PROTOTYPES.items()})
    assert {name: int(n) for name, n in x86.items()} == sizes
    assert set(x64.values()) == {None}

"""The C interface of libzembrol (include/zembrol.h 1.1), declared for ctypes.

ctypes binds the library's stable C interface at run time: nothing is
compiled, so the package is the same on every machine and every Python 3, and
serves libzembrol 1.1 and any later 1.x (the library keeps its interface
within a major version, and its SONAME names that version).
"""

from __future__ import annotations

import ctypes
import os
import sysconfig
import threading
from typing import List, Optional, Tuple

SAMPLE_RATE = 44100
CHANNELS = 2
TRACKS = 16
MELODY_TRACKS = 8
MAX_CHUNK_FRAMES = 32768
LOOP_FOREVER = -1
MAX_LOOP_COUNT = 99
NO_VALUE = 255
SONAME = "libzembrol.so.1"
# The C interface's ranges, checked here because ctypes cuts a Python int to
# the argument's width without a word (2**32 + 1 loops would be 1).
INT_RANGE = (-2**31, 2**31 - 1)
UINT16_RANGE = (0, 2**16 - 1)
UINT64_RANGE = (0, 2**64 - 1)

OK = 0
ERROR_STATE = 5


class SongInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("step_ms", ctypes.c_uint16),
        ("loop_start", ctypes.c_int32),
        ("loop_end", ctypes.c_int32),
        ("note_count", ctypes.c_uint16 * TRACKS),
        ("wave_index", ctypes.c_uint8 * MELODY_TRACKS),
        ("one_shot", ctypes.c_uint8 * MELODY_TRACKS),
        ("fine_tune", ctypes.c_uint16 * MELODY_TRACKS),
        ("header_bytes", ctypes.c_uint8 * 2),
        ("version", ctypes.c_int),
        ("file_bytes", ctypes.c_uint64),
        ("expected_bytes", ctypes.c_uint64),
        ("damaged", ctypes.c_int),
    ]


class Loop(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("loop_start", ctypes.c_uint64),
        ("loop_length", ctypes.c_uint64),
        ("exact", ctypes.c_int),
        ("differing_samples", ctypes.c_uint64),
        ("largest_step", ctypes.c_int32),
        # Since 1.1; a 1.0 library fills the record only up to largest_step
        # and leaves these as the caller set them.
        ("passes", ctypes.c_int32),
        ("proven", ctypes.c_int),
        ("searched_frames", ctypes.c_uint64),
    ]


class Note(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("position", ctypes.c_int32),
        ("key", ctypes.c_uint8),
        ("length", ctypes.c_uint8),
        ("volume", ctypes.c_uint8),
        ("pan", ctypes.c_uint8),
    ]


_data_p = ctypes.c_void_p
_engine_p = ctypes.c_void_p
_u64 = ctypes.c_uint64
_P = ctypes.POINTER

# name: (result type, argument types)
_FUNCTIONS = {
    "zembrol_result_string": (ctypes.c_char_p, [ctypes.c_int]),
    "zembrol_version": (ctypes.c_char_p, []),
    "zembrol_version_number": (ctypes.c_uint, []),
    "zembrol_data_load": (ctypes.c_int, [ctypes.c_char_p, _P(_data_p)]),
    "zembrol_data_load_memory": (
        ctypes.c_int,
        [ctypes.c_void_p, ctypes.c_size_t, _P(ctypes.c_void_p), _P(ctypes.c_size_t), _P(_data_p)],
    ),
    "zembrol_data_error": (ctypes.c_char_p, [_data_p]),
    "zembrol_data_free": (None, [_data_p]),
    "zembrol_engine_new": (ctypes.c_int, [_data_p, _P(_engine_p)]),
    "zembrol_engine_error": (ctypes.c_char_p, [_engine_p]),
    "zembrol_engine_free": (None, [_engine_p]),
    "zembrol_load_song_file": (ctypes.c_int, [_engine_p, ctypes.c_char_p]),
    "zembrol_load_song_memory": (ctypes.c_int, [_engine_p, ctypes.c_char_p, ctypes.c_size_t]),
    "zembrol_set_loop_count": (ctypes.c_int, [_engine_p, ctypes.c_int]),
    "zembrol_get_loop_count": (ctypes.c_int, [_engine_p, _P(ctypes.c_int)]),
    "zembrol_set_fade": (ctypes.c_int, [_engine_p, _u64]),
    "zembrol_get_fade": (ctypes.c_int, [_engine_p, _P(_u64)]),
    "zembrol_set_track_mask": (ctypes.c_int, [_engine_p, ctypes.c_uint16]),
    "zembrol_get_track_mask": (ctypes.c_int, [_engine_p, _P(ctypes.c_uint16)]),
    "zembrol_render": (
        ctypes.c_int,
        [_engine_p, ctypes.c_void_p, ctypes.c_int, _P(ctypes.c_int), _P(ctypes.c_int)],
    ),
    "zembrol_length": (ctypes.c_int, [_engine_p, _P(_u64)]),
    "zembrol_wrap_frame": (ctypes.c_int, [_engine_p, ctypes.c_int, _P(_u64)]),
    "zembrol_position": (ctypes.c_int, [_engine_p, _P(_u64)]),
    "zembrol_seek": (ctypes.c_int, [_engine_p, _u64]),
    "zembrol_song_info_get": (ctypes.c_int, [_engine_p, _P(SongInfo)]),
    "zembrol_note_get": (ctypes.c_int, [_engine_p, ctypes.c_int, ctypes.c_int, _P(Note)]),
    "zembrol_find_loop": (ctypes.c_int, [_engine_p, _u64, _P(Loop)]),
    "zembrol_track_mask_parse": (
        ctypes.c_int,
        [ctypes.c_char_p, _P(ctypes.c_uint16), ctypes.c_char_p, ctypes.c_size_t],
    ),
}

# The output stage's calls, bound where the loaded library has them: one
# without them still serves everything else, and the package says what
# needs them.
_LATER_FUNCTIONS = {
    "zembrol_render_float": (
        ctypes.c_int,
        [_engine_p, _P(ctypes.c_float), ctypes.c_int, _P(ctypes.c_int), _P(ctypes.c_int)],
    ),
    "zembrol_set_output_rate": (ctypes.c_int, [_engine_p, ctypes.c_int]),
    "zembrol_get_output_rate": (ctypes.c_int, [_engine_p, _P(ctypes.c_int)]),
}

PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))
# A wheel carries the library and the data laid out as an install prefix
# has them (lib/, share/zembrol/data), so that one rule finds the data
# beside whichever library is loaded.
BUNDLE_FOLDER = os.path.join(PACKAGE_FOLDER, "_bundle")


class LibraryNotFound(OSError):
    """No libzembrol.so.1 could be loaded."""


def library_candidates() -> List[str]:
    """Where the library is looked for, in order: ZEMBROL_LIBRARY alone if
    set; else the library bundled in a wheel, the one under the prefix the
    package was installed into (cmake --install --prefix P puts the package
    in P/lib/python3/dist-packages and the library in P/lib), then the
    dynamic loader's own search by SONAME."""
    named = os.environ.get("ZEMBROL_LIBRARY")
    if named:
        return [named]
    prefix = os.path.normpath(os.path.join(PACKAGE_FOLDER, "..", "..", "..", ".."))
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    folders = [os.path.join(BUNDLE_FOLDER, "lib"), os.path.join(prefix, "lib")]
    if multiarch:
        folders.append(os.path.join(prefix, "lib", multiarch))
    found = [os.path.join(f, SONAME) for f in folders if os.path.exists(os.path.join(f, SONAME))]
    return found + [SONAME]


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(loaded: ctypes.CDLL) -> Optional[str]:
    # The file the loader chose for a SONAME, so that the data beside it is
    # found as for a library named by its path.
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    info = _DlInfo()
    address = ctypes.cast(loaded.zembrol_version, ctypes.c_void_p)
    if not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.path.abspath(os.fsdecode(info.dli_fname))


_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()
library_path: Optional[str] = None  #: the file of the loaded library, once loaded


def _load() -> Tuple[ctypes.CDLL, Optional[str]]:
    failures = []
    for candidate in library_candidates():
        try:
            loaded = ctypes.CDLL(candidate)
            return loaded, os.path.abspath(candidate) if os.sep in candidate else _file_of(loaded)
        except OSError as error:
            failures.append(str(error))
    raise LibraryNotFound(
        f"{SONAME} could not be loaded ({'; '.join(failures)}): install libzembrol1, or set "
        f"ZEMBROL_LIBRARY to the library's file, such as build/lib/{SONAME}")


def library() -> ctypes.CDLL:
    """The loaded library (see :func:`library_candidates`), loaded once."""
    global _library, library_path
    with _library_lock:
        if _library is None:
            loaded, path = _load()
            for name, (result, arguments) in _FUNCTIONS.items():
                function = getattr(loaded, name)
                function.restype = result
                function.argtypes = arguments
            for name, (result, arguments) in _LATER_FUNCTIONS.items():
                if hasattr(loaded, name):
                    function = getattr(loaded, name)
                    function.restype = result
                    function.argtypes = arguments
            library_path = path
            _library = loaded
        return _library


def has(name: str) -> bool:
    """Whether the loaded library has the call ``name`` (one of 1.1's)."""
    return hasattr(library(), name)


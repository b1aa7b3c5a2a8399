"""The C interface of libzembrol (include/zembrol.h 1.1), declared for ctypes.

ctypes binds the library's stable C interface at run time: nothing is
compiled, so the package is the same on every machine and every Python 3, and
serves any libzembrol 1.x (the library keeps its interface within a major
version, and its SONAME names that version).
"""

from __future__ import annotations

import ctypes
import os
from typing import Optional

SAMPLE_RATE = 44100
CHANNELS = 2
TRACKS = 16
MELODY_TRACKS = 8
MAX_CHUNK_FRAMES = 32768
LOOP_FOREVER = -1
MAX_LOOP_COUNT = 99
NO_VALUE = 255
SONAME = "libzembrol.so.1"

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
    "zembrol_track_mask_parse": (
        ctypes.c_int,
        [ctypes.c_char_p, _P(ctypes.c_uint16), ctypes.c_char_p, ctypes.c_size_t],
    ),
}

_library: Optional[ctypes.CDLL] = None
library_path: Optional[str] = None


def library() -> ctypes.CDLL:
    """The loaded library: ZEMBROL_LIBRARY if set (a build's lib/), else the
    system's libzembrol.so.1 through the dynamic loader."""
    global _library, library_path
    if _library is None:
        path = os.environ.get("ZEMBROL_LIBRARY") or SONAME
        loaded = ctypes.CDLL(path)
        for name, (result, arguments) in _FUNCTIONS.items():
            function = getattr(loaded, name)
            function.restype = result
            function.argtypes = arguments
        _library = loaded
        library_path = path if os.sep in path else None
    return _library

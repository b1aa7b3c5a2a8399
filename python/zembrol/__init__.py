"""Zembrol: step-sequenced songs (``*.org``, ``audio/x-organya``) rendered into
16-bit stereo audio at 44100 Hz, exact to the bit, as NumPy arrays.

    >>> import zembrol
    >>> frames = zembrol.render("song.org", loops=2)    # int16, shape (frames, 2)
    >>> data, samplerate = zembrol.read("song.org")     # as sound-file readers give

    >>> with zembrol.Engine("song.org", loops=-1) as engine:   # for ever: a game
    ...     chunk = engine.read(1024)

The frames are the same bytes ``zembrol-render`` writes. The instrument data
(waveform bank and drum files) is found as the programs find it: the ``data``
argument, then ``ZEMBROL_DATA``, then the ``share/zembrol/data`` installed
beside the library (the library's own lookup, the same for every client: a
wheel's bundle, an install prefix's, the system's).

An :class:`Engine` may be shared by threads: each call holds the engine's
lock, so calls from two threads take turns.
"""

from __future__ import annotations

import ctypes
import math
import operator
import os
import sys
import threading
import warnings
import weakref
from dataclasses import dataclass
from typing import Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _library as _c

__all__ = [
    "SAMPLE_RATE",
    "CHANNELS",
    "LOOP_FOREVER",
    "MAX_SECONDS",
    "ZembrolError",
    "DamagedSongWarning",
    "LibraryNotFound",
    "ERROR_DATA",
    "ERROR_SONG",
    "ERROR_MEMORY",
    "ERROR_ARGUMENT",
    "ERROR_STATE",
    "Data",
    "Engine",
    "SongInfo",
    "Note",
    "Loop",
    "read",
    "render",
    "track_mask",
    "version",
]

SAMPLE_RATE = _c.SAMPLE_RATE
CHANNELS = _c.CHANNELS
LOOP_FOREVER = _c.LOOP_FOREVER
#: The longest render() and read() start on unless told otherwise, and the
#: longest stretch find_loop() searches: zembrol-render's --max-seconds.
MAX_SECONDS = 3600.0
LibraryNotFound = _c.LibraryNotFound

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Tracks = Union[str, int, Iterable[Union[str, int]]]


# The library's result codes, as ZembrolError.code has them.
ERROR_DATA = 1  #: the waveform bank or a drum file failed
ERROR_SONG = 2  #: the song can't be read or isn't a song
ERROR_MEMORY = 3
ERROR_ARGUMENT = 4  #: a value out of range
ERROR_STATE = 5  #: not in this state (no end to measure, ...)


class ZembrolError(Exception):
    """A call of the library failed. ``str(error)`` is the library's own
    message, the text the Zembrol programs show; ``code`` is the result
    code (:data:`ERROR_SONG`, :data:`ERROR_DATA`, ...) and ``result`` the
    library's text for it."""

    def __init__(self, message: str, code: int, result: str) -> None:
        super().__init__(message)
        self.code = code
        self.result = result


class DamagedSongWarning(UserWarning):
    """The song file ends before its notes do; the rest plays as silence
    (``strict=True`` raises :class:`ZembrolError` instead)."""


def _integer(value: object, lowest: int, highest: int, what: str) -> int:
    # ctypes would cut an int to the argument's width and truncate a float:
    # both are refused here, with the range the call takes.
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what}: a whole number, not {value!r}") from None
    if not lowest <= number <= highest:
        raise ValueError(f"{what}, not {number}")
    return number


def _duration(frames: int, rate: int) -> str:
    seconds = frames // rate
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def _frame_bound(max_seconds: Optional[float], rate: int) -> Optional[int]:
    if max_seconds is None:
        return None
    if not max_seconds >= 0 or math.isinf(max_seconds):
        raise ValueError(f"max_seconds must be a number of seconds, 0 or more, or None, not {max_seconds}")
    return int(math.floor(max_seconds * rate + 0.5))


def _check(code: int, message: Optional[bytes]) -> None:
    if code != _c.OK:
        name = _c.library().zembrol_result_string(code).decode()
        raise ZembrolError((message or b"").decode(errors="replace") or name, code, name)


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _c.library().zembrol_version().decode()


class Data:
    """The instrument data: the waveform bank and the six drum files, loaded
    once and shared, read-only, by any number of engines.

    ``folder`` holds Wave100.dat and Sound/96.pxt ... Sound/9B.pxt; None finds
    it as every Zembrol program does (``ZEMBROL_DATA``, then the data
    installed beside the library); ``folder`` is then None."""

    def __init__(self, folder: Optional[PathLike] = None) -> None:
        self._lock = threading.Lock()
        self._handle = ctypes.c_void_p()
        self._engines: "weakref.WeakSet[Engine]" = weakref.WeakSet()
        self.folder = os.fspath(folder) if folder is not None else None
        lib = _c.library()
        code = lib.zembrol_data_load(
            os.fsencode(self.folder) if self.folder is not None else None, ctypes.byref(self._handle))
        if code != _c.OK:
            message = lib.zembrol_data_error(self._handle) if self._handle else None
            lib.zembrol_data_free(self._handle)
            self._handle = ctypes.c_void_p()
            _check(code, message)

    def close(self) -> None:
        """Frees the data. ValueError while an engine over it is open: the
        engines read it as they render."""
        with self._lock:
            if any(engine._handle for engine in self._engines):
                raise ValueError("the data is in use by an open Engine: close the engines first")
            if self._handle:
                _c.library().zembrol_data_free(self._handle)
                self._handle = ctypes.c_void_p()

    def __del__(self) -> None:
        # Only once no engine holds it (each keeps a reference).
        if getattr(self, "_lock", None) is not None:
            self.close()


_shared_data: Optional[Data] = None
_shared_data_lock = threading.Lock()


def _default_data() -> Data:
    global _shared_data
    with _shared_data_lock:
        if _shared_data is None:
            _shared_data = Data()
        return _shared_data


def track_mask(mute: Tracks = (), solo: Tracks = ()) -> int:
    """The mask of heard tracks (bit t for track t) for zembrol-render's
    ``--mute`` and ``--solo``: tracks named "m1"-"m8" (melody) and "d1"-"d8"
    (drums), ranges of one kind such as "m2-m5", comma-separated lists of
    those, or indices 0-15. Solo hears only its tracks, less any muted."""
    return (_tracks(solo) or 0xFFFF) & ~_tracks(mute) & 0xFFFF


def _tracks(tracks: Tracks) -> int:
    if isinstance(tracks, (str, int)):
        tracks = [tracks]
    mask = 0
    for item in tracks:
        if isinstance(item, int):
            if not 0 <= item < _c.TRACKS:
                raise ValueError(f"track {item} is not 0-15")
            mask |= 1 << item
            continue
        # The library's parser: the lists zembrol-render takes, its messages.
        parsed = ctypes.c_uint16()
        message = ctypes.create_string_buffer(256)
        if _c.library().zembrol_track_mask_parse(
                item.encode(), ctypes.byref(parsed), message, len(message)) != _c.OK:
            raise ValueError(message.value.decode(errors="replace"))
        mask |= parsed.value
    return mask


def _fade_frames(seconds: float, rate: int) -> int:
    # Rounded half away from zero, as zembrol-render rounds --fade.
    if not seconds >= 0 or math.isinf(seconds):
        raise ValueError(f"fade must be a number of seconds, 0 or more, not {seconds}")
    return int(math.floor(seconds * rate + 0.5))


@dataclass(frozen=True)
class SongInfo:
    """What the song file says (not the instrument data)."""

    step_ms: int  #: milliseconds per step
    loop_start: int  #: step the loop returns to
    loop_end: int  #: step at which playback returns to loop_start
    note_count: Tuple[int, ...]  #: 16 tracks: 0-7 melody, 8-15 drums
    wave_index: Tuple[int, ...]  #: melody tracks' waveforms, 0-99 (100+ silent)
    one_shot: Tuple[bool, ...]  #: melody tracks that play each note once
    fine_tune: Tuple[int, ...]  #: melody tracks, 1000 in tune
    version: int  #: the file's format version, 1 or 2
    file_bytes: int
    expected_bytes: int  #: what the header and track table call for
    damaged: bool  #: the file ends early; the rest plays as silence


@dataclass(frozen=True)
class Note:
    """One note of a track. ``key``, ``volume`` and ``pan`` are None where
    the note sets none (or keeps the previous note's)."""

    position: int  #: step at which it takes effect
    key: Optional[int]  #: melody: octave key // 12, note key % 12 from C; drums: the rate
    length: int  #: melody: steps held
    volume: Optional[int]  #: 0-254
    pan: Optional[int]  #: 0-12, 6 the centre


def _optional(value: int) -> Optional[int]:
    return None if value == _c.NO_VALUE else value


@dataclass(frozen=True)
class Loop:
    """The stretch a looping player can repeat with no seam, in frames of a
    render from the start at the engine's own 44100 Hz (whatever
    ``samplerate`` is set): the song, played on, repeats
    ``[start, start + length)`` for ever."""

    start: int  #: first frame of the loop
    length: int  #: frames in the loop
    exact: bool  #: repeats sample for sample (False: the best pass found)
    differing_samples: int  #: not exact: samples that differ after the jump back
    largest_step: int  #: not exact: the largest of those differences (16-bit steps)
    passes: int = 1  #: passes of the loop section in the loop, 1-8 (a 1.0 library: 1)
    #: exact: True when the song's state repeats, so the loop holds for ever;
    #: False when the frames repeated over all that was searched; None when
    #: the library (1.0) doesn't tell
    proven: Optional[bool] = None
    searched_frames: Optional[int] = None  #: frames the search compared (1.0: None)


_DTYPES = {np.dtype(np.int16): "int16", np.dtype(np.float32): "float32"}


def _dtype_of(dtype: object) -> np.dtype:
    kind = np.dtype(dtype)  # type: ignore[call-overload]
    if kind not in _DTYPES:
        raise ValueError(f"dtype must be 'int16' or 'float32', not {kind}")
    if kind == np.float32 and not _c.has("zembrol_render_float"):
        raise ValueError(_needs_later("float32 frames", "zembrol_render_float"))
    return kind


def _needs_later(what: str, call: str) -> str:
    return (f"{what} need {call}, which the loaded library ({version()}, "
            f"{_c.library_path or _c.SONAME}) lacks: it comes with libzembrol's output stage")


class Engine:
    """One song being rendered: the song, its loop count, fade, heard tracks,
    output rate and position. Threads may share an engine: each call holds
    its lock (and engines on several threads may share one :class:`Data`).

    ``song`` is the song file's path (str, bytes or path-like); song bytes
    already in memory are given as ``content=`` instead. A damaged song (the
    file ends before its notes do) warns with :class:`DamagedSongWarning`;
    ``strict=True`` refuses it."""

    def __init__(
        self,
        song: Optional[PathLike] = None,
        *,
        content: Optional[bytes] = None,
        loops: int = 1,
        fade: float = 0.0,
        mute: Tracks = (),
        solo: Tracks = (),
        data: Union[Data, PathLike, None] = None,
        samplerate: int = SAMPLE_RATE,
        strict: bool = False,
    ) -> None:
        self._open(song, content, loops, fade, mute, solo, data, samplerate, strict, warn_depth=3)

    def _open(self, song, content, loops, fade, mute, solo, data, samplerate, strict, warn_depth) -> None:
        # The lock first: close() and __del__ take it however far this gets.
        self._lock = threading.RLock()
        self._handle = ctypes.c_void_p()
        if (song is None) == (content is None):
            raise TypeError("give the song's path or its content=, one of them")
        if content is not None and not isinstance(content, (bytes, bytearray, memoryview)):
            raise TypeError(f"content must be the song file's bytes, not {type(content).__name__}")
        if song is not None and isinstance(song, (bytearray, memoryview)):
            raise TypeError("a song's bytes are given as content=, its path as the first argument")
        self._data = data if isinstance(data, Data) else (
            _default_data() if data is None else Data(data))
        lib = _c.library()
        # Under the data's lock, so that it can't be freed between the check
        # and the engine's registration with it.
        with self._data._lock:
            if not self._data._handle:
                raise ValueError("the data is closed")
            code = lib.zembrol_engine_new(self._data._handle, ctypes.byref(self._handle))
            if code != _c.OK:
                message = lib.zembrol_engine_error(self._handle) if self._handle else None
                self.close()
                _check(code, message)
            self._data._engines.add(self)
        try:
            if content is not None:
                raw = bytes(content)
                self._call(lib.zembrol_load_song_memory, raw, len(raw))
                name = "the song's content"
            else:
                path = os.fsencode(os.fspath(song))
                self._call(lib.zembrol_load_song_file, path)
                name = os.fsdecode(path)
            info = self.info
            if info.damaged:
                damage = f"{name} ends early: {info.file_bytes} of {info.expected_bytes} bytes"
                if strict:
                    raise ZembrolError(damage + "; strict=True refuses a damaged song",
                                       ERROR_SONG, lib.zembrol_result_string(ERROR_SONG).decode())
                warnings.warn(damage + "; the rest plays as silence", DamagedSongWarning,
                              stacklevel=warn_depth)
            self.samplerate = samplerate
            self.loops = loops
            self.fade = fade
            self.mask = track_mask(mute, solo)
        except BaseException:
            self.close()
            raise

    def _call(self, function, *arguments) -> None:
        with self._lock:
            if not self._handle:
                raise ValueError("the engine is closed")
            code = function(self._handle, *arguments)
            if code != _c.OK:
                _check(code, _c.library().zembrol_engine_error(self._handle))

    def close(self) -> None:
        """Frees the engine; later calls raise ValueError."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            if self._handle:
                _c.library().zembrol_engine_free(self._handle)
                self._handle = ctypes.c_void_p()

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    @property
    def samplerate(self) -> int:
        """Frames a second of the output; length, position, seek, the fade
        and the loop all count frames at this rate. 44100 is the engine's
        own rate (other rates need the library's zembrol_set_output_rate)."""
        if not _c.has("zembrol_get_output_rate"):
            return SAMPLE_RATE
        value = ctypes.c_int()
        self._call(_c.library().zembrol_get_output_rate, ctypes.byref(value))
        return value.value

    @samplerate.setter
    def samplerate(self, rate: int) -> None:
        rate = _integer(rate, *_c.INT_RANGE, what="samplerate must be a number of frames a second")
        if not _c.has("zembrol_set_output_rate"):
            if rate != SAMPLE_RATE:
                raise ValueError(_needs_later(f"samplerates other than {SAMPLE_RATE}",
                                              "zembrol_set_output_rate"))
            return
        self._call(_c.library().zembrol_set_output_rate, rate)

    @property
    def loops(self) -> int:
        """How often the loop section repeats after the first pass: 0-99, or
        -1 (:data:`LOOP_FOREVER`): the song never ends."""
        value = ctypes.c_int()
        self._call(_c.library().zembrol_get_loop_count, ctypes.byref(value))
        return value.value

    @loops.setter
    def loops(self, value: int) -> None:
        value = _integer(value, *_c.INT_RANGE, what=f"loops must be 0-{_c.MAX_LOOP_COUNT}, or -1 for ever")
        self._call(_c.library().zembrol_set_loop_count, value)

    @property
    def fade_frames(self) -> int:
        """Frames the song plays on after its last loop while it fades out."""
        value = ctypes.c_uint64()
        self._call(_c.library().zembrol_get_fade, ctypes.byref(value))
        return value.value

    @fade_frames.setter
    def fade_frames(self, value: int) -> None:
        value = _integer(value, *_c.UINT64_RANGE, what="fade_frames must be 0 to 2**64 - 1")
        self._call(_c.library().zembrol_set_fade, value)

    @property
    def fade(self) -> float:
        """The fade in seconds (set: rounded to frames as zembrol-render
        rounds --fade)."""
        with self._lock:
            return self.fade_frames / self.samplerate

    @fade.setter
    def fade(self, seconds: float) -> None:
        with self._lock:
            self.fade_frames = _fade_frames(seconds, self.samplerate)

    @property
    def mask(self) -> int:
        """Heard tracks, bit t for track t (see :func:`track_mask`)."""
        value = ctypes.c_uint16()
        self._call(_c.library().zembrol_get_track_mask, ctypes.byref(value))
        return value.value

    @mask.setter
    def mask(self, value: int) -> None:
        value = _integer(value, *_c.UINT16_RANGE, what="mask must be 0 to 0xFFFF, bit t for track t")
        self._call(_c.library().zembrol_set_track_mask, value)

    @property
    def length(self) -> Optional[int]:
        """Frames the song gives from its start at the loop count and fade,
        exactly; None while it loops for ever."""
        value = ctypes.c_uint64()
        with self._lock:
            if self.loops == LOOP_FOREVER:
                return None
            self._call(_c.library().zembrol_length, ctypes.byref(value))
        return value.value

    @property
    def position(self) -> int:
        """The next frame :meth:`read` gives, counted from the song's start."""
        value = ctypes.c_uint64()
        self._call(_c.library().zembrol_position, ctypes.byref(value))
        return value.value

    def seek(self, frame: int) -> None:
        """Moves to ``frame``, sample-exactly: reading on gives the frames a
        render from the start has there. At or past the length: ended."""
        frame = _integer(frame, *_c.UINT64_RANGE, what="frame must be 0 to 2**64 - 1")
        self._call(_c.library().zembrol_seek, frame)

    def wrap_frame(self, wrap: int) -> int:
        """The frame at which the song jumps back to its loop start for the
        ``wrap``-th time (1, 2, ...)."""
        wrap = _integer(wrap, 1, _c.INT_RANGE[1], what="wrap must be 1 or more (a C int)")
        value = ctypes.c_uint64()
        self._call(_c.library().zembrol_wrap_frame, wrap, ctypes.byref(value))
        return value.value

    def read(self, frames: Optional[int] = None, *, dtype: object = "int16",
             out: Optional[np.ndarray] = None) -> np.ndarray:
        """Up to ``frames`` frames from the position on, of shape (n, 2):
        int16, or float32 with 1.0 full scale (not clipped); fewer only at
        the end, none once ended. With ``out`` (a C-contiguous (m, 2) array
        of either type) the frames go into it, ``frames`` defaults to m, and
        the part filled is returned."""
        if out is None:
            if frames is None:
                raise TypeError("read() needs frames, or out= to fill")
            frames = _integer(frames, 0, sys.maxsize, what="frames must be 0 or more")
            out = np.empty((frames, CHANNELS), dtype=_dtype_of(dtype))
        else:
            if (not isinstance(out, np.ndarray) or out.ndim != 2 or out.shape[1] != CHANNELS
                    or not out.flags.c_contiguous or not out.flags.writeable):
                raise ValueError("out must be a writable C-contiguous NumPy array of shape (frames, 2)")
            _dtype_of(out.dtype)
            frames = len(out) if frames is None else _integer(
                frames, 0, len(out), what=f"frames must be 0 to len(out) ({len(out)})")
        return out[: self._render_into(out[:frames])]

    def blocks(self, blocksize: int, *, dtype: object = "int16",
               frames: Optional[int] = None) -> Iterator[np.ndarray]:
        """The frames from the position on, ``blocksize`` at a time (the
        last block may be shorter), until the end or ``frames`` in all; a
        song looped for ever goes on for ever without ``frames``."""
        blocksize = _integer(blocksize, 1, sys.maxsize, what="blocksize must be 1 or more")
        kind = _dtype_of(dtype)
        left = None if frames is None else _integer(frames, 0, sys.maxsize, what="frames must be 0 or more")
        while left is None or left > 0:
            block = self.read(blocksize if left is None else min(blocksize, left), dtype=kind)
            if len(block) == 0:
                return
            if left is not None:
                left -= len(block)
            yield block

    def _render_into(self, out: np.ndarray) -> int:
        lib = _c.library()
        floats = out.dtype == np.float32
        render = lib.zembrol_render_float if floats else lib.zembrol_render
        done = 0
        count = ctypes.c_int()
        ended = ctypes.c_int()
        base = out.ctypes.data
        frame_bytes = out.itemsize * CHANNELS
        # One lock for the whole read: another thread's calls come before or
        # after it, never between its pieces.
        with self._lock:
            while done < len(out):
                chunk = min(len(out) - done, _c.MAX_CHUNK_FRAMES)
                where = base + done * frame_bytes
                pointer = ctypes.cast(where, ctypes.POINTER(ctypes.c_float)) if floats else ctypes.c_void_p(where)
                self._call(render, pointer, chunk, ctypes.byref(count), ctypes.byref(ended))
                done += count.value
                if ended.value:
                    break
        return done

    def render(self, *, dtype: object = "int16", max_seconds: Optional[float] = MAX_SECONDS) -> np.ndarray:
        """Every frame from the position to the end, of shape (n, 2) (int16,
        or float32 as :meth:`read` gives it). ValueError while the song
        loops for ever, and for more than ``max_seconds`` (default
        :data:`MAX_SECONDS`, an hour, as zembrol-render's --max-seconds;
        None: no bound) before anything is allocated."""
        kind = _dtype_of(dtype)
        with self._lock:
            length = self.length
            if length is None:
                raise ValueError("a song that loops for ever has no end: use read() or blocks()")
            rate = self.samplerate
            frames = max(length - self.position, 0)
            most = _frame_bound(max_seconds, rate)
            if most is not None and frames > most:
                raise ValueError(
                    f"the song runs {_duration(frames, rate)} (h:mm:ss), longer than max_seconds "
                    f"allows ({_duration(most, rate)}); raise max_seconds to render it")
            out = np.empty((frames, CHANNELS), dtype=kind)
            return out[: self._render_into(out)]

    def find_loop(self, max_seconds: Optional[float] = MAX_SECONDS) -> Loop:
        """The song's exact loop as heard through the mask (see :class:`Loop`),
        found by rendering from the start in a state of its own: the
        position and settings are untouched. It searches at most
        ``max_seconds`` of audio (None: as long as it takes); ZembrolError
        when two wraps of the loop don't fit in that."""
        # The search counts the engine's own frames at any output rate.
        most = _frame_bound(max_seconds, SAMPLE_RATE)
        raw = _c.Loop()
        raw.size = ctypes.sizeof(raw)
        raw.passes = 0  # stays 0 where the library predates the field
        self._call(_c.library().zembrol_find_loop, _c.UINT64_RANGE[1] if most is None else
                   _integer(most, *_c.UINT64_RANGE, what="max_seconds is too long"), ctypes.byref(raw))
        later = raw.passes != 0
        return Loop(start=raw.loop_start, length=raw.loop_length, exact=bool(raw.exact),
                    differing_samples=raw.differing_samples, largest_step=raw.largest_step,
                    passes=raw.passes if later else 1,
                    proven=bool(raw.proven) if later else None,
                    searched_frames=raw.searched_frames if later else None)

    @property
    def info(self) -> SongInfo:
        """What the song file says: tempo, loop, tracks' sounds, note counts."""
        raw = _c.SongInfo()
        raw.size = ctypes.sizeof(raw)
        self._call(_c.library().zembrol_song_info_get, ctypes.byref(raw))
        return SongInfo(
            step_ms=raw.step_ms,
            loop_start=raw.loop_start,
            loop_end=raw.loop_end,
            note_count=tuple(raw.note_count),
            wave_index=tuple(raw.wave_index),
            one_shot=tuple(bool(v) for v in raw.one_shot),
            fine_tune=tuple(raw.fine_tune),
            version=raw.version,
            file_bytes=raw.file_bytes,
            expected_bytes=raw.expected_bytes,
            damaged=bool(raw.damaged),
        )

    def notes(self, track: int) -> List[Note]:
        """The notes of ``track`` (0-7 melody, 8-15 drums) in play order."""
        track = _integer(track, 0, _c.TRACKS - 1, what="track must be 0-15")
        raw = _c.Note()
        notes = []
        with self._lock:
            for index in range(self.info.note_count[track]):
                raw.size = ctypes.sizeof(raw)
                self._call(_c.library().zembrol_note_get, track, index, ctypes.byref(raw))
                notes.append(Note(raw.position, _optional(raw.key), raw.length,
                                  _optional(raw.volume), _optional(raw.pan)))
        return notes


def _engine(song, content, loops, fade, mute, solo, data, samplerate, strict) -> Engine:
    # The module's calls open their engine here, so that a damaged song's
    # warning names their caller's line, as Engine() names its own.
    if loops == LOOP_FOREVER:
        raise ValueError("a song that loops for ever has no end: use Engine.read() or Engine.blocks()")
    engine = Engine.__new__(Engine)
    engine._open(song, content, loops, fade, mute, solo, data, samplerate, strict, warn_depth=4)
    return engine


def render(
    path: Optional[PathLike] = None,
    loops: int = 1,
    fade: float = 0.0,
    mute: Tracks = (),
    solo: Tracks = (),
    data: Union[Data, PathLike, None] = None,
    *,
    content: Optional[bytes] = None,
    strict: bool = False,
    max_seconds: Optional[float] = MAX_SECONDS,
) -> np.ndarray:
    """The whole song as int16 frames of shape (frames, 2), left and right:
    the bytes ``zembrol-render PATH --loops LOOPS --fade FADE`` writes.
    ``content=`` renders song bytes in memory instead of a file; songs
    longer than ``max_seconds`` are refused (see :meth:`Engine.render`)."""
    with _engine(path, content, loops, fade, mute, solo, data, SAMPLE_RATE, strict) as engine:
        return engine.render(max_seconds=max_seconds)


def read(
    path: Optional[PathLike] = None,
    loops: int = 1,
    dtype: object = "int16",
    samplerate: int = SAMPLE_RATE,
    *,
    fade: float = 0.0,
    mute: Tracks = (),
    solo: Tracks = (),
    start: int = 0,
    stop: Optional[int] = None,
    data: Union[Data, PathLike, None] = None,
    content: Optional[bytes] = None,
    strict: bool = False,
    max_seconds: Optional[float] = MAX_SECONDS,
) -> Tuple[np.ndarray, int]:
    """``(frames, samplerate)`` as sound-file readers return them: the
    song's frames of shape (n, 2), int16 or float32 (1.0 full scale, not
    clipped), at ``samplerate`` (44100 is the engine's own; other rates and
    float32 need the library's output stage), from frame ``start`` to ``stop`` (None:
    the end)."""
    with _engine(path, content, loops, fade, mute, solo, data, samplerate, strict) as engine:
        length = engine.length or 0
        first = _integer(start, 0, _c.UINT64_RANGE[1], what="start must be 0 or more")
        last = length if stop is None else min(
            _integer(stop, 0, _c.UINT64_RANGE[1], what="stop must be 0 or more"), length)
        kind = _dtype_of(dtype)
        frames = max(last - first, 0)
        rate = engine.samplerate
        most = _frame_bound(max_seconds, rate)
        if most is not None and frames > most:
            raise ValueError(
                f"the song runs {_duration(frames, rate)} (h:mm:ss), longer than max_seconds "
                f"allows ({_duration(most, rate)}); raise max_seconds to read it, or give stop")
        if frames == 0:
            return np.empty((0, CHANNELS), dtype=kind), rate
        engine.seek(first)
        return engine.read(frames, dtype=kind), rate

"""Zembrol: step-sequenced songs (``*.org``, ``audio/x-organya``) rendered into
16-bit stereo audio at 44100 Hz, exact to the bit, as NumPy arrays.

    >>> import zembrol
    >>> frames = zembrol.render("song.org", loops=2)    # int16, shape (frames, 2)

    >>> with zembrol.Engine("song.org", loops=-1) as engine:   # for ever: a game
    ...     chunk = engine.read(1024)

The frames are the same bytes ``zembrol-render`` writes. The instrument data
(waveform bank and drum files) is found as the programs find it: the ``data``
argument, then ``ZEMBROL_DATA``, then the ``share/zembrol/data`` installed
beside the library (the library's own lookup, the same for every client).
"""

from __future__ import annotations

import ctypes
import math
import os
from dataclasses import dataclass
from typing import Iterable, List, Optional, Tuple, Union

import numpy as np

from . import _library as _c

__all__ = [
    "SAMPLE_RATE",
    "CHANNELS",
    "LOOP_FOREVER",
    "ZembrolError",
    "ERROR_DATA",
    "ERROR_SONG",
    "ERROR_MEMORY",
    "ERROR_ARGUMENT",
    "ERROR_STATE",
    "Data",
    "Engine",
    "SongInfo",
    "Note",
    "render",
    "track_mask",
    "version",
]

SAMPLE_RATE = _c.SAMPLE_RATE
CHANNELS = _c.CHANNELS
LOOP_FOREVER = _c.LOOP_FOREVER

PathLike = Union[str, "os.PathLike[str]"]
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
        self._handle = ctypes.c_void_p()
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
        """Frees the data; every engine over it must be closed first."""
        if self._handle:
            _c.library().zembrol_data_free(self._handle)
            self._handle = ctypes.c_void_p()

    def __del__(self) -> None:
        self.close()


_shared_data: Optional[Data] = None


def _default_data() -> Data:
    global _shared_data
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


def _fade_frames(seconds: float) -> int:
    # Rounded half away from zero, as zembrol-render rounds --fade.
    if not seconds >= 0 or math.isinf(seconds):
        raise ValueError(f"fade must be a number of seconds, 0 or more, not {seconds}")
    return int(math.floor(seconds * SAMPLE_RATE + 0.5))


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


class Engine:
    """One song being rendered: the song, its loop count, fade, heard tracks
    and position. Use from one thread at a time (engines on several threads
    may share one :class:`Data`).

    ``song`` is a path or the file's bytes."""

    def __init__(
        self,
        song: Union[PathLike, bytes],
        *,
        loops: int = 1,
        fade: float = 0.0,
        mute: Tracks = (),
        solo: Tracks = (),
        data: Union[Data, PathLike, None] = None,
    ) -> None:
        self._handle = ctypes.c_void_p()
        self._data = data if isinstance(data, Data) else (
            _default_data() if data is None else Data(data))
        lib = _c.library()
        code = lib.zembrol_engine_new(self._data._handle, ctypes.byref(self._handle))
        if code != _c.OK:
            message = lib.zembrol_engine_error(self._handle) if self._handle else None
            self.close()
            _check(code, message)
        try:
            if isinstance(song, (bytes, bytearray, memoryview)):
                raw = bytes(song)
                self._call(lib.zembrol_load_song_memory, raw, len(raw))
            else:
                self._call(lib.zembrol_load_song_file, os.fsencode(os.fspath(song)))
            self.loops = loops
            self.fade = fade
            self.mask = track_mask(mute, solo)
        except BaseException:
            self.close()
            raise

    def _call(self, function, *arguments) -> None:
        if not self._handle:
            raise ValueError("the engine is closed")
        code = function(self._handle, *arguments)
        if code != _c.OK:
            _check(code, _c.library().zembrol_engine_error(self._handle))

    def close(self) -> None:
        """Frees the engine; later calls raise ValueError."""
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
    def loops(self) -> int:
        """How often the loop section repeats after the first pass: 0-99, or
        -1 (:data:`LOOP_FOREVER`): the song never ends."""
        value = ctypes.c_int()
        self._call(_c.library().zembrol_get_loop_count, ctypes.byref(value))
        return value.value

    @loops.setter
    def loops(self, value: int) -> None:
        self._call(_c.library().zembrol_set_loop_count, int(value))

    @property
    def fade_frames(self) -> int:
        """Frames the song plays on after its last loop while it fades out."""
        value = ctypes.c_uint64()
        self._call(_c.library().zembrol_get_fade, ctypes.byref(value))
        return value.value

    @fade_frames.setter
    def fade_frames(self, value: int) -> None:
        if value < 0:
            raise ValueError("fade_frames must be 0 or more")
        self._call(_c.library().zembrol_set_fade, int(value))

    @property
    def fade(self) -> float:
        """The fade in seconds (set: rounded to frames as zembrol-render
        rounds --fade)."""
        return self.fade_frames / SAMPLE_RATE

    @fade.setter
    def fade(self, seconds: float) -> None:
        self.fade_frames = _fade_frames(seconds)

    @property
    def mask(self) -> int:
        """Heard tracks, bit t for track t (see :func:`track_mask`)."""
        value = ctypes.c_uint16()
        self._call(_c.library().zembrol_get_track_mask, ctypes.byref(value))
        return value.value

    @mask.setter
    def mask(self, value: int) -> None:
        self._call(_c.library().zembrol_set_track_mask, int(value) & 0xFFFF)

    @property
    def length(self) -> Optional[int]:
        """Frames the song gives from its start at the loop count and fade,
        exactly; None while it loops for ever."""
        value = ctypes.c_uint64()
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
        if frame < 0:
            raise ValueError("frame must be 0 or more")
        self._call(_c.library().zembrol_seek, int(frame))

    def wrap_frame(self, wrap: int) -> int:
        """The frame at which the song jumps back to its loop start for the
        ``wrap``-th time (1, 2, ...)."""
        value = ctypes.c_uint64()
        self._call(_c.library().zembrol_wrap_frame, int(wrap), ctypes.byref(value))
        return value.value

    def read(self, frames: int) -> np.ndarray:
        """Up to ``frames`` frames from the position on, as int16 of shape
        (n, 2); fewer only at the end, none once ended."""
        if frames < 0:
            raise ValueError("frames must be 0 or more")
        out = np.empty((frames, CHANNELS), dtype=np.int16)
        done = self._render_into(out)
        return out[:done]

    def _render_into(self, out: np.ndarray) -> int:
        lib = _c.library()
        done = 0
        count = ctypes.c_int()
        ended = ctypes.c_int()
        base = out.ctypes.data
        while done < len(out):
            chunk = min(len(out) - done, _c.MAX_CHUNK_FRAMES)
            self._call(lib.zembrol_render, ctypes.c_void_p(base + done * 4), chunk,
                       ctypes.byref(count), ctypes.byref(ended))
            done += count.value
            if ended.value:
                break
        return done

    def render(self) -> np.ndarray:
        """Every frame from the position to the end, as int16 of shape
        (n, 2). ValueError while the song loops for ever."""
        length = self.length
        if length is None:
            raise ValueError("a song that loops for ever has no end: use read()")
        out = np.empty((max(length - self.position, 0), CHANNELS), dtype=np.int16)
        return out[: self._render_into(out)]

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
        if not 0 <= track < _c.TRACKS:
            raise ValueError(f"track {track} is not 0-15")
        count = self.info.note_count[track]
        raw = _c.Note()
        notes = []
        for index in range(count):
            raw.size = ctypes.sizeof(raw)
            self._call(_c.library().zembrol_note_get, track, index, ctypes.byref(raw))
            notes.append(Note(raw.position, _optional(raw.key), raw.length,
                              _optional(raw.volume), _optional(raw.pan)))
        return notes


def render(
    path: Union[PathLike, bytes],
    loops: int = 1,
    fade: float = 0.0,
    mute: Tracks = (),
    solo: Tracks = (),
    data: Union[Data, PathLike, None] = None,
) -> np.ndarray:
    """The whole song as int16 frames of shape (frames, 2), left and right:
    the bytes ``zembrol-render PATH --loops LOOPS --fade FADE`` writes."""
    if loops == LOOP_FOREVER:
        raise ValueError("a song that loops for ever has no end: use Engine.read()")
    with Engine(path, loops=loops, fade=fade, mute=mute, solo=solo, data=data) as engine:
        return engine.render()

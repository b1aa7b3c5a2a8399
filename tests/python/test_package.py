"""The Python package against the command: the same frames, whole, sought
and read in pieces, the library's messages in its exceptions, and an offline
install into a fresh virtual environment."""

import hashlib
import json
import os
import subprocess
import sys
import venv
from pathlib import Path

import numpy as np
import pytest

import zembrol
from conftest import EXAMPLES, SOURCE


def first_difference(a, b):
    if a.shape != b.shape:
        return f"shapes differ: {a.shape} and {b.shape}"
    frame, channel = np.argwhere(a != b)[0]
    return f"first difference at frame {frame}, channel {channel}: {a[frame, channel]} and {b[frame, channel]}"


# song, keyword arguments of render(), the command's options for the same
RENDER_CASES = [
    ("demo.org", dict(loops=2), ["--loops", "2"]),
    # No loop at all: the export ends where the first pass does.
    ("dense.org", dict(loops=0), ["--loops", "0"]),
    ("oneshot.org", dict(mute=["d1", "m2-m3"]), ["--mute", "d1,m2-m3"]),
    ("demo.org", dict(solo="m1-m4", mute=[1]), ["--solo", "m1-m4", "--mute", "m2"]),
    # 0.25 s is 11025 frames; the fade's own curve, not only its length.
    ("version1.org", dict(loops=1, fade=0.25), ["--loops", "1", "--fade", "0.25"]),
]


@pytest.mark.parametrize("song,keywords,options", RENDER_CASES)
def test_render_equals_the_commands_export(reference, song, keywords, options):
    frames = zembrol.render(EXAMPLES / song, **keywords)
    expected = reference(EXAMPLES / song, *options)
    assert frames.dtype == np.int16 and frames.shape[1] == 2
    assert np.array_equal(frames, expected), first_difference(frames, expected)
    assert np.any(frames != 0)


def test_a_path_in_bytes_is_a_path_and_content_is_asked_for_by_name():
    path = EXAMPLES / "demo.org"
    whole = zembrol.render(path)
    assert np.array_equal(zembrol.render(os.fsencode(path)), whole)
    assert np.array_equal(zembrol.render(content=path.read_bytes()), whole)
    with zembrol.Engine(content=bytearray(path.read_bytes())) as engine:
        assert np.array_equal(engine.render(), whole)
    # Song bytes where a path goes: refused, and not tried as a file name.
    for wrong in [bytearray(path.read_bytes()), memoryview(path.read_bytes())]:
        with pytest.raises(TypeError, match="content="):
            zembrol.Engine(wrong)
    with pytest.raises(TypeError):
        zembrol.Engine(path, content=path.read_bytes())


def test_seek_and_read_give_slices_of_the_whole(reference):
    whole = reference(EXAMPLES / "demo.org", "--loops", "2")
    with zembrol.Engine(EXAMPLES / "demo.org", loops=2) as engine:
        assert engine.length == len(whole)
        wrap = engine.wrap_frame(1)
        # The start, chunk edges, across the loop's wrap, the last frame and
        # the end itself (which reads nothing).
        for frame in [0, 1, 4095, 32768, wrap - 3, wrap, 123457, len(whole) - 1, len(whole)]:
            engine.seek(frame)
            assert engine.position == frame
            got = engine.read(5000)
            want = whole[frame:frame + 5000]
            assert np.array_equal(got, want), f"from frame {frame}: {first_difference(got, want)}"
            assert engine.position == frame + len(want)
        # Reads of odd sizes from the start, joined, are the whole.
        engine.seek(0)
        pieces = []
        for size in [1, 117, 40000, 3999] * 1000:
            piece = engine.read(size)
            if len(piece) == 0:
                break
            pieces.append(piece)
        joined = np.concatenate(pieces)
        assert np.array_equal(joined, whole), first_difference(joined, whole)
        assert len(engine.read(10)) == 0


def test_settings_change_the_length_as_the_command_counts_it(reference):
    with zembrol.Engine(EXAMPLES / "dense.org") as engine:
        for loops, fade in [(0, 0.0), (3, 0.0), (1, 2.5)]:
            engine.loops, engine.fade = loops, fade
            assert engine.length == len(
                reference(EXAMPLES / "dense.org", "--loops", str(loops), "--fade", str(fade)))
        engine.loops = zembrol.LOOP_FOREVER
        assert engine.length is None
        with pytest.raises(ValueError):
            engine.render()
        # For ever keeps giving frames past where one loop would have ended.
        engine.seek(10 * 44100 * 60)
        assert len(engine.read(1000)) == 1000


def test_read_gives_frames_and_rate_as_sound_file_readers_do(reference):
    whole = reference(EXAMPLES / "dense.org", "--loops", "2")
    data, samplerate = zembrol.read(EXAMPLES / "dense.org", loops=2)
    assert samplerate == 44100 and data.dtype == np.int16
    assert np.array_equal(data, whole), first_difference(data, whole)
    # start and stop cut as slicing does, past the end included.
    for start, stop in [(0, 1), (30000, 100000), (len(whole) - 7, None), (len(whole) + 5, None), (10, 10**12)]:
        part, _ = zembrol.read(EXAMPLES / "dense.org", loops=2, start=start, stop=stop)
        assert np.array_equal(part, whole[start:stop]), f"[{start}:{stop}]"


def test_blocks_and_reads_into_the_callers_array_join_into_the_whole(reference):
    whole = reference(EXAMPLES / "demo.org", "--loops", "1")
    for size in [1000, 32768, 40001]:
        with zembrol.Engine(EXAMPLES / "demo.org") as engine:
            blocks = list(engine.blocks(size))
        assert all(len(b) == size for b in blocks[:-1]) and 0 < len(blocks[-1]) <= size
        joined = np.concatenate(blocks)
        assert np.array_equal(joined, whole), f"blocks of {size}: {first_difference(joined, whole)}"
    with zembrol.Engine(EXAMPLES / "demo.org", loops=zembrol.LOOP_FOREVER) as engine:
        assert sum(len(b) for b in engine.blocks(4096, frames=10**6)) == 10**6
    buffer = np.full((50000, 2), 7, dtype=np.int16)
    with zembrol.Engine(EXAMPLES / "demo.org") as engine:
        engine.seek(len(whole) - 30000)
        got = engine.read(out=buffer)
        assert np.shares_memory(got, buffer) and len(got) == 30000
        assert np.array_equal(buffer[:30000], whole[-30000:]) and np.all(buffer[30000:] == 7)
        engine.seek(100)
        assert np.array_equal(engine.read(5, out=buffer), whole[100:105])
        for wrong in [np.empty((10, 2), np.int32), np.empty(20, np.int16), np.empty((2, 10), np.int16).T,
                      np.empty((10, 2), np.float64)]:
            with pytest.raises(ValueError):
                engine.read(out=wrong)
        with pytest.raises(ValueError):
            engine.read(11, out=np.empty((10, 2), np.int16))


def test_float_frames_and_other_rates_need_the_later_library(reference):
    has_float = zembrol._library.has("zembrol_render_float")
    has_rate = zembrol._library.has("zembrol_set_output_rate")
    whole = reference(EXAMPLES / "demo.org", "--loops", "1")
    if has_float:
        floats, _ = zembrol.read(EXAMPLES / "demo.org", dtype="float32")
        unclipped = np.abs(floats * 32768) < 32767
        assert np.array_equal((floats * 32768)[unclipped], whole[unclipped].astype(np.float32))
    else:
        with pytest.raises(ValueError, match="zembrol_render_float, which the loaded library"):
            zembrol.read(EXAMPLES / "demo.org", dtype="float32")
    if has_rate:
        # The golden exports at other rates: hash, song, loop count, rate.
        golden = [line.split() for line in (SOURCE / "tests" / "golden" / "exports.sha256").read_text().splitlines()
                  if line and not line.startswith("#") and len(line.split()) == 4]
        assert golden
        for digest, song, loops, rate in golden:
            data, samplerate = zembrol.read(SOURCE / song, loops=int(loops), samplerate=int(rate))
            assert samplerate == int(rate)
            assert hashlib.sha256(data.astype("<i2").tobytes()).hexdigest() == digest, f"{song} at {rate}"
        # Loops, fade and seeks count output frames, as the command's do.
        expected = reference(EXAMPLES / "demo.org", "--sample-rate", "48000", "--loops", "2", "--fade", "1")
        with zembrol.Engine(EXAMPLES / "demo.org", samplerate=48000, loops=2, fade=1.0) as engine:
            assert engine.samplerate == 48000 and engine.fade_frames == 48000
            assert engine.length == len(expected)
            for frame in [0, 12345, engine.wrap_frame(1) - 2, len(expected) - 100]:
                engine.seek(frame)
                got = engine.read(5000)
                assert np.array_equal(got, expected[frame:frame + 5000]), f"from {frame} at 48000"
    else:
        with pytest.raises(ValueError, match="zembrol_set_output_rate, which the loaded library"):
            zembrol.read(EXAMPLES / "demo.org", samplerate=48000)
        with zembrol.Engine(EXAMPLES / "demo.org", samplerate=44100) as engine:
            assert engine.samplerate == 44100
    with pytest.raises(ValueError, match="dtype"):
        zembrol.read(EXAMPLES / "demo.org", dtype="float64")


def test_find_loop_agrees_with_the_commands_report(reference):
    for song in ["demo.org", "dense.org", "oneshot.org"]:
        report = subprocess.run([os.environ["ZEMBROL_RENDER"], str(EXAMPLES / song), "--info", "--json"],
                                check=True, capture_output=True, text=True).stdout
        shown = json.loads(report)["songs"][0]
        with zembrol.Engine(EXAMPLES / song, loops=3) as engine:
            engine.seek(777)
            loop = engine.find_loop()
            assert engine.position == 777 and engine.loops == 3
            # Whole passes of the loop section, each from one wrap to the next.
            assert 1 <= loop.passes <= 8
            assert loop.length == engine.wrap_frame(1 + loop.passes) - engine.wrap_frame(1), song
        assert (loop.start, loop.length, loop.exact) == (
            shown["loop_start_frame"], shown["loop_length_frames"], shown["loop_exact"]), song
        # A library that counts passes says so to both; a 1.0 one to neither.
        if "loop_passes" in shown:
            assert (loop.passes, loop.proven, loop.searched_frames) == (
                shown["loop_passes"], shown["loop_proven"], shown["loop_searched_frames"]), song
        else:
            assert (loop.passes, loop.proven, loop.searched_frames) == (1, None, None), song
        if loop.exact:
            frames = reference(EXAMPLES / song, "--loops", "3")
            first = frames[loop.start:loop.start + loop.length]
            again = frames[loop.start + loop.length:loop.start + 2 * loop.length]
            assert np.array_equal(first, again), f"{song}: {first_difference(first, again)}"
    with zembrol.Engine(EXAMPLES / "demo.org") as engine:
        with pytest.raises(zembrol.ZembrolError) as raised:
            engine.find_loop(max_seconds=1.0)
        assert raised.value.code == zembrol.ERROR_STATE


def test_info_and_notes_agree_with_the_commands_report():
    report = subprocess.run([os.environ["ZEMBROL_RENDER"], str(EXAMPLES / "demo.org"), "--info", "--json"],
                            check=True, capture_output=True, text=True).stdout
    song = json.loads(report)["songs"][0]
    with zembrol.Engine(EXAMPLES / "demo.org") as engine:
        info = engine.info
        assert (info.step_ms, info.loop_start, info.loop_end) == (
            song["step_ms"], song["loop_start_step"], song["loop_end_step"])
        assert list(info.note_count) == [track["notes"] for track in song["tracks"]]
        assert not info.damaged and info.file_bytes == (EXAMPLES / "demo.org").stat().st_size
        for track, shown in enumerate(song["tracks"]):
            notes = engine.notes(track)
            assert len(notes) == shown["notes"]
            keys = [note.key for note in notes if note.key is not None]
            if keys:
                assert (min(keys), max(keys)) == (shown["lowest_key"], shown["highest_key"])
            positions = [note.position for note in notes]
            assert positions == sorted(positions)


@pytest.mark.parametrize("content", [b"", b"* TODO an outline, not a song\n", b"Org-03" + bytes(32)])
def test_a_broken_song_raises_the_librarys_message(tmp_path, content):
    song = tmp_path / "broken.org"
    song.write_bytes(content)
    command = subprocess.run([os.environ["ZEMBROL_RENDER"], str(song), "--output", str(tmp_path / "x.raw")],
                             capture_output=True, text=True)
    assert command.returncode != 0
    with pytest.raises(zembrol.ZembrolError) as raised:
        zembrol.render(song)
    assert raised.value.code == zembrol.ERROR_SONG
    assert str(raised.value) and str(raised.value) in command.stderr
    with pytest.raises(zembrol.ZembrolError) as from_bytes:
        zembrol.Engine(content=content)
    assert from_bytes.value.code == zembrol.ERROR_SONG and str(from_bytes.value)


def test_missing_data_and_bad_arguments_raise(tmp_path):
    with pytest.raises(zembrol.ZembrolError) as raised:
        zembrol.Data(tmp_path)
    assert raised.value.code == zembrol.ERROR_DATA and "Wave100.dat" in str(raised.value)
    for bad in [dict(loops=100), dict(loops=-2)]:
        with pytest.raises(zembrol.ZembrolError) as raised:
            zembrol.Engine(EXAMPLES / "demo.org", **bad)
        assert raised.value.code == zembrol.ERROR_ARGUMENT
    for bad in [dict(mute="x9"), dict(solo="m3-d2"), dict(fade=-1.0)]:
        with pytest.raises(ValueError):
            zembrol.render(EXAMPLES / "demo.org", **bad)
    engine = zembrol.Engine(EXAMPLES / "demo.org")
    engine.close()
    with pytest.raises(ValueError):
        engine.read(1)


def test_the_package_installs_offline_into_a_fresh_environment(tmp_path, reference):
    environment = tmp_path / "venv"
    venv.create(environment, system_site_packages=True, with_pip=True)
    python = environment / "bin" / "python"
    clean = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
                    str(SOURCE / "python")], check=True, env=clean, cwd=tmp_path)
    out = tmp_path / "installed.npy"
    script = ("import sys, numpy, zembrol; print(zembrol.__file__); "
              f"numpy.save({str(out)!r}, zembrol.render({str(EXAMPLES / 'demo.org')!r}, loops=2))")
    where = subprocess.run([str(python), "-c", script], check=True, env=clean, cwd=tmp_path,
                           capture_output=True, text=True).stdout.strip()
    assert Path(where).is_relative_to(environment), where
    assert np.array_equal(np.load(out), reference(EXAMPLES / "demo.org", "--loops", "2"))


def readme_example(title):
    """The code block under a heading of python/README.md."""
    readme = (SOURCE / "python" / "README.md").read_text()
    section = readme.split(f"### {title}\n", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


def test_the_readmes_folder_example_saves_each_song_and_reports_the_broken(tmp_path, reference):
    songs = tmp_path / "songs"
    songs.mkdir()
    for name in ["demo.org", "oneshot.org"]:
        (songs / name).write_bytes((EXAMPLES / name).read_bytes())
    (songs / "notes.org").write_text("* TODO not a song\n")
    shown = subprocess.run([sys.executable, "-c", readme_example("A folder of songs into NumPy arrays")],
                           cwd=tmp_path, check=True, capture_output=True, text=True).stdout
    for name in ["demo", "oneshot"]:
        saved = np.load(songs / f"{name}.npy")
        assert np.array_equal(saved, reference(EXAMPLES / f"{name}.org", "--loops", "1", "--fade", "2"))
        assert f"{name}.org: " in shown
    assert not (songs / "notes.npy").exists()
    assert "notes.org: " in shown


def test_the_wheel_installs_into_a_bare_environment_and_uses_its_own_library(tmp_path, reference):
    build = Path(os.environ["ZEMBROL_LIBRARY"]).parents[1]
    made = subprocess.run([str(SOURCE / "scripts" / "build-wheel"), str(build), str(tmp_path / "wheels")],
                          check=True, capture_output=True, text=True).stdout.strip()
    wheel = Path(made)
    # One version for the package and the library it carries.
    assert wheel.name.startswith(f"zembrol-{zembrol.version()}-py3-none-manylinux_"), wheel.name
    # NumPy is the system's (no index to fetch it from); nothing of Zembrol
    # is: no library named, no data, no source folder on the path.
    environment = tmp_path / "venv"
    venv.create(environment, system_site_packages=True, with_pip=True)
    python = environment / "bin" / "python"
    bare = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZEMBROL_LIBRARY", "ZEMBROL_DATA")}
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet", str(wheel)],
                   check=True, env=bare, cwd=tmp_path)
    out = tmp_path / "wheel.npy"
    script = ("import numpy, zembrol, zembrol._library as c; "
              f"numpy.save({str(out)!r}, zembrol.read({str(EXAMPLES / 'dense.org')!r}, loops=2)[0]); "
              "print(zembrol.__file__); print(c.library_path)")
    shown = subprocess.run([str(python), "-c", script], check=True, env=bare, cwd=tmp_path,
                           capture_output=True, text=True).stdout.split("\n")
    package = Path(shown[0]).parent
    assert package.is_relative_to(environment), shown
    assert shown[1] == str(package / "_bundle" / "lib" / "libzembrol.so.1"), shown
    # The data is the bundle's: the library looks beside itself alone.
    frames = np.load(out)
    expected = reference(EXAMPLES / "dense.org", "--loops", "2")
    assert np.array_equal(frames, expected), first_difference(frames, expected)

"""The package misused as callers do: one engine on several threads, integers
wider than the C interface's, songs longer than any array should be, damaged
files, and a library that isn't where it is looked for."""

import os
import subprocess
import sys
import sysconfig
import textwrap
import warnings
from pathlib import Path

import numpy as np
import pytest

import zembrol
from conftest import EXAMPLES, SOURCE


def run_python(script, **environment):
    """SCRIPT in a fresh interpreter: a crash in the library shows as its
    exit status instead of ending the test run."""
    env = {**os.environ, **environment}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_threads_sharing_an_engine_take_turns():
    # Reads of 40000 frames are two library calls each: without the engine's
    # lock another thread's call lands between them (and on one engine the
    # library's state is torn), and two closes at once free it twice.
    result = run_python(f"""
        import threading, numpy, zembrol
        song = {str(EXAMPLES / 'demo.org')!r}
        whole = zembrol.render(song)
        size = 40000
        engine = zembrol.Engine(song)
        pieces = []
        def reader():
            while True:
                piece = engine.read(size)
                if len(piece) == 0:
                    return
                pieces.append(piece)
        threads = [threading.Thread(target=reader) for _ in range(4)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        chunks = sorted(whole[i:i + size].tobytes() for i in range(0, len(whole), size))
        assert sorted(p.tobytes() for p in pieces) == chunks, "a read was torn"
        for _ in range(300):
            engine = zembrol.Engine(song)
            start = threading.Barrier(3)
            def closer():
                start.wait()
                engine.close()
            def user():
                start.wait()
                try:
                    engine.seek(12345); engine.read(5000); engine.info
                except ValueError as error:
                    assert "closed" in str(error)
            threads = [threading.Thread(target=f) for f in (closer, closer, user)]
            for thread in threads: thread.start()
            for thread in threads: thread.join()
        print("survived")
    """)
    assert result.returncode == 0 and "survived" in result.stdout, result.stderr[-2000:]


# What each call takes, and a value just past it: ctypes alone would cut
# these to the argument's width (2**32 + 1 loops plays 1, 2**64 + 5 seeks
# to frame 5) or truncate a float.
OUT_OF_RANGE = [
    ("loops", lambda e: setattr(e, "loops", 2**32 + 1), ValueError),
    ("loops", lambda e: setattr(e, "loops", -2**31 - 1), ValueError),
    ("loops", lambda e: setattr(e, "loops", 1.5), TypeError),
    ("position", lambda e: e.seek(2**64 + 5), ValueError),
    ("position", lambda e: e.seek(-1), ValueError),
    ("position", lambda e: e.seek(44100.7), TypeError),
    ("fade_frames", lambda e: setattr(e, "fade_frames", 2**64), ValueError),
    ("fade_frames", lambda e: setattr(e, "fade", 1e300), ValueError),
    ("mask", lambda e: setattr(e, "mask", 0x10001), ValueError),
    ("mask", lambda e: setattr(e, "mask", -1), ValueError),
    (None, lambda e: e.wrap_frame(2**32 + 1), ValueError),
    (None, lambda e: e.notes(16), ValueError),
    (None, lambda e: e.read(-1), ValueError),
    (None, lambda e: e.read(2.5), TypeError),
]


@pytest.mark.parametrize("setting,misuse,error", OUT_OF_RANGE)
def test_integers_out_of_the_calls_range_are_refused_and_change_nothing(setting, misuse, error):
    with zembrol.Engine(EXAMPLES / "demo.org", loops=2, fade=1.0) as engine:
        engine.seek(1000)
        before = {name: getattr(engine, name) for name in ["loops", "position", "fade_frames", "mask"]}
        with pytest.raises(error) as raised:
            misuse(engine)
        assert str(raised.value)
        after = {name: getattr(engine, name) for name in before}
        assert after == before, f"{setting} changed: {before} -> {after}"


def test_the_widest_integers_that_fit_reach_the_library_which_judges_them():
    with zembrol.Engine(EXAMPLES / "demo.org") as engine:
        with pytest.raises(zembrol.ZembrolError):
            engine.loops = 2**31 - 1
        engine.seek(2**64 - 1)
        assert len(engine.read(10)) == 0


def test_a_render_longer_than_the_bound_is_refused_before_it_starts(tmp_path):
    # An hour's fade on a one-minute song: 61 minutes, 650 MB of frames.
    with zembrol.Engine(EXAMPLES / "demo.org", fade=3600.0) as engine:
        with pytest.raises(ValueError, match=r"1:01:00 .*max_seconds allows \(1:00:00\)"):
            engine.render()
        assert engine.position == 0
        # The bound counts what is left from the position.
        engine.seek(engine.length - 44100)
        assert len(engine.render()) == 44100
    with pytest.raises(ValueError, match="max_seconds"):
        zembrol.render(EXAMPLES / "demo.org", max_seconds=60.0)
    with pytest.raises(ValueError, match="max_seconds"):
        zembrol.read(EXAMPLES / "demo.org", max_seconds=60.0)
    assert len(zembrol.render(EXAMPLES / "demo.org", max_seconds=61.0)) == 2667456
    assert len(zembrol.read(EXAMPLES / "demo.org", stop=44100, max_seconds=1.0)[0]) == 44100
    with pytest.raises(ValueError):
        zembrol.render(EXAMPLES / "demo.org", max_seconds=float("nan"))


@pytest.fixture
def damaged_song(tmp_path):
    song = tmp_path / "cut.org"
    song.write_bytes((EXAMPLES / "demo.org").read_bytes()[:3000])
    return song


def test_a_damaged_song_warns_where_it_is_opened_and_strict_refuses_it(damaged_song, reference):
    with pytest.warns(zembrol.DamagedSongWarning, match=r"cut.org ends early: 3000 of 7938 bytes") as shown:
        frames = zembrol.render(damaged_song)
    # Pointed at the caller's line, not the package's.
    assert [w.filename for w in shown] == [__file__]
    assert np.array_equal(frames, reference(damaged_song))
    with pytest.warns(zembrol.DamagedSongWarning, match="the song's content ends early") as shown:
        zembrol.Engine(content=damaged_song.read_bytes()).close()
    assert [w.filename for w in shown] == [__file__]
    for opening in [lambda: zembrol.render(damaged_song, strict=True),
                    lambda: zembrol.read(damaged_song, strict=True),
                    lambda: zembrol.Engine(content=damaged_song.read_bytes(), strict=True)]:
        with pytest.raises(zembrol.ZembrolError, match="strict=True refuses") as raised:
            opening()
        assert raised.value.code == zembrol.ERROR_SONG
    # A whole song says nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zembrol.Engine(EXAMPLES / "demo.org", strict=True).close()


def test_data_in_use_is_not_freed_under_its_engines():
    data = zembrol.Data()
    engine = zembrol.Engine(EXAMPLES / "demo.org", data=data)
    with pytest.raises(ValueError, match="close the engines"):
        data.close()
    assert len(engine.read(100)) == 100
    engine.close()
    data.close()
    with pytest.raises(ValueError, match="data is closed"):
        zembrol.Engine(EXAMPLES / "demo.org", data=data)


def test_an_installed_prefix_finds_its_library_and_data(tmp_path, reference):
    build = os.path.dirname(os.path.dirname(os.environ["ZEMBROL_LIBRARY"]))
    prefix = tmp_path / "prefix"
    for component in ["library", "python", "programs"]:
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", component],
                       check=True, stdout=subprocess.DEVNULL)
    out = tmp_path / "frames.npy"
    clean = {k: v for k, v in os.environ.items() if k not in ("ZEMBROL_LIBRARY", "ZEMBROL_DATA")}
    clean["PYTHONPATH"] = str(prefix / "lib" / "python3" / "dist-packages")
    script = ("import numpy, zembrol, zembrol._library as c; "
              f"numpy.save({str(out)!r}, zembrol.render({str(EXAMPLES / 'demo.org')!r})); "
              "print(c.library_path)")
    shown = subprocess.run([sys.executable, "-c", script], env=clean, cwd=tmp_path, check=True,
                           capture_output=True, text=True).stdout.split("\n")
    # lib/, or lib/<triplet>/ where the build was configured for /usr.
    assert Path(shown[0]).parent in [prefix / "lib", prefix / "lib" / sysconfig.get_config_var("MULTIARCH")]
    assert Path(shown[0]).name == "libzembrol.so.1"
    # The data came from P/share/zembrol/data: with no ZEMBROL_DATA, the only
    # place the library looks beside itself.
    assert np.array_equal(np.load(out), reference(EXAMPLES / "demo.org"))


def test_a_library_that_cant_be_loaded_says_how_to_name_one(tmp_path):
    result = run_python("import zembrol; zembrol.render('x.org')",
                        ZEMBROL_LIBRARY=str(tmp_path / "libzembrol.so.1"), PYTHONPATH=str(SOURCE / "python"))
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert "LibraryNotFound" in last and "ZEMBROL_LIBRARY" in last and "libzembrol.so.1" in last, last

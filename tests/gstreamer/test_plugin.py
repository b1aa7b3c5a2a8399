"""The GStreamer plugin against the command: the element's bytes, typefinding,
seeks, the duration and the errors. GST_PLUGIN_PATH names the build's plugin
folder (CTest sets it); ZEMBROL_RENDER the build's command."""

import os
import re
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SECOND = 1_000_000_000
Gst.init(None)


def run(*arguments, check=True):
    return subprocess.run(list(arguments), check=check, capture_output=True, text=True, timeout=120)


def command_bytes(song, *options, tmp_path):
    out = tmp_path / "reference.raw"
    run(os.environ["ZEMBROL_RENDER"], str(song), *options, "--output", str(out))
    return out.read_bytes()


def frames_of(raw):
    return np.frombuffer(raw, dtype="<i2").reshape(-1, 2)


def time_of(frame):
    return frame * SECOND // 44100


def test_the_element_and_its_properties_are_shown():
    shown = run("gst-inspect-1.0", "zembroldec").stdout
    for expected in ["Codec/Decoder/Audio", "audio/x-organya", "S16LE", "44100", "interleaved",
                     "loops", "-1 - 99", "fade", "mute", "solo"]:
        assert expected in shown, expected
    plugin = run("gst-inspect-1.0", "zembrol").stdout
    assert "audio/x-organya: org" in plugin  # the type finder, with its extension hint


# song, the element's properties, the command's options
PIPELINE_CASES = [
    ("demo.org", ["loops=0"], ["--loops", "0"]),
    ("demo.org", ["loops=2"], ["--loops", "2"]),
    ("dense.org", [], []),
    ("oneshot.org", ["mute=d1,m2-m3"], ["--mute", "d1,m2-m3"]),
    ("demo.org", ["solo=m1-m4", "mute=m2", "loops=2"], ["--solo", "m1-m4", "--mute", "m2", "--loops", "2"]),
    ("version1.org", ["fade=0.25"], ["--fade", "0.25"]),
]


@pytest.mark.parametrize("song,properties,options", PIPELINE_CASES)
def test_filesink_writes_the_commands_bytes(tmp_path, song, properties, options):
    out = tmp_path / "out.raw"
    run("gst-launch-1.0", "-q", "filesrc", f"location={EXAMPLES / song}", "!", "zembroldec", *properties,
        "!", "filesink", f"location={out}")
    expected = command_bytes(EXAMPLES / song, *options, tmp_path=tmp_path)
    assert len(expected) > 0 and out.read_bytes() == expected


@pytest.mark.parametrize("padding,piped", [(0, True), (17 * 1024 * 1024, False), (17 * 1024 * 1024, True)])
def test_a_song_piped_in_or_past_16_mib_plays_as_the_command_plays_it(tmp_path, padding, piped):
    """Nothing past a song's notes is read: bytes after them, however many,
    change nothing, in the element as in the command. A pipe can't tell its
    size: the song is whole at its end all the same."""
    song = tmp_path / "padded.org"
    song.write_bytes((EXAMPLES / "demo.org").read_bytes() + bytes(padding))
    out = tmp_path / "out.raw"
    source = ["fdsrc", "fd=0"] if piped else ["filesrc", f"location={song}"]
    subprocess.run(["gst-launch-1.0", "-q", *source, "!", "zembroldec", "loops=0", "!", "filesink",
                    f"location={out}"], input=song.read_bytes() if piped else None, check=True,
                   capture_output=True, timeout=120)
    expected = command_bytes(song, "--loops", "0", tmp_path=tmp_path)
    assert len(expected) > 0 and out.read_bytes() == expected


def test_playbin_and_decodebin_find_the_song_by_its_content(tmp_path):
    # A song named as no song is found all the same.
    song = tmp_path / "renamed.bin"
    song.write_bytes((EXAMPLES / "demo.org").read_bytes())
    expected = command_bytes(song, tmp_path=tmp_path)
    out = tmp_path / "decodebin.raw"
    run("gst-launch-1.0", "-q", "filesrc", f"location={song}", "!", "decodebin", "!", "filesink",
        f"location={out}")
    assert out.read_bytes() == expected
    out = tmp_path / "playbin.raw"
    run("gst-launch-1.0", "-q", "playbin", f"uri={song.as_uri()}", f"audio-sink=filesink location={out}",
        "video-sink=fakesink")
    assert out.read_bytes() == expected
    assert "audio/x-organya" in run("gst-typefind-1.0", str(song)).stdout


def test_a_text_outline_named_org_is_no_song(tmp_path):
    notes = tmp_path / "notes.org"
    notes.write_text("* TODO learn the new song\n** Org-01 is where a song starts, not an outline\n")
    typefind = run("gst-typefind-1.0", str(notes), check=False)
    found = typefind.stdout + typefind.stderr
    assert f"{notes} - " in found and "audio/x-organya" not in found, found
    # Through the bus, not gst-launch-1.0, which can hang on an error while
    # prerolling (seen on a loaded machine).
    message = first_error(f'filesrc location="{notes}" ! decodebin ! fakesink')
    assert message is not None and "Organya" not in message and "zembrol" not in message.lower(), message


def first_error(description):
    """The first error the pipeline posts, through the bus as a player sees it
    (gst-launch-1.0 itself sometimes hangs on an error while prerolling, with
    any decoder); None when it plays to its end."""
    pipeline = Gst.parse_launch(description)
    try:
        pipeline.set_state(Gst.State.PLAYING)
        found = pipeline.get_bus().timed_pop_filtered(
            10 * Gst.SECOND, Gst.MessageType.ERROR | Gst.MessageType.EOS)
        assert found is not None
        return found.parse_error()[0].message if found.type == Gst.MessageType.ERROR else None
    finally:
        pipeline.set_state(Gst.State.NULL)


@pytest.mark.parametrize("loops", [1, -1])
def test_a_downstream_that_has_had_enough_ends_the_song_without_an_error(loops):
    # identity answers its fourth buffer with EOS, as a sink that has had
    # enough does: the song ends there, even one that loops for ever.
    assert first_error(f"filesrc location={EXAMPLES / 'demo.org'} ! zembroldec loops={loops} ! "
                       "identity eos-after=3 ! fakesink") is None


def command_error(*arguments):
    command = run(os.environ["ZEMBROL_RENDER"], *arguments, check=False)
    assert command.returncode != 0
    return command.stderr.strip().splitlines()[-1].split(": ", 1)[-1]


@pytest.mark.parametrize("content", [b"", b"Org-03" + bytes(32), b"* TODO an outline\n"])
def test_a_broken_song_fails_with_the_librarys_message(tmp_path, content):
    song = tmp_path / "broken.org"
    song.write_bytes(content)
    message = command_error(str(song), "--output", str(tmp_path / "x.raw"))
    assert message and first_error(f"filesrc location={song} ! zembroldec ! fakesink") == message


def test_the_data_property_chooses_the_instrument_data(tmp_path):
    # The data the command finds, named: the same bytes; a folder without
    # it: the library's message, as the command gives it.
    found = run(os.environ["ZEMBROL_RENDER"], "--info", "--json").stdout
    folder = re.search(r'"data_folder":\s*"([^"]+)"', found)
    assert folder, found
    out = tmp_path / "out.raw"
    run("gst-launch-1.0", "-q", "filesrc", f"location={EXAMPLES / 'demo.org'}", "!", "zembroldec",
        f"data={folder.group(1)}", "!", "filesink", f"location={out}")
    assert out.read_bytes() == command_bytes(EXAMPLES / "demo.org", tmp_path=tmp_path)
    empty = tmp_path / "no-data"
    empty.mkdir()
    message = command_error(str(EXAMPLES / "demo.org"), "--data", str(empty), "--output", str(tmp_path / "x.raw"))
    assert message and first_error(
        f"filesrc location={EXAMPLES / 'demo.org'} ! zembroldec data={empty} ! fakesink") == message


def preroll(song, properties=""):
    pipeline = Gst.parse_launch(
        f"filesrc location={song} ! zembroldec {properties} ! appsink name=sink sync=false")
    pipeline.set_state(Gst.State.PAUSED)
    change, _, _ = pipeline.get_state(10 * Gst.SECOND)
    assert change == Gst.StateChangeReturn.SUCCESS
    return pipeline, pipeline.get_by_name("sink")


def pull(sink, frames):
    """Up to frames frames from the appsink, with the first buffer's time."""
    chunks, first_time, have = [], None, 0
    while have < frames:
        sample = sink.emit("try-pull-sample", 5 * Gst.SECOND)
        if sample is None:
            break
        buffer = sample.get_buffer()
        if first_time is None:
            first_time = buffer.pts
        chunks.append(buffer.extract_dup(0, buffer.get_size()))
        have += buffer.get_size() // 4
    return frames_of(b"".join(chunks))[:frames], first_time


def test_seeks_give_the_commands_frames_from_there(tmp_path):
    whole = frames_of(command_bytes(EXAMPLES / "demo.org", "--loops", "2", tmp_path=tmp_path))
    pipeline, sink = preroll(EXAMPLES / "demo.org", "loops=2")
    try:
        pipeline.set_state(Gst.State.PLAYING)
        # Exact frames' times, a time between two frames (served from the
        # next frame), a buffer's edge, the last frame, and the end.
        frames = [0, 44100, 4096, 250001, len(whole) - 10]
        times = [time_of(f) for f in frames] + [time_of(1000) + 1]
        for time in times + [time_of(len(whole))]:
            assert pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, time)
            first = -(-time * 44100 // SECOND)  # the first frame at or after the time
            got, pts = pull(sink, 6000)
            want = whole[first:first + 6000]
            assert np.array_equal(got, want), f"seek to {time} ns (frame {first})"
            if len(want):
                assert pts == time_of(first)
    finally:
        pipeline.set_state(Gst.State.NULL)


def within(seconds, what, call):
    """call's result, or a failure when it has not returned in time (a
    deadlocked element would otherwise hang the test until its timeout)."""
    done, result = threading.Event(), []
    def run_call():
        result.append(call())
        done.set()
    threading.Thread(target=run_call, daemon=True).start()
    assert done.wait(seconds), f"{what} did not return within {seconds} s"
    return result[0]


def test_queries_and_a_flushing_seek_are_served_while_the_sink_holds_the_end(tmp_path):
    """appsink keeps an EOS until the application has pulled every buffer
    before it. The element's end waiting there must hold no lock that a
    query or a seek from that application needs (on a loaded core the song
    reaches its end while the application is between two pulls)."""
    whole = frames_of(command_bytes(EXAMPLES / "oneshot.org", "--loops", "0", tmp_path=tmp_path))
    pipeline, sink = preroll(EXAMPLES / "oneshot.org", "loops=0 name=decoder")
    try:
        pipeline.set_state(Gst.State.PLAYING)
        got, _ = pull(sink, 4096)
        assert np.array_equal(got, whole[:4096])
        src = pipeline.get_by_name("decoder").get_static_pad("src")
        for _ in range(1000):
            if src.get_sticky_event(Gst.EventType.EOS, 0) is not None:
                break
            time.sleep(0.01)
        assert src.get_sticky_event(Gst.EventType.EOS, 0) is not None, "the song never reached its end"
        end = (True, time_of(len(whole)))
        assert within(10, "the duration query", lambda: pipeline.query_duration(Gst.Format.TIME)) == end
        # The sink answers a position query itself: the element's own pad is asked.
        assert within(10, "the position query", lambda: src.query_position(Gst.Format.TIME)) == end
        frame = 1000
        assert within(10, "the flushing seek", lambda: pipeline.seek_simple(
            Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, time_of(frame)))
        got, pts = pull(sink, 6000)
        assert np.array_equal(got, whole[frame:frame + 6000]) and pts == time_of(frame)
    finally:
        pipeline.set_state(Gst.State.NULL)


@pytest.mark.parametrize("song,properties,options", [
    ("demo.org", "loops=2", ["--loops", "2"]),
    ("version1.org", "loops=0 fade=1.5", ["--loops", "0", "--fade", "1.5"]),
])
def test_the_duration_is_exact(tmp_path, song, properties, options):
    frames = len(command_bytes(EXAMPLES / song, *options, tmp_path=tmp_path)) // 4
    pipeline, _ = preroll(EXAMPLES / song, properties)
    try:
        assert pipeline.query_duration(Gst.Format.TIME) == (True, time_of(frames))
        sink_pad = pipeline.get_by_name("sink").get_static_pad("sink")
        assert sink_pad.peer_query_duration(Gst.Format.DEFAULT) == (True, frames)
    finally:
        pipeline.set_state(Gst.State.NULL)


def test_the_discoverer_shows_the_exact_duration(tmp_path):
    # At the element's default of one loop, as a player shows a song.
    frames = len(command_bytes(EXAMPLES / "demo.org", tmp_path=tmp_path)) // 4
    shown = run("gst-discoverer-1.0", str(EXAMPLES / "demo.org")).stdout
    duration = re.search(r"Duration: (\d+):(\d\d):(\d\d)\.(\d{9})", shown)
    assert duration, shown
    h, m, s, ns = (int(x) for x in duration.groups())
    assert ((h * 60 + m) * 60 + s) * SECOND + ns == time_of(frames)


def test_the_song_is_tagged_with_its_name_and_tempo():
    shown = run("gst-discoverer-1.0", "-v", str(EXAMPLES / "demo.org")).stdout
    assert re.search(r"title: demo\b", shown), shown
    assert re.search(r"comment: tempo: \d+ ms per step", shown), shown

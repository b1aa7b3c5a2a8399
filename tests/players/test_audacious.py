"""The Audacious plugin against the command: audacious -H with its file
writer, under a private D-Bus session, writes the command's frames at the
plugin's loop setting, finds a song by its content, and shows the song's
length, title and tempo. ZEMBROL_AUDACIOUS_PLUGIN names the build's plugin.

Audacious finds its plugins below its own program's folder, so the test
runs a copy of the program in a scratch prefix whose plugin folders are
the system's, with the build's plugin beside the system's input plugins."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SHORT, command_bytes, run

SYSTEM_PLUGINS = Path(run("pkg-config", "--variable=plugin_dir", "audacious").stdout.strip())
AUDACIOUS = Path(shutil.which("audacious") or "/usr/bin/audacious")


def prefix_with_plugin(folder):
    relative = SYSTEM_PLUGINS.relative_to("/usr")
    plugins = folder / "prefix" / relative
    plugins.mkdir(parents=True)
    for kind in SYSTEM_PLUGINS.iterdir():
        if kind.name != "Input":
            (plugins / kind.name).symlink_to(kind)
    (plugins / "Input").mkdir()
    for plugin in (SYSTEM_PLUGINS / "Input").iterdir():
        # (the package's own plugin, while the package test has it installed)
        if plugin.name != "zembrol.so":
            (plugins / "Input" / plugin.name).symlink_to(plugin)
    (plugins / "Input" / "zembrol.so").symlink_to(os.environ["ZEMBROL_AUDACIOUS_PLUGIN"])
    (folder / "prefix" / "bin").mkdir()
    program = folder / "prefix" / "bin" / "audacious"
    shutil.copy(AUDACIOUS, program)
    return program


def in_session(folder, script):
    """A shell script under a D-Bus session of its own, with Audacious's
    settings in folder."""
    environment = dict(os.environ, HOME=str(folder), XDG_CONFIG_HOME=str(folder / "config"))
    return subprocess.run(["dbus-run-session", "--", "sh", "-euc", script], env=environment,
                          capture_output=True, text=True, timeout=120, check=True).stdout


START_AND_WAIT = """
"$AUDACIOUS" -H >/dev/null 2>&1 &
for attempt in $(seq 100); do audtool version >/dev/null 2>&1 && break; sleep 0.1; done
"""


@pytest.fixture
def audacious(tmp_path):
    program = prefix_with_plugin(tmp_path)
    os.environ["AUDACIOUS"] = str(program)
    out = tmp_path / "out"
    out.mkdir()
    settings = tmp_path / "config" / "audacious"
    settings.mkdir(parents=True)

    def configure(loops):
        # 16-bit output, as the song is: the file writer's WAV holds the frames unchanged.
        (settings / "config").write_text(f"""[audacious]
output_bit_depth=16

[filewriter]
fileext=0
file_path={out.as_uri()}
filenamefromtags=FALSE
save_original=FALSE

[zembrol]
{loops}
""")

    configure("")
    # A first start writes the plugin registry; the file writer is then made
    # the one output.
    in_session(tmp_path, START_AND_WAIT + "audtool shutdown; wait")
    registry = settings / "plugin-registry"
    lines, kind = [], None
    for line in registry.read_text().split("\n"):
        words = line.split(" ", 1)
        if words[0] in ("input", "output", "general", "effect", "transport", "playlist", "visualization",
                        "iface"):
            kind = words
        if words[0] == "enabled" and kind is not None and kind[0] == "output":
            line = f"enabled {int(kind[1].endswith('/filewriter.so'))}"
        lines.append(line)
    registry.write_text("\n".join(lines))

    def play(song, loops, seek=None):
        configure(loops)
        script = f'"$AUDACIOUS" -H -q "{song}" >/dev/null 2>&1'
        if seek is not None:
            # As soon as it plays: the file writer runs far faster than real time.
            script += f""" &
for attempt in $(seq 500); do [ "$(audtool playback-status 2>/dev/null)" = playing ] && break; sleep 0.01; done
audtool playback-seek {seek}
wait"""
        in_session(tmp_path, script)
        written = list(out.iterdir())
        assert len(written) == 1, written
        wav = written[0].read_bytes()
        written[0].unlink()
        shown = in_session(tmp_path, START_AND_WAIT + """
audtool playlist-song-length-frames 1
audtool playlist-tuple-data title 1
audtool playlist-tuple-data comment 1
audtool shutdown; wait""").splitlines()
        return wav, shown

    return play


def frames_of_wav(wav):
    # The file writer's header: RIFF, fmt (PCM, 2 channels, 44100 Hz, 16 bits), data.
    assert wav[:4] == b"RIFF" and wav[8:16] == b"WAVEfmt "
    assert wav[20:24] == bytes([1, 0, 2, 0]) and int.from_bytes(wav[24:28], "little") == 44100
    assert int.from_bytes(wav[34:36], "little") == 16 and wav[36:40] == b"data"
    return wav[44:]


# the plugin's setting, the command's options, the song's name
PLAY_CASES = [
    ("loops=0", ["--loops", "0"], "short.org"),
    ("loops=2", ["--loops", "2"], "short.org"),
    ("", [], "renamed.bin"),  # the default, one loop; found by the content alone
]


@pytest.mark.parametrize("setting,options,name", PLAY_CASES)
def test_the_file_writer_writes_the_commands_frames(audacious, tmp_path, setting, options, name):
    song = tmp_path / name
    shutil.copy(SHORT, song)
    wav, shown = audacious(song, setting)
    expected = command_bytes(SHORT, *options)
    assert len(expected) > 0 and frames_of_wav(wav) == expected
    # Audacious counts milliseconds: the song's length, rounded.
    frames = len(expected) // 4
    assert shown[0] == str((frames * 1000 + 22050) // 44100)
    assert shown[1] == song.stem
    assert shown[2] == "tempo: 60 ms per step; loop: steps 8 to 24"


def test_a_seek_goes_on_from_the_first_frame_at_or_after_its_time(audacious, tmp_path):
    # Audacious seeks in milliseconds: 1.234 s lies between frames 54419 and 54420.
    song = tmp_path / "short.org"
    shutil.copy(SHORT, song)
    wav, _ = audacious(song, "loops=99", seek="1.234")  # 97 s of song: time for the seek to land
    played, expected = frames_of_wav(wav), command_bytes(SHORT, "--loops", "99")
    if played == expected:
        pytest.skip("the song had ended before the seek came")
    # What was written before the seek is the song's start, in whole frames;
    # everything after it is the song from the seek's frame to its end.
    low, high = 0, min(len(played), len(expected))
    while low < high:  # the longest common start
        middle = (low + high + 1) // 2
        low, high = (middle, high) if played[:middle] == expected[:middle] else (low, middle - 1)
    after = expected[54420 * 4:]
    # (the first frames after the seek may happen to equal the song's own there)
    assert any(played[boundary:] == after for boundary in range(low // 4 * 4, max(low - 16384, -1), -4))

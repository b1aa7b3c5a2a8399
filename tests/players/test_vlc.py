"""The VLC module against the command: cvlc with the file-writing audio
output writes the command's frames at loop counts 0 and 2, a start time
seeks to the first frame at or after it, a song is told by its content,
and a text outline named .org is left to others. ZEMBROL_VLC_MODULE names
the build's module, ZEMBROL_LIBRARY the library it links."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SHORT, command_bytes, first_frame_at, run

USER = "zembrol-player"
DATA = Path(__file__).resolve().parents[2] / "data"


def as_unprivileged_user():
    """The words that run a program as a user VLC agrees to run as."""
    if os.geteuid() != 0:
        return []
    if subprocess.run(["id", USER], capture_output=True).returncode != 0:
        # Another test may create it at the same time: the user is what counts.
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER],
                       capture_output=True)
        run("id", USER)
    return ["runuser", "-u", USER, "--"]


@pytest.fixture
def player(shared_folder):
    """cvlc over a copy of the module, the library and the data in a folder
    the user can read, however the build's own folders are shut."""
    plugins = shared_folder / "plugins"
    plugins.mkdir()
    shutil.copy(os.environ["ZEMBROL_VLC_MODULE"], plugins)
    library = shared_folder / "lib"
    library.mkdir()
    shutil.copy(os.environ["ZEMBROL_LIBRARY"], library)
    shutil.copytree(DATA, shared_folder / "data")
    for path in shared_folder.rglob("*"):
        path.chmod(0o755 if path.is_dir() else 0o644)
    prefix = as_unprivileged_user() + [
        "env", f"HOME={shared_folder}", f"VLC_PLUGIN_PATH={plugins}", f"LD_LIBRARY_PATH={library}",
        f"ZEMBROL_DATA={shared_folder / 'data'}"]

    def play(song, *options, verbose=False):
        out = shared_folder / "out.raw"
        out.unlink(missing_ok=True)
        shown = run(*prefix, "cvlc", "--intf", "dummy", "--no-dbus", "--no-media-library", "--no-video",
                    "--aout", "afile", "--audiofile-file", out, "--no-audiofile-wav",
                    "--audiofile-format", "s16", "--audiofile-channels", "2", "--play-and-exit",
                    *(["-vv"] if verbose else []), *options, song)
        return (out.read_bytes() if out.exists() else b""), shown.stderr

    return play


def copy_for_user(folder, source, name):
    target = folder / name
    shutil.copy(source, target)
    target.chmod(0o644)
    return target


# cvlc's options, the command's, the time cvlc starts at (microseconds)
PLAY_CASES = [
    (["--zembrol-loops", "0"], ["--loops", "0"], 0),
    (["--zembrol-loops", "2"], ["--loops", "2"], 0),
    ([], [], 0),
    # 1.234567 s lies between frames 54444 and 54445: the later is the first at or after it
    (["--zembrol-loops", "2", "--start-time", "1.234567"], ["--loops", "2"], 1_234_567),
    (["--start-time", "2.2"], [], 2_200_000),
]


@pytest.mark.parametrize("options,command_options,start", PLAY_CASES)
def test_cvlc_writes_the_commands_frames(player, shared_folder, options, command_options, start):
    song = copy_for_user(shared_folder, SHORT, "short.org")
    played, _ = player(song, *options)
    expected = command_bytes(SHORT, *command_options)[first_frame_at(start) * 4:]
    assert len(expected) > 0 and len(played) == len(expected)
    assert played == expected


def test_a_song_looped_for_ever_plays_on_past_its_loops(player, shared_folder):
    song = copy_for_user(shared_folder, SHORT, "short.org")
    played, _ = player(song, "--zembrol-loops", "-1", "--stop-time", "6")
    # Nine loops' worth of the song: whatever VLC stops at, it is a prefix.
    expected = command_bytes(SHORT, "--loops", "9")
    assert len(played) >= 5 * 44100 * 4 and played == expected[:len(played)]


def test_the_content_decides_not_the_name(player, shared_folder):
    renamed = copy_for_user(shared_folder, SHORT, "renamed.bin")
    played, shown = player(renamed, verbose=True)
    assert 'using demux module "zembrol"' in shown
    assert played == command_bytes(SHORT)
    outline = shared_folder / "notes.org"
    outline.write_text("* TODO learn the new song\n** the bridge\n")
    outline.chmod(0o644)
    played, shown = player(outline, verbose=True)
    assert 'looking for demux module matching "any"' in shown  # the module was asked
    assert 'using demux module "zembrol"' not in shown and played == b""


def test_a_cut_song_plays_as_the_command_plays_it_and_an_endless_one_is_refused(player, shared_folder):
    # The file ends inside its notes: the rest plays as silence, as the command does.
    cut = shared_folder / "cut.org"
    cut.write_bytes(SHORT.read_bytes()[:300])
    cut.chmod(0o644)
    played, _ = player(cut)
    assert len(played) > 0 and played == command_bytes(cut)
    # A stream past 16 MiB is no song, whatever its first bytes say.
    huge = shared_folder / "huge.org"
    huge.write_bytes(SHORT.read_bytes() + bytes(16 * 1024 * 1024))
    huge.chmod(0o644)
    played, shown = player(huge, verbose=True)
    assert "a song is at most 16777216 bytes" in shown and played == b""


def test_the_length_title_and_tempo_are_shown(shared_folder):
    # libvlc's preparser reads what the information window shows; it runs as
    # root, unlike the vlc program.
    song = copy_for_user(shared_folder, SHORT, "short.org")
    script = """
import sys, time, vlc
instance = vlc.Instance("--no-media-library", "--zembrol-loops=2")
media = instance.media_new_path(sys.argv[1])
media.parse_with_options(vlc.MediaParseFlag.local, 10000)
while media.get_parsed_status() == 0:
    time.sleep(0.02)
print(media.get_duration())
print(media.get_meta(vlc.Meta.Title))
print(media.get_meta(vlc.Meta.Description))
"""
    environment = dict(os.environ, VLC_PLUGIN_PATH=str(Path(os.environ["ZEMBROL_VLC_MODULE"]).parent))
    shown = run(sys.executable, "-c", script, song, env=environment).stdout.splitlines()
    frames = len(command_bytes(SHORT, "--loops", "2")) // 4
    # VLC's clock counts microseconds; its length rounds up to the next one,
    # and libvlc gives it in whole milliseconds.
    assert int(shown[0]) == -(-frames * 1_000_000 // 44100) // 1000
    assert shown[1] == "short"
    assert shown[2] == "tempo: 60 ms per step; loop: steps 8 to 24"

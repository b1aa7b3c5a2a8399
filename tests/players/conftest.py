"""What the players' tests share: the command's frames to compare with, and a
scratch folder that another user may write into (VLC refuses to run as
root, so as root its tests run it as a user of their own)."""

import os
import subprocess
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SHORT = HERE / "short.org"  # 2.4 s at one loop: the players run it fast, but whole
RATE = 44100


def run(*arguments, check=True, **options):
    options.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in arguments], check=check, capture_output=True, text=True,
                          **options)


def command_bytes(song, *options):
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "reference.raw"
        run(os.environ["ZEMBROL_RENDER"], song, *options, "--output", out)
        return out.read_bytes()


def first_frame_at(microseconds):
    """The first frame at or after a time: where a seek to it must start."""
    return -(-microseconds * RATE // 1_000_000)


@pytest.fixture
def shared_folder():
    folder = Path(tempfile.mkdtemp(prefix="zembrol-players-"))
    folder.chmod(0o777)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)], check=False)

"""What the Python package's tests share: the build's zembrol-render (the
reference every array is compared with) and the example songs."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

SOURCE = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"


def command_frames(song, *options, tmp_path):
    """What `zembrol-render SONG OPTIONS` exports, as int16 frames (n, 2)."""
    out = tmp_path / f"reference-{len(list(tmp_path.iterdir()))}.raw"
    subprocess.run([os.environ["ZEMBROL_RENDER"], str(song), *options, "--output", str(out)],
                   check=True, stdout=subprocess.DEVNULL)
    return np.fromfile(out, dtype="<i2").reshape(-1, 2)


@pytest.fixture
def reference(tmp_path):
    return lambda song, *options: command_frames(song, *options, tmp_path=tmp_path)

"""The SDL2_mixer recipe (examples/sdl2_mixer/play_song.c) against the
command: through SDL's disk audio driver, the device gets the command's
frames, after whole buffers of silence from before the hook was set and
followed by silence only. ZEMBROL_SDL2_MIXER_EXAMPLE names the built
recipe."""

import os
from pathlib import Path

import pytest

from conftest import SHORT, command_bytes, run

BUFFER_BYTES = 2048 * 4  # the recipe's buffer: 2048 frames


@pytest.mark.parametrize("loops", ["0", "2"])
def test_the_device_gets_the_commands_frames(tmp_path, loops):
    out = tmp_path / "device.raw"
    environment = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(out),
                       SDL_DISKAUDIODELAY="0")
    run(os.environ["ZEMBROL_SDL2_MIXER_EXAMPLE"], Path(os.environ["ZEMBROL_SOURCE"]) / "data", SHORT, loops,
        env=environment)
    played = out.read_bytes()
    expected = command_bytes(SHORT, "--loops", loops)
    leading = (len(played) - len(played.lstrip(b"\0"))) - (len(expected) - len(expected.lstrip(b"\0")))
    assert leading >= 0 and leading % BUFFER_BYTES == 0, leading
    assert played[leading:leading + len(expected)] == expected
    assert played[leading + len(expected):].count(0) == len(played) - leading - len(expected)

// --play: the song through the sound card with SDL's audio, with the same
// loop count, fade, mute and solo as an export, and a status line on the
// terminal.
#pragma once

#include "app/render/render_options.h"
#include "instruments/instrument_data.h"

#include <string>

// Plays song_path (writing it to -o as well when given) and returns the
// exit status.
int play_song(const InstrumentData& data, const RenderOptions& options, const std::string& song_path);

// Ends the status line, for an interruption: the terminal gets its cursor
// back on a line of its own.
void stop_playback_display();

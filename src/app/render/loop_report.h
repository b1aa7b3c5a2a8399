// How zembrol-render speaks of a song's exact loop: the warning for a loop
// that can't be exact, and OUT.loop.json, the loop for game engines that
// read no tags from the audio file.
#pragma once

#include "zembrol.h"

#include <nlohmann/json.hpp>

#include <string>

// "PATH: the loop is not exact: N samples differ after the jump (largest
// step X)".
std::string loop_not_exact_message(const std::string& song_path, const zembrol_loop& loop);

// sample_rate, loop_start_frame, loop_length_frames, loop_start_seconds,
// loop_end_seconds, exact: frames of a render from the song's start.
nlohmann::ordered_json loop_json(const zembrol_loop& loop);

// Where an output's loop description goes: beside it, its extension
// replaced ("music/song.ogg": "music/song.loop.json").
std::string loop_json_path(const std::string& output_path);

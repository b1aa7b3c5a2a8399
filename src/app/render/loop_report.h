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

// "exact, 2 passes" (the state repeats: for ever), "exact over the N
// frames searched, 1 pass" (the frames repeat, the state never did), or
// "not exact".
std::string loop_exactness(const zembrol_loop& loop);

// file, sample_rate, loop_start_frame, loop_length_frames,
// loop_start_seconds, loop_end_seconds, passes, exact, proven. Frames count
// from the start of file (a file name, no folder): the whole song's, or
// with a split export the loop file's own, whose loop is the whole file;
// song_loop_start_frame then says where it began in the song, and
// intro_file names the part before it.
struct LoopFiles {
    std::string file;        // the file the loop is in
    std::string intro_file;  // split: the intro's file; empty: not split
};
nlohmann::ordered_json loop_json(const zembrol_loop& loop, const LoopFiles& files);

// Where an output's loop description goes: beside it, its extension
// replaced ("music/song.ogg": "music/song.loop.json").
std::string loop_json_path(const std::string& output_path);

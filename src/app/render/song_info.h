// --info: what a song holds, how long its export runs and where its exact
// loop is, as text or JSON. Only the loop search renders, in an engine of
// its own; without the instrument data the rest is still reported.
#pragma once

#include "app/render/export_length.h"
#include "app/render/loudness.h"
#include "app/render/export_plan.h"
#include "zembrol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct TrackInfo {
    std::string name;            // m1-m8, d1-d8, as --mute and --solo name them
    bool melody = true;          // false: a drum track
    int waveform = 0;            // melody: 0-99, 100 and above silent
    std::string drum_file;       // drums: the sound's file in the data folder
    bool one_shot = false;       // the file's one-shot flag (melody notes play their buffer once)
    int notes = 0;               // notes the file gives the track
    int lowest_key = -1;         // of the notes that play a key; -1: none
    int highest_key = -1;
};

struct SongInfo {
    std::string path;            // as given
    std::string error;           // the reader's message; empty when the song was read
    uint16_t step_ms = 0;        // milliseconds per step
    int64_t step_frames = 0;     // frames per step
    int32_t loop_start = 0;      // steps
    int32_t loop_end = 0;
    zembrol_loop loop = {};      // the exact loop --loop-points marks, in frames
    std::string loop_error;      // why the loop wasn't searched; empty when it was
    Loudness loudness;           // of the export at loop_count with the fade, as heard
    std::string loudness_error;  // why it wasn't measured; empty when it was
    int32_t loop_count = 0;      // --loops
    int64_t frames = 0;          // the plain export at loop_count
    int64_t fade_frames = 0;     // --fade's frames, after those
    uint64_t file_bytes = 0;     // bytes the file has
    uint64_t expected_bytes = 0; // bytes its header and track table call for
    bool damaged = false;        // the file ends before its notes do
    TrackInfo tracks[ZEMBROL_TRACKS];
};

// The report on the song loaded into engine; the fade in frames as the
// export counts it. Sets the engine's loop count.
SongInfo describe_song(const std::string& path, zembrol_engine* engine, int32_t loop_count, int64_t fade_frames);

// Loads the song file at path into engine and describes it, or says why it
// can't; with most_frames, its loop as heard through track_mask is searched
// within most_frames and the export (up to most_frames long) is rendered
// for its loudness.
SongInfo read_song_info(zembrol_engine* engine, const std::string& path, int32_t loop_count, int64_t fade_frames,
                        uint16_t track_mask = ZEMBROL_ALL_TRACKS, int64_t most_frames = 0);

// A melody key as the song text writes it: C1 (key 0) to B8 (key 95).
std::string key_name(int key);

// The report as lines of text, and as a JSON object.
std::string song_info_text(const SongInfo& info, const std::string& data_folder);

// Names are bytes, and JSON is Unicode text: a name that isn't UTF-8 is
// shown with U+FFFD for each byte that begins no character, and its bytes
// go beside it, as numbers, in KEY_bytes, so that a script can still open
// the very file. Every report is dumped with json_text, which replaces
// such bytes wherever they are.
bool is_utf8(const std::string& text);
std::string as_utf8(const std::string& text);  // each such byte as U+FFFD
void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name);
std::string json_text(const nlohmann::ordered_json& report);
nlohmann::ordered_json song_info_json(const SongInfo& info, const std::string& data_folder);

// Prints the report on every song of the plan (text, or one JSON
// document with --json) on standard output, a song that can't be read on
// standard error as well; returns the exit status, 1 when any failed.
int print_song_report(const ExportPlan& plan, const std::string& data_folder);

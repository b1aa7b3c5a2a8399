// What a run of zembrol-render will do, decided once from its options
// before a song is read: what kind of run it is, the settings every song's
// engine gets, and for each song the files (or the sound card) it writes.
// Every rule between options is settled before the plan is made
// (option_conflict); everything after reads the plan, never the options.
#pragma once

#include "app/render/audio_format.h"
#include "app/render/render_options.h"
#include "zembrol.h"

#include <cstdint>
#include <string>
#include <vector>

enum class RunKind {
    version,      // --version: the version and the data folder
    data_report,  // --info without a song: the data folders looked at
    song_report,  // --info: a report on each song, no audio
    play,         // --play: one song on the sound card (and its file with -o)
    export_songs, // the songs' files
};

// What each song's engine is set to before it renders.
struct EngineSettings {
    int rate = ZEMBROL_SAMPLE_RATE;            // frames per second of every count below
    uint16_t track_mask = ZEMBROL_ALL_TRACKS;  // the tracks heard (--mute, --solo)
    int32_t loop_count = 1;                    // --loops; --loop-points raises it per song to hold the loop
    int64_t fade_frames = 0;                   // --fade; none for --split-loop and -f mid
    int64_t most_frames = 0;                   // --max-seconds: the longest export started on
};

// --normalize: a first pass measures the mix, and the master gain brings it
// to target_lufs with its true peak under ceiling_dbtp.
struct NormalizePlan {
    bool on = false;
    double target_lufs = 0.0;
    double ceiling_dbtp = -1.0;
};

enum class OutputRole {
    mix,               // the song's audio
    stem,              // one track's audio (--stems), written when the track plays a note
    intro,             // --split-loop: up to the loop
    loop,              // --split-loop: one pass of the loop
    loop_description,  // --loop-points: OUT.loop.json beside the output
    midi,              // -f mid: the song's notes
    device,            // --play: the sound card
};

struct PlannedOutput {
    OutputRole role = OutputRole::mix;
    std::string path;  // as the user named it (- for standard output); empty for the device
    int track = -1;    // a stem's track, 0-15
};

struct SongPlan {
    std::string song_path;
    std::string output_path;             // the song's output as named: -o, its pattern, or in --output-dir
    int track_number = 0;                // its place in a batch (1 on), 0 alone: TRACKNUMBER's default
    std::vector<std::string> tags;       // --tag's, then TITLE and TRACKNUMBER where --tag gives none
    std::vector<PlannedOutput> outputs;  // the audio first (mix, or intro and loop; stems: the mix, then each
                                         // track), then the loop's description
};

struct ExportPlan {
    RunKind kind = RunKind::export_songs;
    std::vector<SongPlan> songs;
    EngineSettings engine;
    NormalizePlan normalize;
    AudioFormat format = AudioFormat::raw;
    double quality = -1.0;                 // lossy formats: 0-10; below 0: the encoder's default
    bool replay_gain = false;              // the mix's ReplayGain tags
    bool album = false;                    // the batch's album gain, its files moved into place together
    bool loop_points = false;              // the files mark the exact loop
    bool split_loop = false;               // the intro and one pass of the loop as two files
    bool strict = false;                   // a damaged song fails
    std::string playlist_path;             // the batch's M3U8 playlist; empty: none
    std::vector<std::string> new_folders;  // made if missing before anything is written
    int jobs = 0;                          // --jobs: engines at once; 0: one song per core
    bool json = false;                     // the report as JSON
    std::string data_folder;               // --data; empty: looked up
    std::vector<std::string> warnings;     // said once before the run: what the files leave out
};

// The plan of options that broke no rule (option_conflict).
ExportPlan make_export_plan(const RenderOptions& options);

// Reads the command line into a plan: the outcome says whether to go on,
// as parse_render_options does.
OptionsOutcome plan_from_command_line(int argc, const char* const* argv, ExportPlan& plan);

// Whether the song's mix reaches a file (with --play only when -o is given).
bool writes_files(const SongPlan& song);

// The paths of every file the song's plan writes.
std::vector<std::string> planned_paths(const SongPlan& song);

// The stem file names of a song: DIR/NAME-m1.EXT for track m1, and the mix
// as DIR/NAME-mix.EXT (track -1).
std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format);

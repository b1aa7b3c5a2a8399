// zembrol-render's command line: what the user asked for, read by CLI11 and
// held to its rules. Nothing past the plan (export_plan.h) reads this
// record: the plan is made of it once, up front.
#pragma once

#include "app/render/audio_format.h"
#include "base/result.h"
#include "zembrol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most bytes of --tag ("KEY=value" each) a WAV or AIFF file takes.
constexpr size_t most_sound_tag_bytes = 32768;

// The options the user gave on the command line, beside their values: a
// default stated (--loops 1) is still a choice some checks weigh.
struct GivenOptions {
    bool loops = false;
    bool fade = false;
    bool output = false;       // -o
    bool format = false;
    bool quality = false;
    bool output_dir = false;
    bool name = false;
    bool stems = false;
    bool playlist = false;
    bool sample_rate = false;
    bool normalize = false;
    bool true_peak = false;
    bool json = false;
};

struct RenderOptions {
    std::vector<std::string> song_paths;         // one or more songs, in the order given
    int loop_count = 1;                          // loop section repeats after the first pass, 0-99
    double fade_seconds = 0.0;                   // 0: the plain export, ended where the song ends
    double max_seconds = 3600.0;                 // longest export (fade included) we start on
    int sample_rate = ZEMBROL_SAMPLE_RATE;       // --sample-rate: frames per second, through the engine's resampler
    uint16_t track_mask = ZEMBROL_ALL_TRACKS;    // bit t: track t heard (after --mute and --solo)
    std::string output_pattern = "export.raw";   // file, or name pattern with {name} {loops} {ext}
    std::string output_dir;                      // --output-dir: outputs go here, named by name_pattern
    std::string name_pattern = "{name}.{ext}";   // --name: file names inside output_dir
    std::string format_word;                     // --format as given
    AudioFormat format = AudioFormat::raw;       // from --format, else the output's extension
    double quality = -1.0;                       // lossy formats: 0-10; below 0: libsndfile's default
    std::string stems_dir;                       // --stems: per-track files and the mix go here
    int jobs = 0;                                // engines at once, on songs or parts of one; 0 = one per core
    bool strict = false;                         // --strict: a damaged song is an error, not a warning
    bool play = false;                           // --play: through the sound card
    bool loop_points = false;                    // --loop-points: the file says where its loop is
    bool split_loop = false;                     // --split-loop: the intro and the loop as two files
    std::string playlist_path;                   // --playlist: an M3U8 playlist of the batch's files
    double normalize_lufs = 0.0;                 // --normalize: the mix scaled to this integrated loudness
    double true_peak = -1.0;                     // --true-peak: the ceiling --normalize holds the peak under, dBTP
    bool replay_gain = false;                    // --replaygain: track gain and peak tags (flac, ogg, mp3)
    bool album = false;                          // --album: the batch's album gain and peak too, all files
                                                 // moved into place together
    std::vector<std::string> tags;               // --tag: "KEY=VALUE" as given, keys in capitals
    bool info = false;                           // --info: a report on each song (no song: on the data), no audio
    bool json = false;                           // --json: that report as JSON
    std::string data_folder;                     // --data: an existing folder; empty: looked up
    bool show_version = false;                   // --version: the version and the data folder
    GivenOptions given;
};

// The end of option reading: either go on (proceed: render, or show the
// version or the data folders), or end the process now with exit_status
// after printing out_text on standard output and err_text on standard error
// (--help, a usage error).
struct OptionsOutcome {
    bool proceed = true;
    int exit_status = 0;
    std::string out_text;
    std::string err_text;
};

OptionsOutcome parse_render_options(int argc, const char* const* argv, RenderOptions& options);

// The first rule of the command line that options break, as the usage
// error's text ("--stems: writes its own files; ..."); success when none.
// The values are read and checked one by one already: these are the rules
// between options.
Result option_conflict(const RenderOptions& options);

// The output path of one song: pattern with {name} (the song's file name
// without folder and extension), {loops}, {ext} (the format's name) and {n}
// (number, the song's place among count songs given, zero-padded: 01, 02)
// filled in.
std::string expand_output_name(const std::string& pattern, const std::string& song_path, int loop_count,
                               AudioFormat format, int number = 1, int count = 1);

// name inside folder, with one slash between however many folder ends in
// ("album/" and "album" both give "album/01 song.flac"; "/" gives "/name").
std::string path_in_folder(const std::string& folder, const std::string& name);

// The output path of each song, in the order of options.song_paths.
std::vector<std::string> output_paths(const RenderOptions& options);

// The two files --split-loop makes of an output path: "-intro" and "-loop"
// before its extension ("song.ogg": "song-intro.ogg", "song-loop.ogg").
std::string split_loop_path(const std::string& output_path, const char* part);

// One song's export: loaded into an engine of its own, checked against
// --max-seconds, rendered (with the fade, the track mask and the stems the
// options ask for) into files that appear only when complete. Several run
// at once on separate engines; nothing here ends the process.
#pragma once


#include "app/render/export_length.h"
#include "app/render/loudness.h"
#include "app/render/render_options.h"
#include "base/result.h"
#include "zembrol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct WrittenFile {
    std::string path;    // as the user named it ("standard output" for -)
    int64_t frames = 0;  // frames it holds
};

// --album: a song's files, every frame written but not yet sealed, waiting
// for the whole batch to be measured. Dropped, they are discarded.
struct HeldFiles;

struct SongExport {
    Result result;                    // the failure, its message naming the song or the output
    int64_t frames = 0;               // frames rendered
    int rate = 44100;                 // frames per second of the files
    std::vector<WrittenFile> files;   // the files written: stems, then the mix (or intro and loop)
    SeamlessLoop loop;                // the loop the files mark (--loop-points); length 0: none
    zembrol_loop exact_loop = {};      // the song's loop, searched for --loop-points and --split-loop
    std::string loop_warning;         // the loop is not exact: what to tell the user
    std::string loop_json_path;       // OUT.loop.json, once written (--loop-points)
    int32_t loops_played = 0;         // the loop count the export played at
    bool midi = false;                // the file is the song's notes (-f mid): frames are its length
    std::string loop_note;            // --loops was raised to hold the whole loop: what to say
    std::string clipped_stems;        // FLAC stems that passed full scale, e.g. "m2 m3"
    std::string warning;              // said on standard error, the export written all the same
    NormalizeLimit normalize_limit = NormalizeLimit::target;  // --normalize: what set the gain
    std::string normalize_note;       // --normalize: the loudness reached and what limited it
    std::shared_ptr<HeldFiles> held;  // --album: the files, until finish_album moves them into place
};

// Called now and then with frames rendered and frames in all.
using ExportProgress = std::function<void(int64_t done, int64_t total)>;

// Whether track (0-15) of the engine's song has a note that sounds: a key a
// melody track can play on a waveform it has, or any drum hit.
bool track_plays_a_note(zembrol_engine* engine, int track);

// "PATH ends early: N of M bytes": what is said of a damaged song.
std::string damage_text(const std::string& song_path, uint64_t file_bytes, uint64_t expected_bytes);

// The stem file names of a song: DIR/NAME-m1.EXT for track m1, and the mix
// as DIR/NAME-mix.EXT (track -1).
std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format);

// Every file an export of song_path to output_path may write, as the
// options say: the stems and the mix, the two parts of --split-loop, or
// output_path itself.
std::vector<std::string> export_file_paths(const RenderOptions& options, const std::string& song_path,
                                           const std::string& output_path);

// Exports song_path to output_path (or, with --stems, into the stems
// folder; with --split-loop, to its -intro and -loop files), as the options
// say.
// With a player (--play: an output opened on the sound card), the mix is
// played as it is rendered, and written to output_path only when -o was
// given. track_number (1 on, 0: none) is the song's place in a batch, its
// TRACKNUMBER tag unless --tag gives one. With jobs above 1 (and no
// player), the frames are rendered by that many engines of their own over
// data, each seeking to segments of the song, and joined in order: the
// same bytes as engine's own render.
struct OutputFile;
SongExport export_song(zembrol_engine* engine, const RenderOptions& options, const std::string& song_path,
                       const std::string& output_path, const ExportProgress& progress,
                       OutputFile* player = nullptr, int track_number = 0, const zembrol_data* data = nullptr,
                       int jobs = 1);

// --album: the album's loudness over the held files of every song (each
// export must have succeeded), its gain and peak put into each file beside
// the track's as the files are sealed (jobs at a time), then the whole
// batch moved into place as one group, and the loop descriptions written.
// When a file fails, none of the batch's files changes. The album measured
// goes to album.
Result finish_album(std::vector<SongExport>& songs, size_t jobs, Loudness& album);

// The tags of a song's files: --tag's, then TITLE (the song's name) and
// TRACKNUMBER (track_number, when not 0) where --tag gives none.
std::vector<std::string> export_tags(const RenderOptions& options, const std::string& song_path, int track_number);

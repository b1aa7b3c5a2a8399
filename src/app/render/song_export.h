// One song's export as its plan says: loaded into an engine of its own,
// held to --max-seconds, rendered through the one render loop into files
// that appear only when complete. Several run at once on separate engines;
// nothing here ends the process.
#pragma once

#include "app/render/export_length.h"
#include "app/render/export_plan.h"
#include "app/render/loudness.h"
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

// --normalize: what the export reached, and what set its gain.
struct NormalizeOutcome {
    bool done = false;
    Loudness reached;  // measured on what was written
    NormalizeLimit limit = NormalizeLimit::target;
};

struct SongExport {
    Result result;                      // the failure, its message naming the song or the output
    std::vector<std::string> warnings;  // said on standard error, the export written all the same
    int64_t frames = 0;                 // frames rendered
    int rate = ZEMBROL_SAMPLE_RATE;     // frames per second of the files
    std::vector<WrittenFile> files;     // the files written: stems, then the mix (or intro and loop)
    SeamlessLoop loop;                  // the loop the files mark (--loop-points); length 0: none
    zembrol_loop exact_loop = {};       // the song's loop, searched for --loop-points and --split-loop
    std::string loop_json_path;         // OUT.loop.json, once written (--loop-points)
    bool midi = false;                  // the file is the song's notes (-f mid): frames are its length
    NormalizeOutcome normalize;
    std::shared_ptr<HeldFiles> held;    // --album: the files, until finish_album moves them into place
};

// Called now and then with frames rendered and frames in all.
using ExportProgress = std::function<void(int64_t done, int64_t total)>;

// Whether track (0-15) of the engine's song has a note that sounds: a key a
// melody track can play on a waveform it has, or any drum hit.
bool track_plays_a_note(zembrol_engine* engine, int track);

// "PATH ends early: N of M bytes": what is said of a damaged song.
std::string damage_text(const std::string& song_path, uint64_t file_bytes, uint64_t expected_bytes);

// Exports song as plan says. With a player (--play: an output opened on the
// sound card), the mix is played as it is rendered, and written only where
// the song's plan has files. With jobs above 1 (and no player), the frames
// are rendered by that many engines of their own over data, each seeking
// to segments of the song, and joined in order: the same bytes as engine's
// own render.
struct OutputFile;
SongExport export_song(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song,
                       const ExportProgress& progress, OutputFile* player = nullptr,
                       const zembrol_data* data = nullptr, int jobs = 1);

// --album: the album's loudness over the held files of every song (each
// export must have succeeded), its gain and peak put into each file beside
// the track's as the files are sealed (jobs at a time), then the whole
// batch moved into place as one group, and the loop descriptions written.
// When a file fails, none of the batch's files changes. The album measured
// goes to album.
Result finish_album(std::vector<SongExport>& songs, size_t jobs, Loudness& album);

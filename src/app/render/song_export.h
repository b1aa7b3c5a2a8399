// One song's export: loaded into an engine of its own, checked against
// --max-seconds, rendered (with the fade, the track mask and the stems the
// options ask for) into files that appear only when complete. Several run
// at once on separate engines; nothing here ends the process.
#pragma once

#include "app/render/export_length.h"
#include "app/render/render_options.h"
#include "base/result.h"
#include "engine/engine.h"
#include "engine/loop_finder.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct WrittenFile {
    std::string path;    // as the user named it ("standard output" for -)
    int64_t frames = 0;  // frames it holds
};

struct SongExport {
    Result result;                    // the failure, its message naming the song or the output
    int64_t frames = 0;               // frames rendered
    std::vector<WrittenFile> files;   // the files written: stems, then the mix (or intro and loop)
    SeamlessLoop loop;                // the loop the files mark (--loop-points); length 0: none
    FoundLoop exact_loop;             // the song's loop, searched for --loop-points and --split-loop
    std::string loop_warning;         // the loop is not exact: what to tell the user
    std::string loop_json_path;       // OUT.loop.json, once written (--loop-points)
    int32_t loops_played = 0;         // the loop count the export played at
    bool midi = false;                // the file is the song's notes (-f mid): frames are its length
    std::string loop_note;            // --loops was raised to hold the whole loop: what to say
    std::string clipped_stems;        // FLAC stems that passed full scale, e.g. "m2 m3"
};

// Called now and then with frames rendered and frames in all.
using ExportProgress = std::function<void(int64_t done, int64_t total)>;

// Whether a track has a note that sounds: a key a melody track can play on
// a waveform it has, or any drum hit.
bool track_plays_a_note(const Track& track, int track_index);

// The stem file names of a song: DIR/NAME-m1.EXT for track m1, and the mix
// as DIR/NAME-mix.EXT (track -1).
std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format);

// Exports song_path to output_path (or, with --stems, into the stems
// folder; with --split-loop, to its -intro and -loop files), as the options
// say.
SongExport export_song(Engine& engine, const InstrumentData& data, const RenderOptions& options,
                       const std::string& song_path, const std::string& output_path,
                       const ExportProgress& progress);

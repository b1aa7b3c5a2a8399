// One song's render split across cores: engines of their own load the song
// with the settings of the export's engine, each seeks to a segment and
// renders it (a seek renders from there exactly what a render from the
// start gives), and the export reads the segments back in order, as it
// would read one engine's render. Only a bounded window of segments is
// rendered ahead of the reader, so a stream still streams.
#pragma once

#include "base/result.h"
#include "zembrol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What each frame is rendered as.
enum class SplitKind {
    mix,         // 16-bit stereo, as zembrol_render
    mix_tracks,  // as zembrol_render_tracks: the mix and the tracks asked for
    float_mix,   // as zembrol_render_float
};

struct SplitRender;

// The bytes a split render holds at most at once, for jobs engines over a
// render of kind with track_count tracks apart.
int64_t split_render_memory(int jobs, SplitKind kind, int track_count);

// Starts jobs engines over data rendering frames [0, total) of song_path as
// engine (which holds the song) is set: rate, track mask, loop count, fade
// and master gain. wanted[t] (mix_tracks) says which tracks come apart.
// Null when an engine can't be made (error says why), and null with error
// untouched where engine renders faster on its own: a 16-bit mix whose
// later passes it would copy, on fewer than three jobs or with an intro
// shorter than two passes. At 44100 engine is the split's scout, sought
// from segment to segment while the split is read: it is put back where
// it stood when the split is stopped, and must not be used until then.
std::unique_ptr<SplitRender, void (*)(SplitRender*)> start_split_render(
    const zembrol_data* data, zembrol_engine* engine, const std::string& song_path, int jobs, SplitKind kind,
    const bool wanted[ZEMBROL_TRACKS], int64_t total, Result& error);

// Frames of a split render where its segment holds them, as the engine's
// own render call gives them: mix (kinds mix and mix_tracks: interleaved
// 16-bit stereo), floats (float_mix: interleaved stereo) and tracks[t]
// where wanted (mix_tracks), each null where the kind has none.
struct SplitPiece {
    const int16_t* mix = nullptr;
    const float* floats = nullptr;
    const float* tracks[ZEMBROL_TRACKS] = {};
    int frames = 0;
    bool ended = false;  // the song ended with these frames: none follow
};

// The next frames in order, up to max_frames, read in place: the piece
// stays valid until the next call, and its segment is given back to the
// engines only then. Waits for the segment to be rendered.
Result read_split_render(SplitRender& split, int max_frames, SplitPiece& piece);

// How many engines each song of a batch renders on when there are fewer
// songs than engines: one each, and every engine left to the song whose
// engines would each have the most frames to render, in turn. So the long
// songs are split and the short ones are not (a tie goes to the earlier
// song). lengths are the songs' frames; the counts add up to engines.
std::vector<int> share_engines(const std::vector<uint64_t>& lengths, int engines);

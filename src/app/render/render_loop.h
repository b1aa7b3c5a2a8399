// The one render loop of zembrol-render: it pulls a song's frames from its
// engine (or from several engines splitting the song, with --jobs), piece
// by piece in order, measures their loudness where asked, and pushes each
// piece to the song's outputs. The export, --normalize's measuring pass,
// --info's loudness and --play all render through it.
#pragma once

#include "app/render/loudness.h"
#include "base/result.h"
#include "zembrol.h"

#include <cstdint>
#include <functional>
#include <string>

// What each frame is rendered as.
enum class FrameKind {
    mix,         // signed 16-bit stereo (zembrol_render)
    mix_tracks,  // that and the tracks asked for, as floats (zembrol_render_tracks)
    float_mix,   // the mix as floats, before its 16-bit conversion (zembrol_render_float)
};

// Where the frames come from.
struct FrameSource {
    zembrol_engine* engine = nullptr;      // holds the song, set as the export wants it
    FrameKind kind = FrameKind::mix;
    const bool* tracks_wanted = nullptr;   // mix_tracks: ZEMBROL_TRACKS flags
    // Split over jobs engines of their own when jobs > 1 (the song loaded
    // again from song_path over data); the frames are those of engine,
    // which the split may seek while it runs and puts back at the end.
    const zembrol_data* data = nullptr;
    const std::string* song_path = nullptr;
    int jobs = 1;
};

// One piece of the render: frames frames from frame at on.
struct FramePiece {
    int64_t at = 0;
    int frames = 0;
    const uint8_t* mix = nullptr;            // mix, mix_tracks: s16le stereo
    const float* floats = nullptr;           // float_mix: interleaved stereo, 1.0 full scale
    const float* const* tracks = nullptr;    // mix_tracks: tracks[t] where wanted, interleaved stereo floats
};

// Takes a piece; a failure stops the loop and is what it returns.
using PushFrames = std::function<Result(const FramePiece&)>;

// Renders frames [0, total) of source, or fewer where the engine ends
// first, into push, feeding each piece to meter as well when it is not
// null. The engine's own failure or push's, whichever comes first.
Result render_frames(const FrameSource& source, int64_t total, LoudnessMeter* meter, const PushFrames& push);

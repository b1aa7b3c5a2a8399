/*
 * Pulls a song's frames in order, from one engine or from a split render, and hands them on piece
 * by piece. render_frames chooses the source once; each turn then fills a FramePiece, feeds the
 * meter and calls push. A piece only points into the source's buffers, which the next turn may
 * fill again, so push has to use or copy the frames before it returns. The loop ends at total, at
 * the source's end, at an empty piece or at the first failure.
 */
#include "app/render/render_loop.h"

#include "app/render/split_render.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The most frames asked for in one turn; make_buffers sizes every buffer by it, so the two must
// change together.
constexpr size_t piece_frames = ZEMBROL_MAX_CHUNK_FRAMES;

SplitKind split_kind(FrameKind kind)
{
    switch (kind) {
    case FrameKind::mix_tracks: return SplitKind::mix_tracks;
    case FrameKind::float_mix: return SplitKind::float_mix;
    case FrameKind::mix: break;
    }
    return SplitKind::mix;
}

// The buffers one piece is rendered into.
struct PieceBuffers {
    std::vector<uint8_t> mix;
    std::vector<float> floats;  // float_mix: the mix; mix_tracks: every wanted track's
    float* tracks[ZEMBROL_TRACKS] = {};
};

// Only what the kind needs is allocated: float_mix leaves mix empty, and a plain mix leaves floats
// empty.
void make_buffers(PieceBuffers& buffers, const FrameSource& source)
{
    if (source.kind == FrameKind::float_mix) {
        buffers.floats.resize(2 * piece_frames);
        return;
    }
    buffers.mix.resize(ZEMBROL_CHANNELS * sizeof(int16_t) * piece_frames);
    if (source.kind != FrameKind::mix_tracks)
        return;
    // One block has room for every track, wanted or not, so track t starts at t * 2 * piece_frames
    // floats: track 3 at 6 * piece_frames. The pointers of unwanted tracks stay null. Resizing
    // floats afterwards would leave the others dangling.
    buffers.floats.resize(static_cast<size_t>(ZEMBROL_TRACKS) * 2 * piece_frames);
    for (int t = 0; t < ZEMBROL_TRACKS; ++t)
        if (source.tracks_wanted[t])
            buffers.tracks[t] = buffers.floats.data() + static_cast<size_t>(t) * 2 * piece_frames;
}

Result engine_failure(zembrol_engine* engine, zembrol_result result)
{
    return failure(zembrol_engine_error(engine), result == ZEMBROL_ERROR_MEMORY ? FailureKind::memory
                                                                                 : FailureKind::input);
}

// Up to asked frames from the one engine.
Result render_piece(const FrameSource& source, PieceBuffers& buffers, int asked, int& frames, int& ended)
{
    zembrol_engine* engine = source.engine;
    zembrol_result result = ZEMBROL_OK;
    switch (source.kind) {
    case FrameKind::mix: result = zembrol_render(engine, buffers.mix.data(), asked, &frames, &ended); break;
    case FrameKind::mix_tracks:
        result = zembrol_render_tracks(engine, buffers.mix.data(), buffers.tracks, asked, &frames, &ended);
        break;
    case FrameKind::float_mix:
        result = zembrol_render_float(engine, buffers.floats.data(), asked, &frames, &ended);
        break;
    }
    return result == ZEMBROL_OK ? success() : engine_failure(engine, result);
}

}  // namespace

Result render_frames(const FrameSource& source, int64_t total, LoudnessMeter* meter, const PushFrames& push)
{
    // --jobs: several engines, each seeking to segments of the song; the
    // frames come back in order, so every writer, encoder and meter sees
    // what one engine would give, read where the segments hold them. Null
    // where one engine is faster.
    Result started;
    const auto split = source.jobs > 1 && source.data != nullptr
                           ? start_split_render(source.data, source.engine, *source.song_path, source.jobs,
                                                split_kind(source.kind), source.tracks_wanted, total, started)
                           : std::unique_ptr<SplitRender, void (*)(SplitRender*)>(nullptr, nullptr);
    // A null split alone is no error, it means one engine; started is what tells a failed start
    // apart.
    if (!started.ok)
        return started;
    PieceBuffers buffers;
    // A split render brings its own memory, so these buffers stay empty then.
    if (!split)
        make_buffers(buffers, source);
    SplitPiece read;
    bool ended = false;
    for (int64_t done = 0; !ended && done < total;) {
        // The minimum is taken in 64 bits, before the cast, so a long remainder can't overflow
        // int. With two and a half pieces to render, the loop asks for two full ones and then the
        // half.
        const int asked = static_cast<int>(std::min<int64_t>(piece_frames, total - done));
        FramePiece piece;
        piece.at = done;
        if (split) {
            if (const Result rendered = read_split_render(*split, asked, read); !rendered.ok)
                return rendered;
            piece.frames = read.frames;
            piece.mix = reinterpret_cast<const uint8_t*>(read.mix);
            piece.floats = read.floats;
            piece.tracks = source.kind == FrameKind::mix_tracks ? read.tracks : nullptr;
            ended = read.ended;
        } else {
            int engine_ended = 0;
            if (const Result rendered = render_piece(source, buffers, asked, piece.frames, engine_ended);
                !rendered.ok)
                return rendered;
            if (source.kind == FrameKind::float_mix)
                piece.floats = buffers.floats.data();
            else
                piece.mix = buffers.mix.data();
            if (source.kind == FrameKind::mix_tracks)
                piece.tracks = buffers.tracks;
            // Tested only at the top of the loop, so frames that arrive together with the end
            // still reach the meter and push.
            ended = engine_ended != 0;
        }
        // Without this, an empty piece that doesn't report the end would leave done where it is
        // and the loop would never finish.
        if (piece.frames == 0)
            break;
        const int frames = piece.frames;
        if (meter != nullptr) {
            if (piece.floats != nullptr)
                add_loudness_float_frames(*meter, piece.floats, frames);
            else
                add_loudness_frames(*meter, piece.mix, frames);
        }
        // The meter has already counted this piece when push refuses it.
        if (const Result pushed = push(piece); !pushed.ok)
            return pushed;
        done += frames;
    }
    return {};
}

/*
 * Applies the song's timing arithmetic to one engine, with wraps counted in native frames and then
 * converted by the resampler's ratio for the output rate.
 */
#include "engine/timing.h"

#include "engine/engine.h"
#include "engine/resampler.h"

SongTiming engine_timing(const Engine& engine) { return song_timing(engine.song, engine.tempo); }

int64_t engine_step_frames(const Engine& engine) { return step_frames_at(engine.song.step_ms, engine.tempo); }

int64_t engine_wrap_frame(const Engine& engine, int64_t wraps) { return wrap_frame(engine_timing(engine), wraps); }

uint64_t song_length(const Engine& engine)
{
    // Tested before any arithmetic, because loop_forever is a marker and not a number of wraps.
    if (engine.loop_count == loop_forever)
        return UINT64_MAX;
    // A loop count of 2 means three passes, so the song ends at wrap 3.
    return static_cast<uint64_t>(engine_wrap_frame(engine, static_cast<int64_t>(engine.loop_count) + 1)) +
           engine.fade_frames;
}

uint64_t output_wrap_frame(const Engine& engine, int64_t wraps)
{
    return output_frame_at(engine.rate.filter.ratio, static_cast<uint64_t>(engine_wrap_frame(engine, wraps)));
}

uint64_t output_length(const Engine& engine)
{
    if (engine.loop_count == loop_forever)
        return UINT64_MAX;
    // The fade is added after the conversion, being already in output frames.
    return output_wrap_frame(engine, static_cast<int64_t>(engine.loop_count) + 1) + engine.fade_frames;
}

int64_t step_frame(const Engine& engine, int32_t step, int64_t pass)
{
    return step_frame(engine_timing(engine), step, pass);
}

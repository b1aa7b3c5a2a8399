#include "song/song_timing.h"

#include "base/audio_format.h"

#include <algorithm>
#include <climits>
#include <cmath>

int32_t samples_per_step(uint16_t step_ms)
{
    // Widened: the 32-bit product overflows above 48695 ms; below that the
    // result is the same, and above it the step keeps its true length.
    return static_cast<int32_t>(static_cast<int64_t>(step_ms) * output_rate / 1000);
}

int64_t step_frames_at(uint16_t step_ms, double tempo)
{
    const int64_t own = 1 + static_cast<int64_t>(samples_per_step(step_ms));
    if (tempo == 1.0)
        return own;
    return std::max<int64_t>(1, std::llround(static_cast<double>(own) / tempo));
}

SongTiming song_timing(uint16_t step_ms, int32_t loop_start, int32_t loop_end, double tempo)
{
    SongTiming timing;
    timing.step_frames = step_frames_at(step_ms, tempo);
    timing.loop_start = loop_start;
    timing.first_pass = std::max<int64_t>(1, loop_end);
    timing.loop_pass = std::max<int64_t>(1, static_cast<int64_t>(loop_end) - loop_start);
    return timing;
}

SongTiming song_timing(const Song& song, double tempo)
{
    return song_timing(song.step_ms, song.loop_start, song.loop_end, tempo);
}

int64_t loop_section_frame(const SongTiming& timing, int64_t mark)
{
    return (timing.first_pass + timing.loop_pass * (mark - 1)) * timing.step_frames;
}

int64_t wrap_frame(const SongTiming& timing, int64_t wraps)
{
    return wraps <= 0 ? 0 : loop_section_frame(timing, wraps);
}

int64_t wrap_frame(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int64_t wraps)
{
    return wrap_frame(song_timing(step_ms, loop_start, loop_end), wraps);
}

int64_t pass_frames(const SongTiming& timing) { return timing.loop_pass * timing.step_frames; }

uint64_t next_wrap(const SongTiming& timing, uint64_t position)
{
    const uint64_t first = static_cast<uint64_t>(wrap_frame(timing, 1));
    if (position < first)
        return first;
    const uint64_t pass = static_cast<uint64_t>(pass_frames(timing));
    return first + ((position - first) / pass + 1) * pass;
}

// (steps before the pass) + offset, in frames, unless that passes 2^63.
static bool pass_step_frame(const SongTiming& timing, uint64_t pass, uint64_t offset, uint64_t& frame)
{
    // Every factor is far below 2^63 (a pass < 2^33 steps, step frames
    // < 2^22), but their product need not be: check before it.
    uint64_t steps = 0;
    return pass >= 1 &&
           !__builtin_mul_overflow(static_cast<uint64_t>(timing.loop_pass), pass - 1, &steps) &&
           !__builtin_add_overflow(steps, static_cast<uint64_t>(timing.first_pass) + offset, &steps) &&
           !__builtin_mul_overflow(steps, static_cast<uint64_t>(timing.step_frames), &frame) && frame <= INT64_MAX;
}

bool wrap_frame_within(const SongTiming& timing, uint64_t wraps, uint64_t& frame)
{
    return pass_step_frame(timing, wraps, 0, frame);
}

int32_t step_at_frame(const SongTiming& timing, uint64_t frame)
{
    const uint64_t step = frame / static_cast<uint64_t>(timing.step_frames);
    const uint64_t first_pass = static_cast<uint64_t>(timing.first_pass);
    if (step < first_pass)
        return static_cast<int32_t>(step);
    return static_cast<int32_t>(timing.loop_start +
                                static_cast<int64_t>((step - first_pass) % static_cast<uint64_t>(timing.loop_pass)));
}

int64_t step_frame(const SongTiming& timing, int32_t step, int64_t pass)
{
    if (pass < 0)
        return -1;
    if (pass == 0) {
        if (step < 0 || step >= timing.first_pass)
            return -1;
        return static_cast<int64_t>(step) * timing.step_frames;
    }
    // A loop of no steps, or one that starts past its end, plays its start
    // alone in each pass.
    if (step < timing.loop_start || step > timing.loop_start + timing.loop_pass - 1)
        return -1;
    uint64_t at = 0;
    if (!pass_step_frame(timing, static_cast<uint64_t>(pass), static_cast<uint64_t>(step - timing.loop_start), at))
        return -1;
    return static_cast<int64_t>(at);
}

#include "app/render/export_length.h"

#include "engine/mixer.h"

#include <cmath>

int64_t plain_export_frames(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int32_t loop_count)
{
    return wrap_frame(step_ms, loop_start, loop_end, static_cast<int64_t>(loop_count) + 1);
}

SeamlessLoop seamless_loop(uint16_t step_ms, int32_t loop_start, int32_t loop_end)
{
    const int64_t first = wrap_frame(step_ms, loop_start, loop_end, 1);
    return {first, wrap_frame(step_ms, loop_start, loop_end, 2) - first};
}

int64_t seconds_to_frames(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * output_rate));
}

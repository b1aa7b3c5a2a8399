#include "app/render/export_length.h"

#include "engine/mixer.h"

#include <algorithm>
#include <cmath>

int64_t plain_export_frames(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int32_t loop_count)
{
    const int64_t first_pass = std::max<int64_t>(1, loop_end);
    const int64_t loop_pass = std::max<int64_t>(1, static_cast<int64_t>(loop_end) - loop_start);
    const int64_t steps = first_pass + loop_pass * loop_count;
    return steps * (1 + static_cast<int64_t>(samples_per_step(step_ms)));
}

int64_t seconds_to_frames(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * output_rate));
}

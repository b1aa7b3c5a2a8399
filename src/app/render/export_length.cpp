#include "app/render/export_length.h"

#include "zembrol.h"

#include <cmath>

int64_t seconds_to_frames(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * ZEMBROL_SAMPLE_RATE));
}

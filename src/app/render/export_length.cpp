/*
 * Turns seconds into whole frames: 0.5 at 44100 gives 22050.
 */
#include "app/render/export_length.h"

#include "zembrol.h"

#include <cmath>

int64_t seconds_to_frames(double seconds, int rate)
{
    return static_cast<int64_t>(std::llround(seconds * rate));
}

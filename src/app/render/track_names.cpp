#include "app/render/track_names.h"

#include "zembrol.h"

#include <algorithm>
#include <cctype>

std::string track_name(int track)
{
    const char* name = zembrol_track_name(track);
    return name != nullptr ? name : "";
}

Result add_tracks(const std::string& list, uint16_t& mask)
{
    // An option given no tracks is a slip of the user's: say so as for any
    // other item that is no track.
    if (std::all_of(list.begin(), list.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        return failure("'' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)", FailureKind::argument);
    uint16_t added = 0;
    char problem[256];
    if (zembrol_track_mask_parse(list.c_str(), &added, problem, sizeof problem) != ZEMBROL_OK)
        return failure(problem, FailureKind::argument);
    mask = static_cast<uint16_t>(mask | added);
    return success();
}

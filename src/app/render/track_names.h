// How the command names a song's sixteen tracks, for --mute and --solo, in
// stem file names and wherever a track is shown: m1-m8 are the melody
// tracks (0-7), d1-d8 the drum tracks (8-15). Both are the library's
// (zembrol_track_name, zembrol_track_mask_parse), as every client has them.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>

std::string track_name(int track);

// Adds the tracks a list names to mask (bit t for track t). The list is
// names or ranges of one kind separated by commas, in any case: "m1,d3",
// "m2-m5", "d1-d8". Fails, as an argument, with what is wrong with the list,
// adding nothing; a list of no track at all ("") is wrong here, as it always
// was for the command.
Result add_tracks(const std::string& list, uint16_t& mask);

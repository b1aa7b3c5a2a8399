// What the song format allows beyond what zembrol.h names: the limits the
// command's reports and files go by when they judge what a track plays.
#pragma once

// A melody track's waveform is one of 100 (0-99); from 100 on it has none
// and plays nothing.
constexpr int melody_waveforms = 100;

// A melody key plays within eight octaves (0-95, C1 to B8); above, nothing.
constexpr int melody_keys = 96;

// Turns the read song into the bytes of a song file: each track's notes in
// ascending position, one note per step, then the header, the track table
// and the five note columns, little-endian.
#pragma once

#include "song_text.h"

#include <string>

// Sorts each track's notes (stable) and checks them. On failure returns false
// with "LINE: message" in `error`.
bool order_notes(SongText& song, std::string& error);

// The file's bytes for a song whose notes are in order.
std::string song_file_bytes(const SongText& song);

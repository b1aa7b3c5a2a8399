// --playlist: the files of a batch as an M3U8 playlist, in the order the
// songs were given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlaylistEntry {
    std::string path;     // the file as written
    std::string title;    // the song's name
    int64_t frames = 0;   // its length
};

// "#EXTM3U", then an "#EXTINF:SECONDS,TITLE" line and the file's path for
// each entry; a path is written relative to the playlist's folder, so
// that the folder can move with its files.
std::string playlist_text(const std::string& playlist_path, const std::vector<PlaylistEntry>& entries);

#include "app/render/playlist.h"

#include "base/audio_format.h"

#include <cmath>
#include <filesystem>
#include <system_error>

std::string playlist_text(const std::string& playlist_path, const std::vector<PlaylistEntry>& entries)
{
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::absolute(std::filesystem::path(playlist_path), error).parent_path();
    std::string text = "#EXTM3U\n";
    for (const PlaylistEntry& entry : entries) {
        std::filesystem::path shown = std::filesystem::absolute(entry.path, error).lexically_normal();
        const std::filesystem::path relative = shown.lexically_relative(folder.lexically_normal());
        if (!relative.empty())
            shown = relative;
        // The title ends at the line's end: a line break in a name can't
        // start a line of its own.
        std::string title = entry.title;
        for (char& c : title)
            if (c == '\n' || c == '\r')
                c = ' ';
        text += "#EXTINF:" + std::to_string(std::llround(static_cast<double>(entry.frames) / output_rate)) + "," +
                title + "\n" + shown.string() + "\n";
    }
    return text;
}

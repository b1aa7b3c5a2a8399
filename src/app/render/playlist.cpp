#include "app/render/playlist.h"

#include "base/audio_format.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// A line of a playlist is one path, so a path with a line break in it goes
// as a file URI, its bytes beyond the plain ones percent-encoded (players
// take file:// lines as they take paths).
std::string file_uri(const std::string& path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("/-._~", c) != nullptr)
            uri += c;
        else
            uri += std::string("%") + digits[byte >> 4] + digits[byte & 15];
    }
    return uri;
}

}  // namespace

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
        std::string place = shown.string();
        if (place.find_first_of("\r\n") != std::string::npos)
            place = file_uri(std::filesystem::absolute(entry.path, error).lexically_normal().string());
        text += "#EXTINF:" + std::to_string(std::llround(static_cast<double>(entry.frames) / output_rate)) + "," +
                title + "\n" + place + "\n";
    }
    return text;
}

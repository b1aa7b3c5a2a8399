#include "app/render/track_names.h"

#include <cctype>

std::string track_name(int track)
{
    // Built by appending: operator+ on a literal and a temporary string
    // draws GCC's -Wrestrict false alarm.
    std::string name(1, track < 8 ? 'm' : 'd');
    name += std::to_string(track % 8 + 1);
    return name;
}

namespace {

// The track a name like "m3" or "D8" stands for, or -1.
int track_of(const std::string& name)
{
    if (name.size() != 2)
        return -1;
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    if ((kind != 'm' && kind != 'd') || name[1] < '1' || name[1] > '8')
        return -1;
    return (kind == 'm' ? 0 : 8) + (name[1] - '1');
}

std::string trimmed(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

}  // namespace

std::string add_tracks(const std::string& list, uint16_t& mask)
{
    uint16_t added = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = trimmed(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                       : comma - start));
        const size_t dash = item.find('-');
        const int first = track_of(dash == std::string::npos ? item : item.substr(0, dash));
        const int last = dash == std::string::npos ? first : track_of(item.substr(dash + 1));
        if (first < 0 || last < 0)
            return "'" + item + "' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)";
        if (first / 8 != last / 8 || last < first)
            return "'" + item + "' is not a range of tracks of one kind, such as m2-m5";
        for (int t = first; t <= last; ++t)
            added = static_cast<uint16_t>(added | 1u << t);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    mask = static_cast<uint16_t>(mask | added);
    return "";
}

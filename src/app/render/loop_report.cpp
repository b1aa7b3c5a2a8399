/*
 * Puts a zembrol_loop into words, JSON and a path for that JSON. The functions keep no state and
 * write no files: each builds its result from its arguments, so the caller prints or saves it. An
 * exact flag of 0 outranks proven both in the text and in the JSON.
 */
#include "app/render/loop_report.h"

#include "base/audio_format.h"

#include <filesystem>
#include <system_error>

std::string loop_not_exact_message(const std::string& song_path, const zembrol_loop& loop)
{
    return song_path + ": the loop is not exact: " + std::to_string(loop.differing_samples) +
           " samples differ after the jump (largest step " + std::to_string(loop.largest_step) + ")";
}

std::string loop_exactness(const zembrol_loop& loop)
{
    if (!loop.exact)
        return "not exact";
    const std::string passes = std::to_string(loop.passes) + (loop.passes == 1 ? " pass" : " passes");
    if (loop.proven)
        return "exact, " + passes;
    return "exact over the " + std::to_string(loop.searched_frames) + " frames searched, " + passes;
}

nlohmann::ordered_json loop_json(const zembrol_loop& loop, const LoopFiles& files)
{
    const bool split = !files.intro_file.empty();
    // A split export's loop file begins at the loop, so its start is 0 and its end is the loop's
    // length. Unsplit, a loop_start of 44100 and a loop_length of 88200 at a rate of 44100 give
    // 1.0 and 3.0 seconds.
    const uint64_t start = split ? 0 : loop.loop_start;
    nlohmann::ordered_json json = {{"file", files.file},
                                   {"sample_rate", output_rate},
                                   {"loop_start_frame", start},
                                   {"loop_length_frames", loop.loop_length},
                                   {"loop_start_seconds", static_cast<double>(start) / output_rate},
                                   {"loop_end_seconds", static_cast<double>(start + loop.loop_length) / output_rate},
                                   {"passes", loop.passes},
                                   {"exact", loop.exact != 0},
                                   {"proven", loop.exact != 0 && loop.proven != 0}};
    if (split) {
        json["intro_file"] = files.intro_file;
        json["song_loop_start_frame"] = loop.loop_start;
    }
    return json;
}

std::string loop_json_path(const std::string& output_path)
{
    const std::filesystem::path path(output_path);
    // Only the file name's own extension: a dot in a folder name stays.
    std::filesystem::path named = path;
    // Only the last extension goes: "song.v2.ogg" becomes "song.v2.loop.json".
    if (path.has_extension() && path.filename() != path.extension())
        named.replace_extension();
    return named.string() + ".loop.json";
}

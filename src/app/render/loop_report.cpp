#include "app/render/loop_report.h"

#include "base/audio_format.h"

#include <filesystem>
#include <system_error>

std::string loop_not_exact_message(const std::string& song_path, const zembrol_loop& loop)
{
    return song_path + ": the loop is not exact: " + std::to_string(loop.differing_samples) +
           " samples differ after the jump (largest step " + std::to_string(loop.largest_step) + ")";
}

nlohmann::ordered_json loop_json(const zembrol_loop& loop)
{
    return {{"sample_rate", output_rate},
            {"loop_start_frame", loop.loop_start},
            {"loop_length_frames", loop.loop_length},
            {"loop_start_seconds", static_cast<double>(loop.loop_start) / output_rate},
            {"loop_end_seconds", static_cast<double>(loop.loop_start + loop.loop_length) / output_rate},
            {"exact", loop.exact != 0}};
}

std::string loop_json_path(const std::string& output_path)
{
    const std::filesystem::path path(output_path);
    // Only the file name's own extension: a dot in a folder name stays.
    std::filesystem::path named = path;
    if (path.has_extension() && path.filename() != path.extension())
        named.replace_extension();
    return named.string() + ".loop.json";
}

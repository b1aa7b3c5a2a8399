// Whole exports of the example songs against hashes stored before the
// engine became a library: the bytes must never move.
#include "support/render.h"
#include "support/sha256.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char golden_file[] = ZEMBROL_SOURCE_DIR "/tests/golden/exports.sha256";

struct GoldenExport {
    std::string hash;
    std::string song;
    int loop_count = 0;
    int rate = output_rate;  // the output rate, 44100 unless the line gives one
};

// The stored exports, the comment lines kept for regenerating.
struct GoldenTable {
    std::vector<std::string> comments;
    std::vector<GoldenExport> exports;
};

GoldenTable read_golden_table()
{
    GoldenTable table;
    std::ifstream in(golden_file);
    EXPECT_TRUE(in.good()) << golden_file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            table.comments.push_back(line);
            continue;
        }
        GoldenExport entry;
        std::istringstream fields(line);
        EXPECT_TRUE(fields >> entry.hash >> entry.song >> entry.loop_count) << line;
        if (!(fields >> entry.rate))
            entry.rate = output_rate;
        table.exports.push_back(entry);
    }
    EXPECT_FALSE(table.exports.empty());
    return table;
}

// Renders the export through every mixer path this processor has; returns
// the plain path's hash, for regenerating.
std::string check_golden_export(const GoldenExport& entry, bool regenerate)
{
    std::string plain_hash;
    for (MixerPath path : mixer_paths()) {
        SCOPED_TRACE(entry.song + " at loop count " + std::to_string(entry.loop_count) + " at " +
                     std::to_string(entry.rate) + " Hz through mixer path " + mixer_path_name(path));
        const auto engine = engine_with_song(entry.song);
        engine->mixer_path = path;
        EXPECT_TRUE(set_output_rate(*engine, entry.rate).ok);
        const std::string hash = sha256_hex(render_in_pieces(*engine, entry.loop_count, {chunk_frames}));
        if (!regenerate) {
            EXPECT_EQ(hash, entry.hash);
        }
        if (path == MixerPath::plain)
            plain_hash = hash;
    }
    return plain_hash;
}

// The last resampled export at each rate (the file lists the shorter songs
// last): the quick case of the resampled hashes, which the sanitized build
// runs while the rest wait for the slow checks.
bool last_at_its_rate(const std::vector<GoldenExport>& exports, size_t index)
{
    for (size_t later = index + 1; later < exports.size(); ++later)
        if (exports[later].rate == exports[index].rate)
            return false;
    return true;
}

}  // namespace

// Checks every stored export at 44100 through every mixer path this
// processor has; with ZEMBROL_REGENERATE_GOLDEN set, writes the hashes of
// today's plain renders of every line instead (keeping the comment lines)
// and fails, so that regenerating is never mistaken for passing.
TEST(GoldenExports, ExampleSongsKeepTheirBytes)
{
    GoldenTable table = read_golden_table();
    const bool regenerate = std::getenv("ZEMBROL_REGENERATE_GOLDEN") != nullptr;
    for (GoldenExport& entry : table.exports) {
        if (entry.rate != output_rate && !regenerate)
            continue;
        const std::string hash = check_golden_export(entry, regenerate);
        if (regenerate)
            entry.hash = hash;
    }
    if (regenerate) {
        std::ofstream out(golden_file, std::ios::trunc);
        for (const std::string& comment : table.comments)
            out << comment << '\n';
        for (const GoldenExport& entry : table.exports)
            out << entry.hash << "  " << entry.song << ' ' << entry.loop_count
                << (entry.rate != output_rate ? ' ' + std::to_string(entry.rate) : std::string()) << '\n';
        FAIL() << "regenerated " << golden_file << "; unset ZEMBROL_REGENERATE_GOLDEN to check it";
    }
}

TEST(GoldenExports, OneResampledExportAtEachRateKeepsItsBytes)
{
    const GoldenTable table = read_golden_table();
    size_t checked = 0;
    for (size_t i = 0; i < table.exports.size(); ++i)
        if (table.exports[i].rate != output_rate && last_at_its_rate(table.exports, i)) {
            check_golden_export(table.exports[i], false);
            ++checked;
        }
    EXPECT_GT(checked, 0u) << "no resampled export in " << golden_file;
}

TEST(GoldenExports, TheOtherResampledExportsKeepTheirBytes)
{
    const GoldenTable table = read_golden_table();
    for (size_t i = 0; i < table.exports.size(); ++i)
        if (table.exports[i].rate != output_rate && !last_at_its_rate(table.exports, i))
            check_golden_export(table.exports[i], false);
}

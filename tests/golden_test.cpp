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

}  // namespace

// Checks every stored export through every mixer path this processor has;
// with ZEMBROL_REGENERATE_GOLDEN set, writes the hashes of today's plain
// renders instead (keeping the comment lines) and fails, so that
// regenerating is never mistaken for passing.
TEST(GoldenExports, ExampleSongsKeepTheirBytes)
{
    std::ifstream in(golden_file);
    ASSERT_TRUE(in.good()) << golden_file;
    std::vector<std::string> comments;
    std::vector<GoldenExport> exports;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            comments.push_back(line);
            continue;
        }
        GoldenExport entry;
        std::istringstream fields(line);
        ASSERT_TRUE(fields >> entry.hash >> entry.song >> entry.loop_count) << line;
        if (!(fields >> entry.rate))
            entry.rate = output_rate;
        exports.push_back(entry);
    }
    ASSERT_FALSE(exports.empty());

    const bool regenerate = std::getenv("ZEMBROL_REGENERATE_GOLDEN") != nullptr;
    for (GoldenExport& entry : exports) {
        for (MixerPath path : mixer_paths()) {
            SCOPED_TRACE(entry.song + " at loop count " + std::to_string(entry.loop_count) + " at " +
                         std::to_string(entry.rate) + " Hz through mixer path " + mixer_path_name(path));
            const auto engine = engine_with_song(entry.song);
            engine->mixer_path = path;
            ASSERT_TRUE(set_output_rate(*engine, entry.rate).ok);
            const std::string hash =
                sha256_hex(render_in_pieces(*engine, entry.loop_count, {chunk_frames}));
            if (!regenerate)
                EXPECT_EQ(hash, entry.hash);
            else if (path == MixerPath::plain)
                entry.hash = hash;
        }
    }
    if (regenerate) {
        std::ofstream out(golden_file, std::ios::trunc);
        for (const std::string& comment : comments)
            out << comment << '\n';
        for (const GoldenExport& entry : exports)
            out << entry.hash << "  " << entry.song << ' ' << entry.loop_count
                << (entry.rate != output_rate ? ' ' + std::to_string(entry.rate) : std::string()) << '\n';
        FAIL() << "regenerated " << golden_file << "; unset ZEMBROL_REGENERATE_GOLDEN to check it";
    }
}

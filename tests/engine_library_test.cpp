// The engine as a library: renders that don't depend on how the caller
// slices them, contexts that share nothing, per-track output and the track
// mask, and every failure returned with the programs' own text.
#include "support/files.h"
#include "support/frames.h"
#include "support/pxt_fixture.h"
#include "support/render.h"

#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Renders songs into memory and compares the bytes or sums with a reference render, so a test
// needs no stored expected audio. The per-track tests gather an engine's successive pieces in one
// TrackRender, then either add its track sums up to the unclipped mix or rebuild the clipped bytes
// that a mask should give. Rendering moves an engine forward, so a comparison starts from a new
// engine, a newly loaded song or a restart. The last test builds small data folders on disk and
// checks the text and kind of the failures that loading returns.
struct TrackRender {
    std::vector<uint8_t> mix;                      // the clipped output
    std::vector<std::vector<int32_t>> tracks;      // each track's own sums
    std::vector<int32_t> unclipped;                // the engine's mix before clipping
};

// Ten seconds of per-track output are plenty to compare, and keep the
// sixteen buffers small.
constexpr int track_piece_frames = 4410;
// An upper bound: 100 calls of 4410 frames are 441000 frames, or 882000 values a track. A song
// that ends sooner gives fewer.
constexpr int track_render_calls = 100;

// Renders the start of the song with per-track output; mute_from_call: the
// call from which track_mask applies (earlier calls hear every track).
TrackRender render_with_tracks(Engine& engine, int32_t loop_count,
                               uint16_t track_mask = all_tracks, int mute_from_call = 0)
{
    const int piece_frames = track_piece_frames;
    TrackRender render;
    render.tracks.resize(track_count);
    // Two floats a frame, so 8820 for each track. targets only borrows these buffers, so piece
    // must not be resized once the pointers are taken.
    std::vector<std::vector<float>> piece(track_count, std::vector<float>(2 * piece_frames));
    float* targets[track_count];
    for (int t = 0; t < track_count; ++t)
        targets[t] = piece[t].data();
    std::vector<uint8_t> out(static_cast<size_t>(piece_frames) * bytes_per_frame);
    for (int call = 0; call < track_render_calls; ++call) {
        // Set before every call, so the mask can change only between pieces. The mute test relies
        // on this to work out the exact byte at which the mix changes.
        engine.track_mask = call >= mute_from_call ? track_mask : all_tracks;
        engine.loop_count = loop_count;
        const ChunkResult result = render_tracks(engine, out.data(), targets, piece_frames);
        // The last piece may be shorter than asked for. Only result.frames of it are kept, as the
        // rest of out is left from an earlier call.
        render.mix.insert(render.mix.end(), out.begin(), out.begin() + result.frames * bytes_per_frame);
        // Without a fade the floats are the integer sums over 32768, exactly.
        for (int t = 0; t < track_count; ++t)
            for (int i = 0; i < 2 * result.frames; ++i)
                render.tracks[t].push_back(static_cast<int32_t>(piece[t][i] * 32768.0));
        // engine.sums is read from its start for this call's frames, so it has to be copied before
        // the next call renders over it.
        render.unclipped.insert(render.unclipped.end(), engine.sums, engine.sums + 2 * result.frames);
        // Checked after the piece is stored, so the frames of the final call are part of the
        // result.
        if (result.ended)
            break;
    }
    return render;
}

// The clipped bytes of a sum of the given tracks, as the mixer stores them.
std::vector<uint8_t> clipped_mix_of(const TrackRender& render, uint16_t tracks)
{
    // The tracks are added in 32 bits and clipped once, at the end. With 30000, 30000 and -30000
    // the sum is 30000; clipping after each addition would give 2767 instead.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < render.tracks[0].size(); ++i) {
        int32_t sum = 0;
        // The shift binds tighter than the &, so this tests bit t of the mask. A mask of 1u << 5
        // adds track 5 alone.
        for (int t = 0; t < track_count; ++t)
            if (tracks >> t & 1)
                sum += render.tracks[t][i];
        uint8_t sample[2];
        // The range is symmetric: a sum of 40000 becomes 32767 and one of -40000 becomes -32767,
        // so -32768 is never stored. The cast keeps the bit pattern of a negative value.
        set_le16(sample, static_cast<uint16_t>(std::clamp(sum, -32767, 32767)));
        bytes.insert(bytes.end(), sample, sample + 2);
    }
    return bytes;
}

// A drum file of 92 lines whose four channel lines all read `channel_line`.
std::string pxt_text_with(const std::string& channel_line)
{
    std::string text = pxt_text({square_channel(), square_channel(), square_channel(), square_channel()});
    // Everything before the first channel line is kept. pxt_text must contain that line exactly as
    // pxt_channel_line writes it: if it isn't found, the resize to npos throws.
    const size_t channels_start = text.find(pxt_channel_line(square_channel()));
    text.resize(channels_start);
    for (int k = 0; k < pxt_channel_count; ++k)
        text += channel_line + "\n";
    return text;
}

}  // namespace

TEST(EngineLibrary, PieceSizesDoNotChangeTheRender)
{
    const std::vector<std::vector<int>> piece_tables = {
        {1}, {7}, {4410}, {32767}, {32768},
        // Mixed, so that a step boundary falls at every kind of place.
        {1, 32768, 7, 4410, 32767, 2},
    };
    for (const char* song : {"examples/oneshot.org", "examples/version1.org"}) {
        // One reference for each song, from an engine of its own, serves all the piece tables.
        const auto reference_engine = engine_with_song(song);
        const std::vector<uint8_t> reference = render_in_pieces(*reference_engine, 1, {chunk_frames});
        for (const std::vector<int>& pieces : piece_tables) {
            // The count tells the tables {1} and the mixed one apart, as both begin with 1: "first
            // piece 1 of 1" and "first piece 1 of 6".
            SCOPED_TRACE(std::string(song) + ", first piece " + std::to_string(pieces[0]) +
                         " of " + std::to_string(pieces.size()));
            // A new engine for each table; a used one would go on from where the last render
            // stopped.
            const auto engine = engine_with_song(song);
            EXPECT_EQ(first_frame_difference(reference, render_in_pieces(*engine, 1, pieces)), "");
        }
    }
}

TEST(EngineLibrary, TwoEnginesOnTwoThreadsRenderAsEachAlone)
{
    const char* songs[2] = {"examples/demo.org", "examples/dense.org"};
    std::vector<uint8_t> alone[2];
    for (int i = 0; i < 2; ++i)
        alone[i] = render_in_pieces(*engine_with_song(songs[i]), 1, {chunk_frames});

    // Both engines are loaded before either thread starts, so only the rendering runs side by
    // side.
    std::unique_ptr<Engine> engines[2] = {engine_with_song(songs[0]), engine_with_song(songs[1])};
    std::vector<uint8_t> together[2];
    // Different piece sizes, so that the two threads interleave unevenly.
    std::thread first([&] { together[0] = render_in_pieces(*engines[0], 1, {4410}); });
    std::thread second([&] { together[1] = render_in_pieces(*engines[1], 1, {chunk_frames, 7}); });
    // Both joins come before any check: the results may be read only once their threads are done,
    // and a thread destroyed while still joinable would end the whole test program.
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(first_frame_difference(alone[i], together[i]), "") << songs[i];
}

TEST(EngineLibrary, TrackSumsAddUpToTheMixBeforeClipping)
{
    const auto plain = engine_with_song("examples/dense.org");
    std::vector<uint8_t> mix = render_in_pieces(*plain, 0, {chunk_frames});

    const auto engine = engine_with_song("examples/dense.org");
    const TrackRender render = render_with_tracks(*engine, 0);
    // The plain render runs to the song's end, while the per-track one stops after at most 100
    // calls, so only their common start is compared.
    mix.resize(render.mix.size());
    EXPECT_EQ(first_frame_difference(mix, render.mix), "") << "per-track output changed the mix";
    // Keeps the indexing below in range, so it has to stop the test rather than just report.
    ASSERT_EQ(render.unclipped.size(), render.tracks[0].size());
    // The size stands for "no mismatch". The loop ends at the first difference, so a broken mix
    // gives one failure and not one for each sample.
    size_t first_mismatch = render.unclipped.size();
    for (size_t i = 0; i < render.unclipped.size() && first_mismatch == render.unclipped.size(); ++i) {
        int32_t sum = 0;
        for (int t = 0; t < track_count; ++t)
            sum += render.tracks[t][i];
        if (sum != render.unclipped[i])
            first_mismatch = i;
    }
    EXPECT_EQ(first_mismatch, render.unclipped.size()) << "the tracks' sums differ from the mix";
    // The sums really are split: several melody and drum tracks sound on
    // their own within these seconds of the dense song.
    int sounding[2] = {};
    for (int t = 0; t < track_count; ++t) {
        bool sounds = false;
        for (int32_t value : render.tracks[t])
            sounds = sounds || value != 0;
        // Slot 0 counts melody tracks and slot 1 drum tracks; a track counts once if any of its
        // values isn't zero.
        sounding[t < melody_track_count ? 0 : 1] += sounds ? 1 : 0;
    }
    EXPECT_GE(sounding[0], 2) << "melody tracks";
    EXPECT_GE(sounding[1], 2) << "drum tracks";
}

TEST(EngineLibrary, AMutedTrackIsLeftOutAndTheOthersAreUnchanged)
{
    const auto full_engine = engine_with_song("examples/dense.org");
    const TrackRender full = render_with_tracks(*full_engine, 0);

    struct Case {
        const char* what;
        uint16_t mask;
        int from_call;  // calls before this one hear every track
    };
    // ~ works on a wider unsigned type, hence the casts back to 16 bits. The last case changes its
    // mask at call 40, the others from the first call.
    const Case cases[] = {
        {"a melody track muted", static_cast<uint16_t>(all_tracks & ~(1u << 2)), 0},
        {"a drum track muted", static_cast<uint16_t>(all_tracks & ~(1u << 9)), 0},
        {"one track alone", 1u << 5, 0},
        {"a track muted part way", static_cast<uint16_t>(all_tracks & ~(1u << 0)), 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto engine = engine_with_song("examples/dense.org");
        const TrackRender muted = render_with_tracks(*engine, 0, c.mask, c.from_call);
        // Every track still plays, heard or not: its own sums are as before.
        for (int t = 0; t < track_count; ++t)
            EXPECT_EQ(muted.tracks[t], full.tracks[t]) << "track " << t;
        // Call 40 gives 40 * 4410 = 176400 frames, at four bytes each byte 705600. For a from_call
        // of 0 it is 0, and nothing is copied from the unmuted mix below.
        const size_t switch_byte =
            static_cast<size_t>(c.from_call) * track_piece_frames * bytes_per_frame;
        std::vector<uint8_t> expected = clipped_mix_of(full, c.mask);
        const std::vector<uint8_t> before = clipped_mix_of(full, all_tracks);
        // Up to the switch the full mix is expected, after it the masked one. The min keeps the
        // copy in range should the song end before the switch.
        std::copy(before.begin(), before.begin() + std::min(switch_byte, before.size()),
                  expected.begin());
        EXPECT_EQ(first_frame_difference(expected, muted.mix), "");
    }
}

TEST(EngineLibrary, ReloadingAndRestartingStartAfresh)
{
    const std::vector<uint8_t> fresh =
        render_in_pieces(*engine_with_song("examples/oneshot.org"), 1, {chunk_frames});

    const auto engine = engine_with_song("examples/dense.org");
    std::vector<uint8_t> piece(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    // One chunk is enough to leave the engine in the middle of a song, so anything the next load
    // fails to reset shows up as a difference.
    render_chunk(*engine, piece.data(), chunk_frames);  // voices and counters mid-song
    ASSERT_TRUE(load_song(*engine, shipped_instruments(), "examples/oneshot.org").ok);
    EXPECT_EQ(first_frame_difference(fresh, render_in_pieces(*engine, 1, {chunk_frames})), "")
        << "a second song loaded into a used engine";

    // The render above has used the song up, so without this call there would be no start to
    // compare.
    restart_song(*engine);
    EXPECT_EQ(first_frame_difference(fresh, render_in_pieces(*engine, 1, {chunk_frames})), "")
        << "restarted after its end";
}

TEST(EngineLibrary, FailuresAreReturnedWithTheProgramsText)
{
    const ScratchDir scratch;
    const std::vector<uint8_t> waveforms = read_file("data/Wave100.dat");
    const std::vector<uint8_t> song = read_file("examples/demo.org");
    // The paths are relative, so the tests must run from the folder that holds data and examples.
    // Without these files the cases below would fail for the wrong reason.
    ASSERT_FALSE(waveforms.empty());
    ASSERT_FALSE(song.empty());
    const std::string good_channel = pxt_channel_line(square_channel());

    // Each case: a data folder made of the given files, then a load.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, text
        bool waveforms;
        // Empty means that the load must succeed.
        std::string expected;  // with {} for the folder
        FailureKind kind = FailureKind::data;
        const char* replaced = nullptr;  // a file made a folder, a FIFO or one byte too large
        // "folder", "fifo", or anything else for the oversized file. It must be set whenever
        // replaced is, since a std::string is made from it.
        const char* as = nullptr;
    };
    const std::string sound = "Sound/";
    std::vector<std::pair<std::string, std::string>> all_drums;
    for (const char* name : {"96", "97", "98", "99", "9A", "9B"})
        all_drums.push_back({sound + name + ".pxt", pxt_text_with(good_channel)});
    // Works on a copy, so the cases don't affect each other. A name that isn't in the set changes
    // nothing.
    auto with = [&](const std::string& name, const std::string& text) {
        auto files = all_drums;
        for (auto& file : files)
            if (file.first == sound + name)
                file.second = text;
        return files;
    };
    auto without = [&](const std::string& name) {
        auto files = all_drums;
        std::erase_if(files, [&](const auto& file) { return file.first == sound + name; });
        return files;
    };
    // Where replaced names the bank, waveforms is false because the replacement is put there
    // anyway. "1 2 3" stands on all four channel lines, yet the message names channel 0: loading
    // stops at the first bad line.
    const Case cases[] = {
        {"no waveform bank", all_drums, false, "Couldn't open {}Wave100.dat"},
        {"no drum file", without("97.pxt"), true,
         "Attempted to load .pxt which doesn't exist:\n{}Sound/97.pxt"},
        {"a channel line with three numbers", with("98.pxt", pxt_text_with("1 2 3")), true,
         "PXT: {}Sound/98.pxt\nChannel: 0\nInvalid amount of properties: 3"},
        // 91 lines is a silent slot, not a failure.
        {"a drum file one line short", with("99.pxt", pxt_text_with(good_channel).substr(pxt_text_with(good_channel).find('\n') + 1)), true, "", FailureKind::none},
        // Only regular files of at most 16 MiB are data; the bank that is
        // none can't be opened, the drum file that is none is refused.
        {"a folder as the bank", all_drums, false, "Couldn't open {}Wave100.dat", FailureKind::data, "Wave100.dat", "folder"},
        {"a FIFO as the bank", all_drums, false, "Couldn't open {}Wave100.dat", FailureKind::data, "Wave100.dat", "fifo"},
        {"a bank too large", all_drums, false, "{}Wave100.dat is larger than 16 MiB, too large for a data file",
         FailureKind::data, "Wave100.dat", "large"},
        {"a folder as a drum file", all_drums, true, "{}Sound/9A.pxt is not a regular file", FailureKind::data,
         "Sound/9A.pxt", "folder"},
        {"a FIFO as a drum file", all_drums, true, "{}Sound/9A.pxt is not a regular file", FailureKind::data,
         "Sound/9A.pxt", "fifo"},
        {"a drum file too large", all_drums, true, "{}Sound/9B.pxt is larger than 16 MiB, too large for a data file",
         FailureKind::data, "Sound/9B.pxt", "large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A numbered folder for each case, so no file left by one case can be found by the next.
        const fs::path data = scratch.path / std::to_string(n++);
        fs::create_directories(data / "Sound");
        for (const auto& [name, text] : c.files)
            write_text((data / name).string(), text);
        if (c.waveforms)
            write_file((data / "Wave100.dat").string(), waveforms);
        if (c.replaced != nullptr) {
            const fs::path file = data / c.replaced;
            // Neither a folder nor a FIFO can be created over an existing file. Where there is
            // none, remove does nothing.
            fs::remove(file);
            const std::string as = c.as;
            // Nothing ever writes to the FIFO, so a load that opened it in the ordinary blocking
            // way would hang here. The large file has 16777217 bytes, one more than 16 MiB.
            if (as == "folder")
                fs::create_directory(file);
            else if (as == "fifo")
                ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            else
                write_file(file.string(), std::vector<uint8_t>((16u << 20) + 1, 'x'));
        }
        std::string expected = c.expected;
        const std::string prefix = data.string() + "/";
        // Only the first {} is filled in, so an expected text may name the folder once. The prefix
        // already ends in a slash, which is why {} is followed directly by the file name.
        if (const size_t at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, prefix);

        auto instruments = std::make_unique<InstrumentData>();
        Result result = load_instrument_data(*instruments, prefix);
        // The song is loaded only over instruments that loaded, and its result replaces theirs, so
        // the checks after this block cover whichever step came last.
        if (result.ok) {
            Engine engine;
            result = load_song_from_memory(engine, *instruments, song.data(), song.size());
            std::vector<uint8_t> piece(64 * bytes_per_frame);
            const ChunkResult after = render_chunk(engine, piece.data(), 64);
            EXPECT_EQ(after.frames, result.ok ? 64 : 0) << "a failed load leaves nothing to render";
        }
        EXPECT_EQ(result.ok, expected.empty());
        EXPECT_EQ(result.message, expected);
        EXPECT_EQ(result.kind, c.kind);
    }

    Engine engine;
    // The % signs must come back unchanged in the message: the path is text, not a format.
    const std::string missing = "no such folder/song %s%n.org";
    const Result no_song = load_song(engine, shipped_instruments(), missing.c_str());
    EXPECT_EQ(no_song.message, missing + " couldn't be accessed");
    EXPECT_EQ(no_song.kind, FailureKind::input);
    // Starts like a song but with 03 as its version, which must be refused. The engine is the one
    // whose load has just failed, so a failure must not keep it from being used again.
    const uint8_t not_a_song[] = {'O', 'r', 'g', '-', '0', '3', 0, 0};
    EXPECT_EQ(load_song_from_memory(engine, shipped_instruments(), not_a_song, sizeof not_a_song)
                  .message,
              "File given is invalid version, or isn't a proper Organya file");
}

// What include/zembrol.h promises a game, a player or a view, checked
// through the interface itself: exact lengths and wraps, loops for ever,
// sample-exact seeks, notes, data from bytes, damaged files. (The call-by-call
// contract of codes and messages is tests/c_interface/contract_test.c.)
#include "engine/engine.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/public_engine.h"
#include "support/render.h"
#include "support/song_file.h"

#include <gtest/gtest.h>
#include <zembrol.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Renders up to `most` frames from the position in pieces of `piece`.
std::vector<uint8_t> render_from(zembrol_engine* engine, uint64_t most, int piece = 4096)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(static_cast<size_t>(piece) * 4);
    int ended = 0;
    while (!ended && bytes.size() / 4 < most) {
        int count = 0;
        const int asked = static_cast<int>(std::min<uint64_t>(piece, most - bytes.size() / 4));
        EXPECT_EQ(zembrol_render(engine, buffer.data(), asked, &count, &ended), ZEMBROL_OK);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count * 4);
        if (count == 0)
            break;
    }
    return bytes;
}

// One engine over the shipped data, freed with it.
struct Player {
    zembrol_data* data = nullptr;
    zembrol_engine* engine = nullptr;

    Player()
    {
        EXPECT_EQ(zembrol_data_load("data", &data), ZEMBROL_OK);
        EXPECT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
    }
    ~Player()
    {
        zembrol_engine_free(engine);
        zembrol_data_free(data);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void load(const std::vector<uint8_t>& song)
    {
        ASSERT_EQ(zembrol_load_song_memory(engine, song.data(), song.size()), ZEMBROL_OK)
            << zembrol_engine_error(engine);
    }

    std::vector<uint8_t> render(uint64_t most, int piece = 4096) { return render_from(engine, most, piece); }

    uint64_t wrap(int n) const
    {
        uint64_t frame = 0;
        EXPECT_EQ(zembrol_wrap_frame(engine, n, &frame), ZEMBROL_OK);
        return frame;
    }
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint64_t from_frame, uint64_t frames)
{
    const size_t from = std::min<size_t>(bytes.size(), from_frame * 4);
    const size_t to = std::min<size_t>(bytes.size(), from + frames * 4);
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// A song whose sounds all reach across the wrap: a looping note held past
// the loop end, a one-shot note and a long drum hit in the last steps, and
// pan and volume changes just before the end; a short tempo so that the
// passes are short and several wraps fit in little rendering.
std::vector<uint8_t> held_across_wraps()
{
    TestSong song;
    song.step_ms = 40;
    song.loop_start = 4;
    song.loop_end = 12;
    song.tracks[0].wave_index = 5;
    song.tracks[0].notes = {{0, 40, 3, 200, 2}, {10, 45, 20, 180, 9}, {11, 255, 0, 90, 4}};
    song.tracks[1].wave_index = 33;
    song.tracks[1].one_shot = 1;
    song.tracks[1].notes = {{5, 30, 1, 220, 6}, {11, 70, 1, 240, 11}};
    song.tracks[8].notes = {{0, 80, 0, 250, 6}, {11, 20, 0, 250, 1}};  // a slow kick rings over the wrap
    song.tracks[10].notes = {{6, 90, 0, 200, 12}, {11, 110, 0, 120, 255}};
    return song_bytes(song);
}

std::vector<uint8_t> example(const char* name) { return read_file(std::string("examples/") + name); }

}  // namespace

TEST(PublicInterface, LengthAndWrapsAreWhereTheRenderEndsAndLoops)
{
    for (const char* name : {"demo.org", "oneshot.org", "held"}) {
        const std::vector<uint8_t> song = std::string(name) == "held" ? held_across_wraps() : example(name);
        Player player;
        player.load(song);
        // Where the loop starts again: after a wrap the song plays the same
        // steps as after the one before, so step_at says loop_start there.
        zembrol_song_info info;
        info.size = sizeof info;
        ASSERT_EQ(zembrol_song_info_get(player.engine, &info), ZEMBROL_OK);
        for (int wrap = 1; wrap <= 4; ++wrap) {
            int32_t step = -1, before = -1;
            const uint64_t at = player.wrap(wrap);
            EXPECT_EQ(zembrol_step_at(player.engine, at, &step), ZEMBROL_OK);
            EXPECT_EQ(zembrol_step_at(player.engine, at - 1, &before), ZEMBROL_OK);
            EXPECT_EQ(step, info.loop_start) << name << " wrap " << wrap;
            EXPECT_EQ(before, info.loop_end - 1) << name << " wrap " << wrap;
        }
        for (const uint64_t fade : {uint64_t{0}, uint64_t{30000}}) {
            ASSERT_EQ(zembrol_set_fade(player.engine, fade), ZEMBROL_OK);
            for (int loops = 0; loops <= 3; ++loops) {
                SCOPED_TRACE(testing::Message() << name << ", loops " << loops << ", fade " << fade);
                ASSERT_EQ(zembrol_set_loop_count(player.engine, loops), ZEMBROL_OK);
                ASSERT_EQ(zembrol_restart(player.engine), ZEMBROL_OK);
                uint64_t length = 0;
                ASSERT_EQ(zembrol_length(player.engine, &length), ZEMBROL_OK);
                EXPECT_EQ(length, player.wrap(loops + 1) + fade);
                EXPECT_EQ(player.render(UINT64_MAX, 32768).size(), length * 4);
                uint64_t position = 0;
                EXPECT_EQ(zembrol_position(player.engine, &position), ZEMBROL_OK);
                EXPECT_EQ(position, length);
            }
        }
    }
}

TEST(PublicInterface, ForeverPlaysOnAsTheLongestExportDoes)
{
    Player ten, forever;
    for (Player* player : {&ten, &forever})
        player->load(held_across_wraps());
    ASSERT_EQ(zembrol_set_loop_count(ten.engine, 10), ZEMBROL_OK);
    ASSERT_EQ(zembrol_set_loop_count(forever.engine, ZEMBROL_LOOP_FOREVER), ZEMBROL_OK);
    uint64_t length = 0;
    ASSERT_EQ(zembrol_length(ten.engine, &length), ZEMBROL_OK);
    const std::vector<uint8_t> whole = ten.render(UINT64_MAX);
    // Game-sized pieces, well past the tenth loop: it never ends.
    const std::vector<uint8_t> endless = forever.render(length + 5 * (forever.wrap(2) - forever.wrap(1)), 512);
    ASSERT_GT(endless.size(), whole.size());
    EXPECT_EQ(first_frame_difference(whole, slice(endless, 0, length)), "");
    int count = 0, ended = 1;
    std::vector<uint8_t> more(4 * 512);
    EXPECT_EQ(zembrol_render(forever.engine, more.data(), 512, &count, &ended), ZEMBROL_OK);
    EXPECT_EQ(count, 512);
    EXPECT_EQ(ended, 0);
}

TEST(PublicInterface, SeeksGiveExactlyTheFramesOfARenderFromTheStart)
{
    for (const char* name : {"held", "demo.org", "dense.org"}) {
        const std::vector<uint8_t> song = std::string(name) == "held" ? held_across_wraps() : example(name);
        Player reference;
        reference.load(song);
        ASSERT_EQ(zembrol_set_loop_count(reference.engine, 2), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_fade(reference.engine, 20000), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_track_mask(reference.engine, 0xFEFE), ZEMBROL_OK);
        const std::vector<uint8_t> whole = reference.render(UINT64_MAX);
        const uint64_t length = whole.size() / 4;

        // Every seek on one engine, in a shuffled order, so that seeks go
        // back and forth over snapshots and over frames never rendered.
        const uint64_t w1 = reference.wrap(1), w2 = reference.wrap(2), w3 = reference.wrap(3);
        const uint64_t frames[] = {w2,     0,          w1 - 1, 1234,   w3 + 1, w1, length - 1,
                                   w2 + 1, w1 + 1,     w3,     w2 - 1, w3 - 1, length / 2, 7};
        Player sought;
        sought.load(song);
        ASSERT_EQ(zembrol_set_loop_count(sought.engine, 2), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_fade(sought.engine, 20000), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_track_mask(sought.engine, 0xFEFE), ZEMBROL_OK);
        for (const uint64_t frame : frames) {
            SCOPED_TRACE(testing::Message() << name << ", seek to " << frame << " of " << length);
            ASSERT_EQ(zembrol_seek(sought.engine, frame), ZEMBROL_OK);
            uint64_t position = 0;
            ASSERT_EQ(zembrol_position(sought.engine, &position), ZEMBROL_OK);
            EXPECT_EQ(position, frame);
            const std::vector<uint8_t> got = sought.render(50000, 3000);
            EXPECT_EQ(first_frame_difference(slice(whole, frame, 50000), got), "");
        }
        // Past the end: ended, nothing more.
        ASSERT_EQ(zembrol_seek(sought.engine, length + 99), ZEMBROL_OK);
        int count = -1, ended = 0;
        std::vector<uint8_t> piece(4 * 16);
        ASSERT_EQ(zembrol_render(sought.engine, piece.data(), 16, &count, &ended), ZEMBROL_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(ended, 1);
    }
}

// An engine given another's position renders on exactly what that one
// renders, with that one's settings, whatever it held before; and it seeks
// on its own timeline afterwards.
TEST(PublicInterface, ACopiedPositionRendersWhatItsSourceRenders)
{
    const struct Case {
        const char* name;
        int loops;
        uint64_t fade;
        uint16_t mask;
        double gain, master, tempo;
        int rate;
        uint64_t at;
    } cases[] = {
        {"held", 2, 20000, 0xFEFE, 2.5, 0.5, 1.0, 44100, 30000},
        {"held", ZEMBROL_LOOP_FOREVER, 0, 0xFFFF, 1.0, 1.0, 1.5, 44100, 123457},
        {"demo.org", 1, 0, 0x00FF, 1.0, 3.0, 0.75, 44100, 500000},
        {"demo.org", 1, 44100, 0xFFFF, 0.0, 1.0, 1.0, 48000, 400001},
        {"oneshot.org", 0, 0, 0xFFFF, 1.0, 1.0, 1.0, 22050, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " from " << c.at << " at " << c.rate);
        const std::vector<uint8_t> song = std::string(c.name) == "held" ? held_across_wraps() : example(c.name);
        const auto set = [&](zembrol_engine* e) {
            ASSERT_EQ(zembrol_set_output_rate(e, c.rate), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_loop_count(e, c.loops), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_fade(e, c.fade), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_track_mask(e, c.mask), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_track_gain(e, 1, c.gain), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_master_gain(e, c.master), ZEMBROL_OK);
            ASSERT_EQ(zembrol_set_tempo(e, c.tempo), ZEMBROL_OK);
        };
        Player reference;
        reference.load(song);
        set(reference.engine);
        const std::vector<uint8_t> whole = reference.render(c.at + 60000);

        // Source and taker over the reference's data; the taker played
        // elsewhere with settings of its own first, and the source is gone
        // before the taker renders: the position holds nothing of it.
        zembrol_engine* source = nullptr;
        zembrol_engine* taker = nullptr;
        ASSERT_EQ(zembrol_engine_new(reference.data, &source), ZEMBROL_OK);
        ASSERT_EQ(zembrol_engine_new(reference.data, &taker), ZEMBROL_OK);
        ASSERT_EQ(zembrol_load_song_memory(source, song.data(), song.size()), ZEMBROL_OK);
        set(source);
        (void)render_from(source, c.at, 7000);
        ASSERT_EQ(zembrol_load_song_memory(taker, song.data(), song.size()), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_tempo(taker, 0.5), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_track_mask(taker, 0x0001), ZEMBROL_OK);
        (void)render_from(taker, 20000);
        ASSERT_EQ(zembrol_copy_position(taker, source), ZEMBROL_OK) << zembrol_engine_error(taker);
        EXPECT_EQ(first_frame_difference(slice(whole, c.at, 60000), render_from(source, 60000, 5000)), "");
        zembrol_engine_free(source);

        uint64_t position = 0;
        ASSERT_EQ(zembrol_position(taker, &position), ZEMBROL_OK);
        EXPECT_EQ(position, c.at);
        EXPECT_EQ(first_frame_difference(slice(whole, c.at, 60000), render_from(taker, 60000, 3000)), "");
        ASSERT_EQ(zembrol_seek(taker, 1234), ZEMBROL_OK);
        EXPECT_EQ(first_frame_difference(slice(whole, 1234, 20000), render_from(taker, 20000)), "");
        zembrol_engine_free(taker);
    }
}

// Looped for ever, a seek goes as far as asked: once the state has
// repeated, to the same state within the first repeat. Songs whose state
// repeats every pass, every second pass, and only after many passes; the
// frames are those of one long render, and far beyond it those at the same
// place in the song's exact loop.
TEST(PublicInterface, SeeksLoopedForEverAreExactAsFarAsAsked)
{
    TestSong twins;
    twins.step_ms = 10;
    twins.loop_end = 2;
    twins.tracks[0].wave_index = 0;
    twins.tracks[0].notes = {{0, 0, 2, 200, 6}, {1, 0, 1, 255, 255}};
    TestSong late;
    late.step_ms = 10;
    late.loop_start = 1;
    late.loop_end = 3;
    late.tracks[0].wave_index = 3;
    late.tracks[0].notes = {{0, 37, 255, 200, 6}};
    late.tracks[1].wave_index = 7;
    late.tracks[1].notes = {{1, 50, 1, 200, 3}};
    const std::pair<const char*, std::vector<uint8_t>> songs[] = {
        {"held", held_across_wraps()},
        {"two-pass twins", song_bytes(twins)},
        {"settles late", song_bytes(late)},
        {"dense", example("dense.org")}};  // twins that trade places every pass
    for (const auto& [name, song] : songs) {
        SCOPED_TRACE(name);
        const int many = std::string(name) == "dense" ? 4 : 160;  // passes rendered
        Player reference;
        reference.load(song);
        ASSERT_EQ(zembrol_set_loop_count(reference.engine, ZEMBROL_LOOP_FOREVER), ZEMBROL_OK);
        const uint64_t pass = reference.wrap(2) - reference.wrap(1);
        const uint64_t rendered = reference.wrap(many) + pass;
        const auto wrap = [&](int k) { return reference.wrap(std::min(k, many - 1)); };
        const std::vector<uint8_t> whole = reference.render(rendered);
        zembrol_loop loop = {};
        loop.size = sizeof loop;
        ASSERT_EQ(zembrol_find_loop(reference.engine, UINT64_MAX, &loop), ZEMBROL_OK);
        ASSERT_TRUE(loop.exact && loop.proven);
        ASSERT_LE(loop.loop_start + 2 * loop.loop_length, rendered);
        // Where in the long render frame's frames are.
        const auto at = [&](uint64_t frame) {
            return frame + 5000 <= rendered ? frame
                                            : loop.loop_start + (frame - loop.loop_start) % loop.loop_length;
        };
        const uint64_t frames[] = {wrap(150) + 17, 3,
                                   uint64_t{1} << 40,
                                   wrap(9) - 1,
                                   (uint64_t{1} << 33) + 12345,
                                   wrap(2),
                                   UINT64_MAX - 10000,
                                   wrap(120) + pass / 2};
        Player sought;
        sought.load(song);
        ASSERT_EQ(zembrol_set_loop_count(sought.engine, ZEMBROL_LOOP_FOREVER), ZEMBROL_OK);
        for (const uint64_t frame : frames) {
            SCOPED_TRACE(testing::Message() << "seek to " << frame);
            ASSERT_EQ(zembrol_seek(sought.engine, frame), ZEMBROL_OK) << zembrol_engine_error(sought.engine);
            uint64_t position = 0;
            ASSERT_EQ(zembrol_position(sought.engine, &position), ZEMBROL_OK);
            EXPECT_EQ(position, frame);
            const std::vector<uint8_t> got = sought.render(4000, 1000);
            const uint64_t from = at(frame);
            ASSERT_LE(from + 4000, rendered);
            EXPECT_EQ(first_frame_difference(slice(whole, from, 4000), got), "");
        }
    }
}

TEST(PublicInterface, SeeksDeepIntoALongFadeAreTheSongPlayedOnFaded)
{
    // In a fade the song plays on past its last loop, so a frame deep in a
    // fade of 2^40 frames is the for-ever render's frame there, each sample
    // times the fade's gain and truncated. Such a seek used to fast-forward
    // every step of the way (an hour for 2^39 frames).
    const uint64_t fade = uint64_t{1} << 40;
    Player faded, forever;
    faded.load(example("demo.org"));
    forever.load(example("demo.org"));
    ASSERT_EQ(zembrol_set_fade(faded.engine, fade), ZEMBROL_OK);
    ASSERT_EQ(zembrol_set_loop_count(forever.engine, ZEMBROL_LOOP_FOREVER), ZEMBROL_OK);
    uint64_t length = 0;
    ASSERT_EQ(zembrol_length(faded.engine, &length), ZEMBROL_OK);
    const uint64_t fade_start = length - fade;
    for (const uint64_t frame : {fade_start + 3, fade_start + (uint64_t{1} << 34) + 777, length - (uint64_t{1} << 38)}) {
        SCOPED_TRACE(testing::Message() << "seek to " << frame);
        ASSERT_EQ(zembrol_seek(faded.engine, frame), ZEMBROL_OK) << zembrol_engine_error(faded.engine);
        ASSERT_EQ(zembrol_seek(forever.engine, frame), ZEMBROL_OK) << zembrol_engine_error(forever.engine);
        const std::vector<uint8_t> got = faded.render(3000, 1000);
        std::vector<uint8_t> want = forever.render(3000, 1000);
        ASSERT_EQ(got.size(), want.size());
        bool heard = false;
        for (size_t i = 0; i < want.size() / 2; ++i) {
            const uint64_t index = frame + i / 2 - fade_start;
            const double remaining = 1.0 - static_cast<double>(index + 1) / static_cast<double>(fade);
            const auto sample = static_cast<int16_t>(static_cast<uint16_t>(want[2 * i] | want[2 * i + 1] << 8));
            const auto bits = static_cast<uint16_t>(static_cast<int16_t>(sample * (remaining * remaining)));
            heard = heard || sample != 0;
            want[2 * i] = static_cast<uint8_t>(bits);
            want[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
        }
        EXPECT_TRUE(heard) << "the song should still sound there";
        EXPECT_EQ(first_frame_difference(want, got), "");
    }
}

TEST(PublicInterface, ChangingTheMaskMidSongChangesOnlyWhatIsHeard)
{
    // Muting the melody tracks from frame F on gives the full mix up to F and, from
    // F, the render of the song with them muted from the start.
    Player full, muted, switched;
    for (Player* player : {&full, &muted, &switched})
        player->load(example("demo.org"));
    ASSERT_EQ(zembrol_set_track_mask(muted.engine, 0xFF00), ZEMBROL_OK);
    const std::vector<uint8_t> all = full.render(200000);
    const std::vector<uint8_t> without = muted.render(200000);
    std::vector<uint8_t> got = switched.render(77777, 1000);
    ASSERT_EQ(zembrol_set_track_mask(switched.engine, 0xFF00), ZEMBROL_OK);
    const std::vector<uint8_t> rest = switched.render(200000 - 77777, 1000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(first_frame_difference(slice(all, 0, 77777), slice(got, 0, 77777)), "");
    EXPECT_EQ(first_frame_difference(slice(without, 77777, 200000), slice(got, 77777, 200000)), "");
    EXPECT_NE(slice(all, 77777, 200000), slice(without, 77777, 200000)) << "the melody tracks should be heard";
}

TEST(PublicInterface, NotesAndStepsDrawTheSong)
{
    Player player;
    const std::vector<uint8_t> song = held_across_wraps();
    player.load(song);
    // The notes come back as the file holds them, in play order.
    zembrol_note note;
    note.size = sizeof note;
    ASSERT_EQ(zembrol_note_get(player.engine, 0, 1, &note), ZEMBROL_OK);
    EXPECT_EQ(note.position, 10);
    EXPECT_EQ(note.key, 45);
    EXPECT_EQ(note.length, 20);
    EXPECT_EQ(note.volume, 180);
    EXPECT_EQ(note.pan, 9);
    ASSERT_EQ(zembrol_note_get(player.engine, 10, 1, &note), ZEMBROL_OK);
    EXPECT_EQ(note.pan, ZEMBROL_NO_VALUE);
    // An older, smaller record gets only what fits.
    zembrol_note older;
    std::memset(&older, 0x5A, sizeof older);
    older.size = offsetof(zembrol_note, key) + 1;
    ASSERT_EQ(zembrol_note_get(player.engine, 0, 1, &older), ZEMBROL_OK);
    EXPECT_EQ(older.key, 45);
    EXPECT_EQ(older.length, 0x5A) << "a field past the caller's size was written";

    // The step playing now follows the render: 40 ms steps of 1765 frames.
    std::vector<uint8_t> piece(4 * 1765);
    for (int32_t expected : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 4, 5}) {
        int32_t step = -1;
        ASSERT_EQ(zembrol_current_step(player.engine, &step), ZEMBROL_OK);
        EXPECT_EQ(step, expected);
        ASSERT_EQ(zembrol_render(player.engine, piece.data(), 1765, nullptr, nullptr), ZEMBROL_OK);
    }
}

TEST(PublicInterface, DataFromBytesTouchesNoFile)
{
    // The same bytes as the shipped folder, handed over in memory, in a
    // working folder with no data at all.
    const std::vector<uint8_t> bank = read_file("data/Wave100.dat");
    std::vector<std::vector<uint8_t>> drums;
    const void* drum_bytes[ZEMBROL_DRUM_FILES];
    size_t drum_sizes[ZEMBROL_DRUM_FILES];
    const char* const names[] = ZEMBROL_DRUM_FILE_NAMES;
    for (int i = 0; i < ZEMBROL_DRUM_FILES; ++i)
        drums.push_back(read_file(std::string("data/Sound/") + names[i] + ".pxt"));
    for (int i = 0; i < ZEMBROL_DRUM_FILES; ++i) {
        drum_bytes[i] = drums[static_cast<size_t>(i)].data();
        drum_sizes[i] = drums[static_cast<size_t>(i)].size();
    }
    const std::vector<uint8_t> song = example("demo.org");
    Player folder;
    folder.load(song);
    const std::vector<uint8_t> expected = folder.render(UINT64_MAX);

    const ScratchDir scratch;
    const WorkingDirectory inside{scratch.path};
    zembrol_data* data = nullptr;
    ASSERT_EQ(zembrol_data_load_memory(bank.data(), bank.size(), drum_bytes, drum_sizes, &data), ZEMBROL_OK);
    zembrol_engine* engine = nullptr;
    ASSERT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
    ASSERT_EQ(zembrol_load_song_memory(engine, song.data(), song.size()), ZEMBROL_OK) << zembrol_engine_error(engine);
    std::vector<uint8_t> got(expected.size());
    std::vector<uint8_t> piece(4 * 32768);
    size_t at = 0;
    for (int ended = 0, count = 0; !ended && at < got.size(); at += static_cast<size_t>(count) * 4) {
        ASSERT_EQ(zembrol_render(engine, piece.data(), 32768, &count, &ended), ZEMBROL_OK);
        std::copy(piece.begin(), piece.begin() + count * 4, got.begin() + static_cast<long>(at));
    }
    EXPECT_EQ(first_frame_difference(expected, got), "");

    // A missing drum file is reported by the load, as the folder's would be.
    drum_bytes[1] = nullptr;
    zembrol_data* without = nullptr;
    ASSERT_EQ(zembrol_data_load_memory(bank.data(), bank.size(), drum_bytes, drum_sizes, &without), ZEMBROL_OK);
    zembrol_engine* second = nullptr;
    ASSERT_EQ(zembrol_engine_new(without, &second), ZEMBROL_OK);
    EXPECT_EQ(zembrol_load_song_memory(second, song.data(), song.size()), ZEMBROL_ERROR_DATA);
    EXPECT_STREQ(zembrol_engine_error(second), "Attempted to load .pxt which doesn't exist:\nSound/97.pxt");
    zembrol_engine_free(second);
    zembrol_data_free(without);
    zembrol_engine_free(engine);
    zembrol_data_free(data);
}

TEST(PublicInterface, ACutFileSaysHowMuchIsMissing)
{
    const std::vector<uint8_t> whole = example("demo.org");
    struct Cut {
        size_t bytes;
        bool damaged;
    };
    // The header alone, inside the track table, inside the notes, whole.
    for (const Cut cut : {Cut{6, true}, Cut{18 + 40, true}, Cut{whole.size() - 100, true}, Cut{whole.size(), false}}) {
        SCOPED_TRACE(cut.bytes);
        Player player;
        player.load(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut.bytes)));
        zembrol_song_info info;
        info.size = sizeof info;
        ASSERT_EQ(zembrol_song_info_get(player.engine, &info), ZEMBROL_OK);
        EXPECT_EQ(info.damaged, cut.damaged ? 1 : 0);
        EXPECT_EQ(info.file_bytes, cut.bytes);
        if (cut.damaged)
            EXPECT_GT(info.expected_bytes, info.file_bytes);
        else
            EXPECT_EQ(info.expected_bytes, whole.size());
    }
}

// Counters started near where narrower ones would overflow, on a song whose
// every frame is a step that wraps: the sanitized build catches any
// arithmetic that would still overflow, and the song plays on.
TEST(PublicInterface, CountersStartedNearTheirLimitsPlayOn)
{
    TestSong song;
    song.step_ms = 0;  // a step is one frame
    song.loop_start = 0;
    song.loop_end = 1;  // and every step wraps
    song.tracks[8].notes = {{0, 60, 0, 200, 6}};
    const std::vector<uint8_t> bytes = song_bytes(song);
    auto engine = std::make_unique<Engine>();
    ASSERT_TRUE(load_song_from_memory(*engine, shipped_instruments(), bytes.data(), bytes.size()).ok);
    engine->loop_count = loop_forever;
    for (const uint64_t start : {uint64_t{1} << 32, uint64_t{1} << 62, (uint64_t{1} << 63) + 12345}) {
        engine->mixer.position = start;
        std::vector<uint8_t> piece(4 * 32768);
        for (int call = 0; call < 4; ++call) {
            const ChunkResult result = render_chunk(*engine, piece.data(), 32768);
            ASSERT_EQ(result.frames, 32768);
            ASSERT_FALSE(result.ended);
        }
        EXPECT_EQ(engine->mixer.position, start + 4 * 32768);
        EXPECT_EQ(step_at_frame(song_timing(engine->song), engine->mixer.position), 0);
    }
}

// What zembrol.h 1.1 tells of the music, checked through the interface
// against what the song's own data and the 1.0 timing calls imply: the
// events beside the frames (steps, wraps, notes, the end), the tempo, and
// seeks to a step.
#include "support/files.h"
#include "support/song_file.h"

#include <gtest/gtest.h>
#include <zembrol.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Engine11 {
    zembrol_data* data = nullptr;
    zembrol_engine* engine = nullptr;

    explicit Engine11(const std::vector<uint8_t>& song)
    {
        EXPECT_EQ(zembrol_data_load(ZEMBROL_SOURCE_DIR "/data", &data), ZEMBROL_OK);
        EXPECT_EQ(zembrol_engine_new(data, &engine), ZEMBROL_OK);
        EXPECT_EQ(zembrol_load_song_memory(engine, song.data(), song.size()), ZEMBROL_OK)
            << zembrol_engine_error(engine);
    }
    ~Engine11()
    {
        zembrol_engine_free(engine);
        zembrol_data_free(data);
    }
    Engine11(const Engine11&) = delete;
    Engine11& operator=(const Engine11&) = delete;

    uint64_t wrap(int n) const
    {
        uint64_t frame = 0;
        EXPECT_EQ(zembrol_wrap_frame(engine, n, &frame), ZEMBROL_OK);
        return frame;
    }
    uint64_t length() const
    {
        uint64_t frames = 0;
        EXPECT_EQ(zembrol_length(engine, &frames), ZEMBROL_OK);
        return frames;
    }
    uint64_t position() const
    {
        uint64_t frame = 0;
        EXPECT_EQ(zembrol_position(engine, &frame), ZEMBROL_OK);
        return frame;
    }
    zembrol_song_info info() const
    {
        zembrol_song_info song = {};
        song.size = sizeof song;
        EXPECT_EQ(zembrol_song_info_get(engine, &song), ZEMBROL_OK);
        return song;
    }
};

struct Played {
    std::vector<uint8_t> bytes;
    std::vector<zembrol_event> events;
    int calls = 0;
};

// Renders to the end (or `most` frames) in pieces of `piece` frames, the
// events of each call checked against its own frames as they come.
Played play(zembrol_engine* engine, int piece, bool mixed = true, uint64_t most = UINT64_MAX, int room = 4096)
{
    Played played;
    std::vector<uint8_t> buffer(static_cast<size_t>(piece) * 4);
    std::vector<zembrol_event> events(static_cast<size_t>(room));
    int ended = 0;
    while (!ended && played.bytes.size() / 4 < most) {
        uint64_t start = 0;
        EXPECT_EQ(zembrol_position(engine, &start), ZEMBROL_OK);
        events[0].size = sizeof events[0];
        int count = 0, event_count = 0;
        const int asked = static_cast<int>(std::min<uint64_t>(piece, most - played.bytes.size() / 4));
        EXPECT_EQ(zembrol_render_events(engine, mixed ? buffer.data() : nullptr, asked, &count, &ended,
                                        events.data(), room, &event_count),
                  ZEMBROL_OK);
        ++played.calls;
        for (int i = 0; i < event_count; ++i) {
            const zembrol_event& event = events[static_cast<size_t>(i)];
            EXPECT_EQ(event.size, sizeof event);
            EXPECT_EQ(event.frame, start + static_cast<uint64_t>(event.offset));
            // Only the end may lie just past the call's frames.
            EXPECT_LE(event.offset, count);
            if (event.type != ZEMBROL_EVENT_END) {
                EXPECT_LT(event.offset, count);
            }
            played.events.push_back(event);
        }
        if (mixed)
            played.bytes.insert(played.bytes.end(), buffer.begin(), buffer.begin() + count * 4);
        else
            played.bytes.resize(played.bytes.size() + static_cast<size_t>(count) * 4);
        if (count == 0 && !ended) {
            ADD_FAILURE() << "a call gave nothing without having ended";
            break;
        }
    }
    return played;
}

std::vector<zembrol_event> of_type(const std::vector<zembrol_event>& events, int type)
{
    std::vector<zembrol_event> kept;
    for (const zembrol_event& event : events)
        if (event.type == type)
            kept.push_back(event);
    return kept;
}

// A song whose sounds reach across the wrap, with held notes cut short by
// the next, a note of no length, a volume change without a key, a key past
// the bank and a silent drum note carrying only a pan.
std::vector<uint8_t> fixture_song(uint16_t step_ms = 40)
{
    TestSong song;
    song.step_ms = step_ms;
    song.loop_start = 4;
    song.loop_end = 12;
    song.tracks[0].wave_index = 5;
    song.tracks[0].notes = {{0, 40, 3, 200, 2}, {2, 41, 5, 180}, {10, 45, 20, 180, 9}, {11, 255, 0, 90, 4}};
    song.tracks[1].wave_index = 33;
    song.tracks[1].one_shot = 1;
    song.tracks[1].notes = {{5, 30, 1, 220, 6}, {7, 31, 0, 255, 255}, {9, 120, 2}, {11, 70, 1, 240, 11}};
    song.tracks[8].notes = {{0, 80, 0, 250, 6}, {3, 255, 0, 255, 2}, {11, 20, 0, 250, 1}};
    song.tracks[10].notes = {{6, 90, 0, 200, 12}, {11, 110, 0, 120, 255}};
    return song_bytes(song);
}

std::vector<uint8_t> example(const std::string& name) { return read_file(ZEMBROL_SOURCE_DIR "/examples/" + name); }

// The notes the song's data starts, by frame, track and key, at the loop
// count: pass 0 plays steps 0 to loop_end - 1, each later pass loop_start to
// loop_end - 1 from its wrap on, a step lasting step frames.
std::multimap<std::tuple<uint64_t, int, int>, zembrol_note> notes_started(const Engine11& song, int loops,
                                                                          uint64_t step)
{
    const zembrol_song_info info = song.info();
    std::multimap<std::tuple<uint64_t, int, int>, zembrol_note> started;
    for (int t = 0; t < ZEMBROL_TRACKS; ++t)
        for (int i = 0; i < info.note_count[t]; ++i) {
            zembrol_note note = {};
            note.size = sizeof note;
            EXPECT_EQ(zembrol_note_get(song.engine, t, i, &note), ZEMBROL_OK);
            const bool sounds = t < ZEMBROL_MELODY_TRACKS ? note.key < 96 : note.key != ZEMBROL_NO_VALUE;
            if (!sounds || note.position >= info.loop_end)
                continue;
            const uint64_t at = static_cast<uint64_t>(note.position) * step;
            started.insert({{at, t, note.key}, note});
            if (note.position < info.loop_start)
                continue;
            for (int pass = 1; pass <= loops; ++pass)
                started.insert(
                    {{song.wrap(pass) + static_cast<uint64_t>(note.position - info.loop_start) * step, t, note.key},
                     note});
        }
    return started;
}

}  // namespace

TEST(SongEvents, StepsWrapsAndNotesAreThoseTheSongImplies)
{
    for (const std::string name : {"fixture", "demo.org", "oneshot.org", "dense.org", "version1.org"}) {
        Engine11 song(name == "fixture" ? fixture_song() : example(name));
        const int loops = name == "fixture" ? 3 : 1;
        ASSERT_EQ(zembrol_set_loop_count(song.engine, loops), ZEMBROL_OK);
        const zembrol_song_info info = song.info();
        const uint64_t step = song.wrap(1) / static_cast<uint64_t>(std::max(1, info.loop_end));
        const Played played = play(song.engine, 512);
        SCOPED_TRACE(name);

        // A step at every multiple of its length, numbered as step_at numbers it.
        const std::vector<zembrol_event> steps = of_type(played.events, ZEMBROL_EVENT_STEP);
        ASSERT_EQ(steps.size(), song.length() / step);
        for (size_t k = 0; k < steps.size(); ++k) {
            int32_t expected = -1;
            ASSERT_EQ(zembrol_step_at(song.engine, k * step, &expected), ZEMBROL_OK);
            ASSERT_EQ(steps[k].frame, k * step);
            ASSERT_EQ(steps[k].step, expected);
        }
        // A wrap at each wrap frame, counted, landing on the loop start.
        const std::vector<zembrol_event> wraps = of_type(played.events, ZEMBROL_EVENT_WRAP);
        ASSERT_EQ(wraps.size(), static_cast<size_t>(loops));
        for (int n = 1; n <= loops; ++n) {
            EXPECT_EQ(wraps[static_cast<size_t>(n - 1)].frame, song.wrap(n));
            EXPECT_EQ(wraps[static_cast<size_t>(n - 1)].wraps, n);
            EXPECT_EQ(wraps[static_cast<size_t>(n - 1)].step, info.loop_start);
        }
        // Every note the data starts, where it starts, with what it sets.
        auto expected = notes_started(song, loops, step);
        const std::vector<zembrol_event> ons = of_type(played.events, ZEMBROL_EVENT_NOTE_ON);
        EXPECT_EQ(ons.size(), expected.size());
        for (const zembrol_event& on : ons) {
            const auto found = expected.find({on.frame, on.track, on.key});
            ASSERT_NE(found, expected.end()) << "track " << int{on.track} << " key " << int{on.key} << " at " << on.frame;
            EXPECT_EQ(on.volume, found->second.volume);
            EXPECT_EQ(on.pan, found->second.pan < 13 ? found->second.pan : ZEMBROL_NO_VALUE);
            if (found->second.volume != ZEMBROL_NO_VALUE) {
                EXPECT_DOUBLE_EQ(on.gain, found->second.volume / 255.0 * 0.796 + 0.204);
            }
            expected.erase(found);
        }
        // A melody key is released when its length runs out or the next
        // note of its track starts, whichever comes first.
        for (size_t i = 0; i < played.events.size(); ++i) {
            const zembrol_event& on = played.events[i];
            if (on.type != ZEMBROL_EVENT_NOTE_ON || on.track >= ZEMBROL_MELODY_TRACKS)
                continue;
            int32_t held = 0;
            for (int n = 0; n < info.note_count[on.track]; ++n) {
                zembrol_note note = {};
                note.size = sizeof note;
                zembrol_note_get(song.engine, on.track, n, &note);
                if (note.position == on.step)
                    held = note.length;
            }
            uint64_t release = on.frame + static_cast<uint64_t>(held) * step;
            for (size_t j = i + 1; j < played.events.size(); ++j)
                if (played.events[j].type == ZEMBROL_EVENT_NOTE_ON && played.events[j].track == on.track) {
                    release = std::min(release, played.events[j].frame);
                    break;
                }
            const auto off = std::find_if(played.events.begin() + static_cast<long>(i) + 1, played.events.end(),
                                          [&](const zembrol_event& e) {
                                              return e.type == ZEMBROL_EVENT_NOTE_OFF && e.track == on.track;
                                          });
            if (release >= song.length()) {
                EXPECT_TRUE(off == played.events.end() || off->frame >= release);
                continue;
            }
            ASSERT_NE(off, played.events.end()) << "track " << int{on.track} << " at " << on.frame;
            EXPECT_EQ(off->frame, release) << "track " << int{on.track} << " at " << on.frame;
            EXPECT_EQ(off->key, on.key);
        }
        // The end, once, where the length says.
        const std::vector<zembrol_event> ends = of_type(played.events, ZEMBROL_EVENT_END);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].frame, song.length());
        EXPECT_EQ(played.bytes.size(), song.length() * 4);
    }
}

TEST(SongEvents, EveryPieceSizeGivesTheSameEventsAndFrames)
{
    for (const std::string name : {"fixture", "demo.org"}) {
        Engine11 song(name == "fixture" ? fixture_song() : example(name));
        ASSERT_EQ(zembrol_set_loop_count(song.engine, 1), ZEMBROL_OK);
        // Whole songs would take a million calls of one frame: a prefix that
        // reaches past the first wrap, for the fixture the whole song.
        const uint64_t most = name == "fixture" ? UINT64_MAX : song.wrap(1) + 20000;
        const Played big = play(song.engine, 512, true, most);
        ASSERT_EQ(zembrol_restart(song.engine), ZEMBROL_OK);
        const Played single = play(song.engine, 1, true, most);
        ASSERT_EQ(zembrol_restart(song.engine), ZEMBROL_OK);
        const Played unmixed = play(song.engine, ZEMBROL_MAX_CHUNK_FRAMES, false, most);
        // The fewest records a call may have: it stops short at a step
        // rather than lose one.
        ASSERT_EQ(zembrol_restart(song.engine), ZEMBROL_OK);
        const Played tight = play(song.engine, ZEMBROL_MAX_CHUNK_FRAMES, true, most, ZEMBROL_MIN_EVENTS);
        ASSERT_EQ(zembrol_restart(song.engine), ZEMBROL_OK);
        std::vector<uint8_t> plain(big.bytes.size());
        int count = 0;
        for (size_t at = 0; at < plain.size(); at += static_cast<size_t>(count) * 4) {
            ASSERT_EQ(zembrol_render(song.engine, plain.data() + at,
                                     static_cast<int>(std::min<size_t>(4096, (plain.size() - at) / 4)), &count, nullptr),
                      ZEMBROL_OK);
            ASSERT_GT(count, 0);
        }
        SCOPED_TRACE(name);
        EXPECT_TRUE(big.bytes == plain) << "events change the frames";
        EXPECT_TRUE(single.bytes == plain);
        EXPECT_TRUE(tight.bytes == plain);
        EXPECT_EQ(unmixed.bytes.size(), plain.size());
        for (const Played* other : {&single, &unmixed, &tight}) {
            ASSERT_EQ(other->events.size(), big.events.size());
            for (size_t i = 0; i < big.events.size(); ++i) {
                const zembrol_event& a = big.events[i];
                const zembrol_event& b = other->events[i];
                ASSERT_EQ(std::tie(a.type, a.frame, a.step, a.wraps, a.track, a.key, a.volume, a.pan),
                          std::tie(b.type, b.frame, b.step, b.wraps, b.track, b.key, b.volume, b.pan))
                    << "event " << i;
                ASSERT_EQ(a.gain, b.gain);
            }
        }
        EXPECT_GT(tight.calls, big.calls / 64) << "64 records hold a few steps only";
    }
}

TEST(SongEvents, ARecordOfAnotherSizeGetsTheFieldsThatFit)
{
    Engine11 song(fixture_song());
    // An older, shorter record: up to the step, 16 bytes; the library must
    // neither write past it nor skip records.
    struct Short {
        uint32_t size;
        int32_t type;
        int32_t offset;
        int32_t step;
    };
    std::vector<Short> records(ZEMBROL_MIN_EVENTS + 1, Short{0, -7, -7, -7});
    records[0].size = sizeof(Short);
    int event_count = 0;
    ASSERT_EQ(zembrol_render_events(song.engine, nullptr, 1, nullptr, nullptr,
                                    reinterpret_cast<zembrol_event*>(records.data()), ZEMBROL_MIN_EVENTS,
                                    &event_count),
              ZEMBROL_OK);
    ASSERT_EQ(event_count, 3);  // step 0 and its notes on tracks 0 and 8
    EXPECT_EQ(records[0].type, ZEMBROL_EVENT_STEP);
    EXPECT_EQ(records[0].step, 0);
    for (int i = 1; i < event_count; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)].size, sizeof(Short));
        EXPECT_EQ(records[static_cast<size_t>(i)].type, ZEMBROL_EVENT_NOTE_ON);
    }
    EXPECT_EQ(records[ZEMBROL_MIN_EVENTS].type, -7);
}

TEST(SongTempo, LengthWrapsAndStepsScaleExactly)
{
    for (const std::string name : {"fixture", "demo.org"}) {
        Engine11 song(name == "fixture" ? fixture_song() : example(name));
        const zembrol_song_info info = song.info();
        const int64_t own = 1 + int64_t{info.step_ms} * 44100 / 1000;
        for (const double tempo : {0.25, 0.7, 1.0, 1.5, 4.0}) {
            ASSERT_EQ(zembrol_set_tempo(song.engine, tempo), ZEMBROL_OK);
            double got = 0;
            ASSERT_EQ(zembrol_get_tempo(song.engine, &got), ZEMBROL_OK);
            EXPECT_EQ(got, tempo);
            const uint64_t step = static_cast<uint64_t>(std::max<int64_t>(1, std::llround(own / tempo)));
            for (const int loops : {0, 2})
                for (const uint64_t fade : {uint64_t{0}, uint64_t{30000}}) {
                    SCOPED_TRACE(testing::Message() << name << " tempo " << tempo << " loops " << loops << " fade " << fade);
                    ASSERT_EQ(zembrol_set_loop_count(song.engine, loops), ZEMBROL_OK);
                    ASSERT_EQ(zembrol_set_fade(song.engine, fade), ZEMBROL_OK);
                    ASSERT_EQ(zembrol_restart(song.engine), ZEMBROL_OK);
                    const uint64_t first = static_cast<uint64_t>(std::max(1, info.loop_end));
                    const uint64_t pass = static_cast<uint64_t>(std::max(1, info.loop_end - info.loop_start));
                    EXPECT_EQ(song.wrap(1), first * step);
                    EXPECT_EQ(song.wrap(2), (first + pass) * step);
                    EXPECT_EQ(song.length(), (first + pass * static_cast<uint64_t>(loops)) * step + fade);
                    const Played played = play(song.engine, ZEMBROL_MAX_CHUNK_FRAMES, name == "fixture");
                    EXPECT_EQ(played.bytes.size(), song.length() * 4);
                    EXPECT_EQ(song.position(), song.length());
                    const std::vector<zembrol_event> steps = of_type(played.events, ZEMBROL_EVENT_STEP);
                    ASSERT_GE(steps.size(), 2u);
                    EXPECT_EQ(steps[1].frame - steps[0].frame, step);
                }
        }
    }
}

TEST(SongTempo, ATempoPlaysAsTheSameSongWithThatStepLength)
{
    // 40 ms is 1765 frames a step; at twice the speed that is 882.5, rounded
    // to 883: the step of a 20 ms song. The notes keep their pitch, so the
    // two play the same frames.
    Engine11 fast(fixture_song(40));
    Engine11 short_steps(fixture_song(20));
    for (Engine11* song : {&fast, &short_steps}) {
        ASSERT_EQ(zembrol_set_loop_count(song->engine, 2), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_fade(song->engine, 10000), ZEMBROL_OK);
    }
    ASSERT_EQ(zembrol_set_tempo(fast.engine, 2.0), ZEMBROL_OK);
    EXPECT_EQ(fast.length(), short_steps.length());
    const Played a = play(fast.engine, 700);
    const Played b = play(short_steps.engine, 4096);
    EXPECT_EQ(a.bytes.size(), b.bytes.size());
    EXPECT_TRUE(a.bytes == b.bytes) << "first difference at frame " << first_difference(a.bytes, b.bytes) / 4;

    // The loop search plays the song at the engine's tempo too.
    zembrol_loop loops[2];
    for (int i = 0; i < 2; ++i) {
        loops[i] = {};
        loops[i].size = sizeof loops[i];
        ASSERT_EQ(zembrol_find_loop(i == 0 ? fast.engine : short_steps.engine, 1u << 26, &loops[i]), ZEMBROL_OK);
    }
    EXPECT_EQ(loops[0].loop_start, loops[1].loop_start);
    EXPECT_EQ(loops[0].loop_length, loops[1].loop_length);
    EXPECT_EQ(loops[0].loop_length, 8u * 883);

    // Back at 1, the song's own bytes.
    ASSERT_EQ(zembrol_set_tempo(fast.engine, 1.0), ZEMBROL_OK);
    ASSERT_EQ(zembrol_restart(fast.engine), ZEMBROL_OK);
    Engine11 own(fixture_song(40));
    ASSERT_EQ(zembrol_set_loop_count(own.engine, 2), ZEMBROL_OK);
    ASSERT_EQ(zembrol_set_fade(own.engine, 10000), ZEMBROL_OK);
    EXPECT_TRUE(play(fast.engine, 4096).bytes == play(own.engine, 4096).bytes);
}

TEST(SongTempo, AChangeMidSongKeepsTheStepAndASeekPlaysTheNewTimeline)
{
    Engine11 song(fixture_song());
    ASSERT_EQ(zembrol_set_loop_count(song.engine, 2), ZEMBROL_OK);
    const uint64_t step = 1765;
    // Part of the way into step 5, then twice as fast.
    const Played before = play(song.engine, 4096, true, 5 * step + 1000);
    ASSERT_EQ(zembrol_set_tempo(song.engine, 2.0), ZEMBROL_OK);
    const uint64_t fast_step = 883;
    // Step 5 has played 1000 frames; at the new length it has room for 883.
    EXPECT_EQ(song.position(), 5 * fast_step + 883);
    int32_t now = -1;
    ASSERT_EQ(zembrol_current_step(song.engine, &now), ZEMBROL_OK);
    EXPECT_EQ(now, 6);
    const Played after = play(song.engine, 4096);
    const std::vector<zembrol_event> steps_before = of_type(before.events, ZEMBROL_EVENT_STEP);
    const std::vector<zembrol_event> steps_after = of_type(after.events, ZEMBROL_EVENT_STEP);
    ASSERT_EQ(steps_before.size(), 6u);
    ASSERT_FALSE(steps_after.empty());
    EXPECT_EQ(steps_after[0].step, 6) << "no step lost or played twice";
    EXPECT_EQ(steps_after[0].frame, 6 * fast_step);
    EXPECT_EQ(song.position(), song.length());
    EXPECT_EQ(song.length(), (12 + 2 * 8) * fast_step);

    // A seek now gives what the song played from its start at the new tempo gives.
    Engine11 fresh(fixture_song());
    ASSERT_EQ(zembrol_set_loop_count(fresh.engine, 2), ZEMBROL_OK);
    ASSERT_EQ(zembrol_set_tempo(fresh.engine, 2.0), ZEMBROL_OK);
    const Played whole = play(fresh.engine, 4096);
    for (const uint64_t target : {uint64_t{0}, 7 * fast_step + 11, 15 * fast_step}) {
        ASSERT_EQ(zembrol_seek(song.engine, target), ZEMBROL_OK);
        const Played rest = play(song.engine, 4096);
        EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.end(), whole.bytes.begin() + static_cast<long>(target * 4),
                               whole.bytes.end()))
            << "seek to " << target;
        EXPECT_EQ(rest.bytes.size(), whole.bytes.size() - target * 4);
    }
}

TEST(SeekStep, LandsWhereARenderFromTheStartPlaysTheStep)
{
    for (const double tempo : {1.0, 1.5}) {
        Engine11 song(fixture_song());
        ASSERT_EQ(zembrol_set_loop_count(song.engine, 3), ZEMBROL_OK);
        ASSERT_EQ(zembrol_set_tempo(song.engine, tempo), ZEMBROL_OK);
        const Played whole = play(song.engine, 4096);
        // Where each (step, pass) starts in the render from the start.
        std::map<std::pair<int32_t, int64_t>, uint64_t> starts;
        for (const zembrol_event& event : of_type(whole.events, ZEMBROL_EVENT_STEP))
            starts[{event.step, event.wraps}] = event.frame;
        ASSERT_EQ(starts.size(), 12u + 3 * 8);
        for (const auto& [place, frame] : starts) {
            ASSERT_EQ(zembrol_seek_step(song.engine, place.first, static_cast<int>(place.second)), ZEMBROL_OK);
            ASSERT_EQ(song.position(), frame) << "step " << place.first << " pass " << place.second;
        }
        // One seek played on: the frames of the render from the start.
        ASSERT_EQ(zembrol_seek_step(song.engine, 6, 2), ZEMBROL_OK);
        const Played rest = play(song.engine, 4096);
        const uint64_t from = starts[{6, 2}];
        EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.end(), whole.bytes.begin() + static_cast<long>(from * 4)));
        EXPECT_EQ(rest.bytes.size(), whole.bytes.size() - from * 4);
        // Steps a pass doesn't play.
        for (const auto& [step, pass] : std::vector<std::pair<int32_t, int>>{{12, 0}, {3, 1}, {12, 1}, {-1, 0}, {0, -1}})
            EXPECT_EQ(zembrol_seek_step(song.engine, step, pass), ZEMBROL_ERROR_ARGUMENT) << step << " " << pass;
        // A pass past the end leaves the song ended.
        ASSERT_EQ(zembrol_seek_step(song.engine, 4, 9), ZEMBROL_OK);
        EXPECT_EQ(song.position(), song.length());
    }
}

// The output stage: other output rates through the resampler, float frames,
// the tracks' and the master gain. The bytes at 44100 with every gain 1 are
// the golden test's; these check what the new settings promise.
#include "support/render.h"
#include "support/song_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct Rendered {
    std::vector<int16_t> s16;
    std::vector<float> floats;
};

// Renders from the engine's position, frames frames or to the end, in
// pieces of piece frames, as 16-bit samples and (with floats) as floats.
Rendered render_frames(Engine& engine, uint64_t frames, int piece, bool floats)
{
    Rendered got;
    std::vector<uint8_t> bytes(static_cast<size_t>(piece) * bytes_per_frame);
    std::vector<float> values(2 * static_cast<size_t>(piece));
    while (frames > 0) {
        const int asked = static_cast<int>(std::min<uint64_t>(frames, static_cast<uint64_t>(piece)));
        const ChunkResult result =
            render_output(engine, bytes.data(), floats ? values.data() : nullptr, nullptr, asked);
        EXPECT_TRUE(result.status.ok) << result.status.message;
        for (int i = 0; i < 2 * result.frames; ++i)
            got.s16.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        if (floats)
            got.floats.insert(got.floats.end(), values.begin(), values.begin() + 2 * result.frames);
        frames -= static_cast<uint64_t>(result.frames);
        if (result.ended)
            break;
    }
    return got;
}

std::unique_ptr<Engine> engine_at(const std::string& song, int rate, int32_t loops, uint64_t fade = 0)
{
    auto engine = engine_with_song(song);
    engine->loop_count = loops;
    engine->fade_frames = fade;
    EXPECT_TRUE(set_output_rate(*engine, rate).ok);
    return engine;
}

}  // namespace

// A seek anywhere at another rate renders what a render from the start
// gives from there: the filter's window is filled afresh from the native
// frames behind the frame, including the silence before the song's start.
// 47999 has too many phases for an exact table: the interpolated filter.
TEST(OutputRate, SeeksGiveWhatARenderFromTheStartGives)
{
    for (int rate : {48000, 22050, 8000, 47999}) {
        SCOPED_TRACE("at " + std::to_string(rate) + " Hz");
        auto engine = engine_at("examples/demo.org", rate, 0);
        const uint64_t length = output_length(*engine);
        const std::vector<int16_t> whole = render_frames(*engine, length, chunk_frames, false).s16;
        ASSERT_EQ(whole.size(), 2 * length);
        const uint64_t wrap = output_wrap_frame(*engine, 1);
        for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{457}, uint64_t{262141}, wrap - 1, wrap,
                               length / 2, length - 300, length - 1, length}) {
            SCOPED_TRACE("seek to " + std::to_string(frame));
            seek_output(*engine, frame);
            EXPECT_EQ(output_position(*engine), frame);
            const std::vector<int16_t> got = render_frames(*engine, 3000, 1000, false).s16;
            const size_t from = 2 * static_cast<size_t>(frame);
            const size_t count = std::min<size_t>(2 * 3000, whole.size() - from);
            ASSERT_EQ(got.size(), count);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<ptrdiff_t>(from)));
        }
    }
}

// The length is the frames the renders give, counted at the rate, for loop
// counts and fades; the fade ends in silence at the last output frame. A
// short song of notes to the end of its loop, so that the last frames sound.
TEST(OutputRate, LengthIsTheFramesRendered)
{
    TestSong data;
    data.step_ms = 37;
    data.loop_start = 3;
    data.loop_end = 11;
    data.tracks[0].wave_index = 5;
    data.tracks[0].notes = {{0, 40, 30, 220, 6}};
    data.tracks[8].notes = {{2, 50, 0, 250, 3}, {10, 60, 0, 250, 9}};
    const std::vector<uint8_t> bytes = song_bytes(data);
    for (int rate : {8000, 22050, 44100, 48000, 96000, 47999})
        for (int32_t loops : {0, 3})
            for (uint64_t fade : {uint64_t{0}, uint64_t{7777}}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, loop count " + std::to_string(loops) + ", fade " +
                             std::to_string(fade));
                auto engine = std::make_unique<Engine>();
                ASSERT_TRUE(load_song_from_memory(*engine, shipped_instruments(), bytes.data(), bytes.size()).ok);
                engine->loop_count = loops;
                engine->fade_frames = fade;
                ASSERT_TRUE(set_output_rate(*engine, rate).ok);
                // 1632 native frames a step: the first output frame at or
                // after the native end.
                const uint64_t native_end = 1632 * (11 + 8 * static_cast<uint64_t>(loops));
                const uint64_t expected = (native_end * static_cast<uint64_t>(rate) + 44099) / 44100 + fade;
                EXPECT_EQ(output_length(*engine), expected);
                const Rendered got = render_frames(*engine, UINT64_MAX, 1013, false);
                EXPECT_EQ(got.s16.size(), 2 * expected);
                EXPECT_EQ(output_position(*engine), expected);
                if (fade > 0) {
                    EXPECT_EQ(got.s16[got.s16.size() - 1], 0);
                    EXPECT_NE(got.s16[got.s16.size() - 2 * fade], 0);
                }
            }
}

// A rate change mid-song moves to the first frame at the new rate at or
// after the same point of the song, and goes on as a seek there would.
TEST(OutputRate, ChangeMidSongKeepsThePointOfTheSong)
{
    auto engine = engine_at("examples/dense.org", 44100, 1);
    render_frames(*engine, 100000, chunk_frames, false);
    ASSERT_TRUE(set_output_rate(*engine, 48000).ok);
    EXPECT_EQ(output_position(*engine), 108844u);  // 100000 * 48000 / 44100 = 108843.5
    const std::vector<int16_t> after = render_frames(*engine, 5000, 777, false).s16;
    auto fresh = engine_at("examples/dense.org", 48000, 1);
    seek_output(*fresh, 108844);
    EXPECT_EQ(after, render_frames(*fresh, 5000, 5000, false).s16);

    // And back: exactly the native frames again.
    ASSERT_TRUE(set_output_rate(*engine, 44100).ok);
    EXPECT_EQ(output_position(*engine), 104595u);  // 113844 * 44100 / 48000 = 104594.175
    auto native = engine_at("examples/dense.org", 44100, 1);
    seek_output(*native, output_position(*engine));
    EXPECT_EQ(render_frames(*engine, 5000, 5000, false).s16, render_frames(*native, 5000, 5000, false).s16);
}

// At another rate a gain or mask changed between two calls reaches the
// same native frames however the calls before were sized: the resampler
// reads no further ahead than its window needs.
TEST(OutputRate, ChangesBetweenCallsDoNotDependOnTheCallSizes)
{
    std::vector<int16_t> first;
    for (int piece : {64, 32768}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto engine = engine_at("examples/dense.org", 48000, 0);
        std::vector<int16_t> got = render_frames(*engine, 40000, piece, false).s16;
        engine->track_gains[8] = 2.5;
        engine->track_mask = static_cast<uint16_t>(all_tracks & ~(1u << 1));
        const std::vector<int16_t> after = render_frames(*engine, 20000, piece == 64 ? 333 : 4096, false).s16;
        got.insert(got.end(), after.begin(), after.end());
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first);
    }
    auto unchanged = engine_at("examples/dense.org", 48000, 0);
    EXPECT_NE(render_frames(*unchanged, 60000, chunk_frames, false).s16, first);
}

// A track of gain 0 is left out exactly as the mask leaves it out, on
// every path the voices are mixed by.
TEST(Gains, ZeroOnATrackIsTheMask)
{
    auto full = engine_at("examples/dense.org", 44100, 0);
    const std::vector<int16_t> everything = render_frames(*full, 300000, chunk_frames, false).s16;
    for (MixerPath path : mixer_paths()) {
        int heard_tracks = 0;  // tracks whose leaving out changes the frames
        for (int track : {0, 1, 3, 6, 8, 9, 10, 13}) {
            SCOPED_TRACE("track " + std::to_string(track) + " through " + mixer_path_name(path));
            auto gained = engine_at("examples/dense.org", 44100, 0);
            auto masked = engine_at("examples/dense.org", 44100, 0);
            gained->mixer_path = masked->mixer_path = path;
            gained->track_gains[track] = 0.0;
            masked->track_mask = static_cast<uint16_t>(all_tracks & ~(1u << track));
            const std::vector<int16_t> with_gain = render_frames(*gained, 300000, chunk_frames, false).s16;
            EXPECT_EQ(with_gain, render_frames(*masked, 300000, chunk_frames, false).s16);
            heard_tracks += with_gain != everything;
        }
        EXPECT_GE(heard_tracks, 5);
    }
}

// Gains set and then returned to 1 leave no trace: the frames after are
// those of an engine that never had them.
TEST(Gains, BackToOneGivesTheBytesWithoutGains)
{
    auto engine = engine_at("examples/dense.org", 44100, 0);
    engine->track_gains[2] = 2.5;
    engine->track_gains[9] = 0.3;
    engine->master_gain = 3.0;
    const std::vector<int16_t> loud = render_frames(*engine, 70000, 4096, false).s16;
    std::fill(std::begin(engine->track_gains), std::end(engine->track_gains), 1.0);
    engine->master_gain = 1.0;
    const std::vector<int16_t> after = render_frames(*engine, 200000, 4096, false).s16;
    auto plain = engine_at("examples/dense.org", 44100, 0);
    const std::vector<int16_t> before = render_frames(*plain, 70000, 4096, false).s16;
    EXPECT_NE(loud, before);
    EXPECT_EQ(after, render_frames(*plain, 200000, 4096, false).s16);
}

// The float mix is the heard tracks of zembrol_render_tracks summed, times
// the master gain, truncated: the gains' arithmetic is the same in both.
TEST(Gains, FloatMixIsTheTracksSummed)
{
    for (double master : {1.0, 0.6, 5.5}) {
        SCOPED_TRACE("master gain " + std::to_string(master));
        auto tracked = engine_at("examples/dense.org", 44100, 0);
        auto mixed = engine_at("examples/dense.org", 44100, 0);
        for (Engine* engine : {tracked.get(), mixed.get()}) {
            engine->track_gains[0] = 0.5;
            engine->track_gains[1] = 3.0;
            engine->track_gains[2] = 0.0;
            engine->track_gains[8] = 1.7;
            engine->track_mask = static_cast<uint16_t>(all_tracks & ~(1u << 5));
            engine->master_gain = master;
        }
        const int frames = 20000;
        std::vector<std::vector<float>> tracks(track_count, std::vector<float>(2 * frames));
        float* pointers[track_count];
        for (int t = 0; t < track_count; ++t)
            pointers[t] = tracks[t].data();
        std::vector<float> mix(2 * frames);
        for (int call = 0; call < 10; ++call) {
            ASSERT_EQ(render_tracks(*tracked, nullptr, pointers, frames).frames, frames);
            ASSERT_EQ(render_output(*mixed, nullptr, mix.data(), nullptr, frames).frames, frames);
            int differing = 0, over = 0;
            for (int i = 0; i < 2 * frames; ++i) {
                double sum = 0.0;
                for (int t = 0; t < track_count; ++t)
                    if (t != 5)
                        sum += static_cast<double>(tracks[t][i]) * 32768.0;
                const double expected = std::trunc(sum * master);
                differing += expected != static_cast<double>(mix[i]) * 32768.0;
                over += std::fabs(mix[i]) > 1.0f;
            }
            EXPECT_EQ(differing, 0) << "call " << call;
            if (master > 5.0) {
                EXPECT_GT(over, 0) << "a loud mix keeps its peaks";
            }
        }
    }
}

// The float render is the 16-bit render wherever that one doesn't clip,
// at 44100 and at another rate, in a fade too (where nothing clips: a
// fade scales the clipped 16-bit sample).
TEST(FloatFrames, EqualTheSixteenBitFramesWhereTheyDoNotClip)
{
    for (int rate : {44100, 48000})
        for (double master : {0.5, 4.0}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, master gain " + std::to_string(master));
            const uint64_t fade = master < 1.0 ? 150000 : 0;
            auto engine = engine_at("examples/demo.org", rate, 0, fade);
            engine->master_gain = master;
            const Rendered got = render_frames(*engine, UINT64_MAX, 5000, true);
            auto sixteen = engine_at("examples/demo.org", rate, 0, fade);
            sixteen->master_gain = master;
            const std::vector<int16_t> s16 = render_frames(*sixteen, UINT64_MAX, 5000, false).s16;
            ASSERT_EQ(got.floats.size(), s16.size());
            size_t compared = 0, differing = 0, over = 0;
            for (size_t i = 0; i < s16.size(); ++i) {
                const double value = static_cast<double>(got.floats[i]) * 32768.0;
                over += std::fabs(value) > 32767.0;
                if (std::fabs(value) >= 32767.0 || std::abs(s16[i]) >= 32767)
                    continue;
                ++compared;
                differing += value != s16[i];
            }
            EXPECT_EQ(differing, 0u);
            EXPECT_GT(compared, s16.size() / 2);
            if (master > 1.0) {
                EXPECT_GT(over, 0u) << "the floats keep what the 16 bits clip";
            } else {
                EXPECT_EQ(over, 0u) << "the fade's comparison needs a mix that doesn't clip";
            }
            // The 16-bit frames of the same engine agree with its floats.
            EXPECT_EQ(got.s16, s16);
        }
}

namespace {

struct SeenEvent {
    int kind;
    uint64_t frame;
    int32_t step;
    int track, key;
    bool operator==(const SeenEvent&) const = default;
};

// Renders to the end in pieces of piece frames with events, checking each
// event's offset against its frame; the frames rendered go to frames.
std::vector<SeenEvent> events_of(Engine& engine, int piece, uint64_t& frames)
{
    std::vector<SongEvent> room(static_cast<size_t>(piece) * step_events_most + 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(piece) * bytes_per_frame);
    std::vector<SeenEvent> seen;
    frames = 0;
    for (;;) {
        EventList list;
        list.items = room.data();
        list.capacity = static_cast<int>(room.size());
        engine.events = &list;
        const uint64_t start = output_position(engine);
        const ChunkResult result = render_output(engine, bytes.data(), nullptr, nullptr, piece);
        engine.events = nullptr;
        for (int i = 0; i < list.count; ++i) {
            const SongEvent& e = list.items[i];
            EXPECT_EQ(e.frame, start + static_cast<uint64_t>(e.offset));
            seen.push_back({static_cast<int>(e.kind), e.frame, e.step, e.track, e.key});
        }
        frames += static_cast<uint64_t>(result.frames);
        if (result.ended)
            return seen;
    }
}

}  // namespace

// At another rate the events and the tempo count in output frames: each
// event comes at the first output frame at or after its native frame, in
// the call that renders that frame, whatever the pieces; the length at a
// tempo is the frames rendered.
TEST(OutputRate, EventsAndTempoCountInOutputFrames)
{
    uint64_t native_frames = 0;
    auto native = engine_at("examples/version1.org", 44100, 0);
    set_tempo(*native, 1.5);
    const std::vector<SeenEvent> at_44100 = events_of(*native, 512, native_frames);
    ASSERT_GT(at_44100.size(), 20u);
    for (int rate : {48000, 22050}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        std::vector<SeenEvent> expected = at_44100;
        for (SeenEvent& e : expected)
            e.frame = output_frame_at(rate_ratio(rate), e.frame);
        for (int piece : {7, 512}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            auto engine = engine_at("examples/version1.org", rate, 0);
            set_output_tempo(*engine, 1.5);
            uint64_t frames = 0;
            const std::vector<SeenEvent> got = events_of(*engine, piece, frames);
            EXPECT_EQ(frames, output_length(*engine));
            EXPECT_EQ(frames, output_frame_at(rate_ratio(rate), native_frames));
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i + 1 < got.size(); ++i)
                ASSERT_EQ(got[i], expected[i]) << "event " << i;
            EXPECT_EQ(got.back().frame, frames);  // the end

            // From a seek: the events of a render from the start from there.
            const uint64_t middle = frames / 2 + 3;
            seek_output(*engine, middle);
            uint64_t after = 0;
            const std::vector<SeenEvent> tail = events_of(*engine, piece, after);
            EXPECT_EQ(after, frames - middle);
            const auto from = std::find_if(got.begin(), got.end(), [&](const SeenEvent& e) { return e.frame >= middle; });
            EXPECT_EQ(tail, std::vector<SeenEvent>(from, got.end()));
        }
    }
}

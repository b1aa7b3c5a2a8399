// Songs with every field at random, including the values no composer would
// write (keys past the bank, pans past the table, waveforms past the store,
// loop points backwards or far away, positions out of order, files cut
// short): loading and rendering must stay within every buffer (the
// sanitized build checks that) and still produce valid frames.
#include "support/song_fixture.h"

#include <gtest/gtest.h>

namespace {

// A fixed-seed generator of our own, so that every run tries the same songs.
struct Draws {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t limit) { return next() % limit; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
};

// Mostly small loop points and positions, so that notes are reached, with
// now and then a value from anywhere in the 32-bit range.
int32_t draw_step(Draws& draws)
{
    if (draws.below(8) == 0)
        return static_cast<int32_t>(draws.next() << 1 ^ draws.next());
    return static_cast<int32_t>(draws.below(40)) - 4;
}

TestSong draw_song(Draws& draws)
{
    TestSong song_data;
    song_data.magic = draws.below(2) == 0 ? "Org-01" : "Org-02";
    // Short steps, so that a few chunks cover many steps; sometimes 0.
    song_data.step_ms = static_cast<uint16_t>(draws.below(4) == 0 ? 0 : draws.below(30));
    song_data.loop_start = draw_step(draws);
    song_data.loop_end = draw_step(draws);
    for (TestTrack& track : song_data.tracks) {
        track.fine_tune = static_cast<uint16_t>(draws.next());
        track.wave_index = draws.below(3) == 0 ? draws.byte() : static_cast<uint8_t>(draws.below(100));
        track.one_shot = draws.below(2) == 0 ? 0 : draws.byte();
        const uint32_t note_count = draws.below(12);
        for (uint32_t n = 0; n < note_count; ++n) {
            TestNote note;
            note.position = draw_step(draws);
            note.key = draws.byte();
            note.length = draws.byte();
            note.volume = draws.byte();
            note.pan = draws.byte();
            track.notes.push_back(note);
        }
    }
    return song_data;
}

}  // namespace

TEST(HostileSongs, LoadAndRenderWithinBoundsAndClipSymmetrically)
{
    Engine engine;
    Draws draws{20261216};
    for (int song_index = 0; song_index < 150; ++song_index) {
        const TestSong song_data = draw_song(draws);
        std::vector<uint8_t> bytes = song_bytes(song_data);
        // A third of the files end early, anywhere after the magic.
        if (draws.below(3) == 0)
            bytes.resize(6 + draws.below(static_cast<uint32_t>(bytes.size()) - 5));
        load_test_song_bytes(engine, bytes, {300, 1, 0, 5000, 64, 2, 900, 17});

        const RenderResult result = render_song(engine, static_cast<int32_t>(draws.below(3)), 3);
        for (size_t frame = 0; frame < result.bytes.size() / 4; ++frame)
            for (int channel = 0; channel < 2; ++channel)
                ASSERT_NE(frame_sample(result.bytes, frame, channel), -32768)
                    << "song " << song_index << " frame " << frame;
        for (const MelodyVoice& voice : engine.melody_voices)
            ASSERT_TRUE(voice.position == voice.position) << "a melody position became NaN in song "
                                                          << song_index;
    }
}

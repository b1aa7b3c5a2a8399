// The step sequencer: key-on and release on both kinds of melody track,
// drum hits, volume and pan, cursors and the wrap.
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Steps run the sequencer without mixing sound, so a voice's position stays where a test put it
// until a key-on resets it. That is why the tests write position and playing by hand to imitate a
// voice that has been sounding.
void advance_steps(Engine& engine, int count)
{
    for (int i = 0; i < count; ++i)
        advance_step(engine);
}

// Marks every voice of a track with frequency 1, to see whether a key-on
// rewrites the frequencies.
void mark_frequencies(Engine& engine, int track)
{
    // Both twins of all octaves are marked because a retune can reach a voice other than the one
    // being started. The marker 1 differs from the frequencies the tests expect of a tuned voice,
    // so a rewrite shows.
    for (int octave = 0; octave < octave_count; ++octave)
        for (int twin = 0; twin < 2; ++twin)
            melody_voice(engine, track, octave, twin).frequency = 1;
}

}  // namespace

// The rows run in order on one voice, and each starts from the state the row before left. Rows
// that should change nothing therefore repeat the previous expectation: volume 255 keeps the
// 0.9969 set by 254, and pans 13 and 128 keep the gains of pan 12.
TEST(Sequencer, DrumNotesSetPanGainsVolumesAndRates)
{
    Engine engine;
    // The gain follows volume / 255 * 0.796 + 0.204, so volume 0 is still audible at 0.204 and 127
    // gives about 0.6004. Pan 6 is the centre with both sides at 1.0; each step away from it
    // lowers the far side by about 43/256, down to 0.0 at pans 0 and 12.
    struct Case {
        uint8_t key, volume, pan;
        double left, right, gain;  // expected afterwards
    };
    // Gains and volumes as exact binary fractions and doubles; pans 13-254
    // and volume 255 change nothing, like a pan of 255.
    const Case cases[] = {
        {255, 0, 0, 1.0, 0.0, 0.204},
        {255, 1, 1, 1.0, 0.16796875, 0.20712156862745096},
        {255, 127, 2, 1.0, 0.3359375, 0.6004392156862746},
        {255, 254, 3, 1.0, 0.50390625, 0.9968784313725491},
        {255, 255, 4, 1.0, 0.671875, 0.9968784313725491},
        {255, 255, 5, 1.0, 0.83984375, 0.9968784313725491},
        {255, 255, 6, 1.0, 1.0, 0.9968784313725491},
        {255, 255, 7, 0.83984375, 1.0, 0.9968784313725491},
        {255, 255, 8, 0.671875, 1.0, 0.9968784313725491},
        {255, 255, 9, 0.50390625, 1.0, 0.9968784313725491},
        {255, 255, 10, 0.3359375, 1.0, 0.9968784313725491},
        {255, 255, 11, 0.16796875, 1.0, 0.9968784313725491},
        {255, 255, 12, 0.0, 1.0, 0.9968784313725491},
        {255, 255, 13, 0.0, 1.0, 0.9968784313725491},
        {255, 255, 128, 0.0, 1.0, 0.9968784313725491},
        {255, 0, 254, 0.0, 1.0, 0.204},
    };
    TestSong data;
    // Row i becomes the note at step i, so one advance_step applies one row. Track 10 drives drum
    // voice 2, as drum voices count from track 8.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        data.tracks[10].notes.push_back({i, cases[i].key, 0, cases[i].volume, cases[i].pan});
    load_test_song(engine, data, {100, 100, 100});
    // A drum voice starts silent at volume and gains 0.0, not 1.0.
    EXPECT_EQ(engine.drum_voices[2].volume, 0.0);
    EXPECT_EQ(engine.drum_voices[2].left, 0.0);
    for (const Case& c : cases) {
        // The casts matter: a uint8_t would be printed as a character, not a number.
        SCOPED_TRACE(testing::Message() << "volume " << int(c.volume) << " pan " << int(c.pan));
        advance_step(engine);
        const DrumVoice& drum = engine.drum_voices[2];
        EXPECT_EQ(drum.left, c.left);
        EXPECT_EQ(drum.right, c.right);
        EXPECT_EQ(drum.volume, c.gain);
        EXPECT_EQ(drum.playing, 0) << "a note without a key hits nothing";
    }
}

// The expected rates are key * 800 + 100: key 0 gives 100, 45 gives 36100, 96 gives 76900 and 254
// gives 203300. Key 0 is thus a real hit; 255 is the value that means no key.
TEST(Sequencer, DrumHitsRestartAtTheirKeysRate)
{
    Engine engine;
    TestSong data;
    data.tracks[8].notes = {{0, 0}, {1, 254}, {2, 96}};
    data.tracks[15].notes = {{1, 45, 0, 255, 255}};
    load_test_song(engine, data, {1000, 0, 0, 0, 0, 0, 0, 1000});
    advance_step(engine);
    EXPECT_EQ(engine.drum_voices[0].playing, 1);
    EXPECT_EQ(engine.drum_voices[0].frequency, 100u);
    engine.drum_voices[0].position = 123.5;  // still sounding when the next hit comes
    advance_step(engine);
    EXPECT_EQ(engine.drum_voices[0].frequency, 203300u);
    EXPECT_EQ(engine.drum_voices[0].position, 0.0);
    EXPECT_EQ(engine.drum_voices[7].frequency, 36100u);  // track 15 plays drum voice 7
    EXPECT_EQ(engine.drum_voices[7].playing, 1);
    // Cleared by hand, as if the sound had run out, so that the check after the next step proves
    // the hit sets it again.
    engine.drum_voices[0].playing = 0;
    advance_step(engine);
    EXPECT_EQ(engine.drum_voices[0].frequency, 76900u);  // keys above 95 are fine on drums
    EXPECT_EQ(engine.drum_voices[0].playing, 1);
}

// Three equal keys on successive steps, each with length 5, so the second and third arrive while
// the one before is still held. That is the case in which a key-on switches twins and leaves the
// frequencies alone.
TEST(Sequencer, LoopingTrackRepeatsAKeyOnTheOtherTwinWithoutRetuning)
{
    Engine engine;
    TestSong data;
    data.tracks[2].notes = {{0, 40, 5}, {1, 40, 5}, {2, 40, 5}};
    load_test_song(engine, data);
    melody_voice(engine, 2, 3, 0).position = 17.25;  // a released note still playing out
    advance_step(engine);
    EXPECT_EQ(engine.playback.last_key[2], 40);
    EXPECT_EQ(engine.playback.twin[2], 0);
    // The length is counted down in the note's own step too, so 5 already reads 4 here.
    EXPECT_EQ(engine.playback.length_left[2], 4);
    // A reference into the engine, not a copy: the later checks through it see the voice as it is
    // after each further step.
    const MelodyVoice& first = melody_voice(engine, 2, 3, 0);
    EXPECT_EQ(first.playing, 1);
    EXPECT_EQ(first.looping, 1);
    EXPECT_EQ(first.position, 17.25) << "a looping key-on keeps the position";
    EXPECT_EQ(first.frequency, 42192u) << "key 40 is octave 3, note 4";

    mark_frequencies(engine, 2);
    advance_step(engine);
    EXPECT_EQ(engine.playback.twin[2], 1);
    EXPECT_EQ(first.playing, 1);
    EXPECT_EQ(first.looping, 0) << "released: plays on to its end";
    const MelodyVoice& second = melody_voice(engine, 2, 3, 1);
    EXPECT_EQ(second.playing, 1);
    EXPECT_EQ(second.looping, 1);
    for (int octave = 0; octave < octave_count; ++octave)
        for (int twin = 0; twin < 2; ++twin)
            EXPECT_EQ(melody_voice(engine, 2, octave, twin).frequency, 1u) << "same key: not retuned";

    advance_step(engine);
    EXPECT_EQ(engine.playback.twin[2], 0);
    EXPECT_EQ(first.looping, 1);
    EXPECT_EQ(second.looping, 0);
}

// With length 2 the note loops in steps 3 and 4 and is released in step 5. The release clears
// looping and sets last_key to 255, but playing stays 1 so that the sound can run to its end.
TEST(Sequencer, ReleasesALoopingNoteWhenItsLengthHasRunOut)
{
    Engine engine;
    for (uint8_t length : {0, 1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << "length " << int(length));
        TestSong data;
        data.tracks[4].notes = {{3, 40, length}};
        load_test_song(engine, data);
        const MelodyVoice& voice = melody_voice(engine, 4, 3, 0);
        advance_steps(engine, 3);
        // The engine is reused for each length, and the previous round left this voice playing, so
        // this also checks that loading a song resets it.
        EXPECT_EQ(voice.playing, 0);
        // The note starts at step 3 and is released when step 3 + length is
        // processed: a note of length 0 in its own step.
        for (int step = 3; step <= 3 + length; ++step) {
            advance_step(engine);
            EXPECT_EQ(voice.playing, 1) << "step " << step;
            EXPECT_EQ(voice.looping, step < 3 + length ? 1 : 0) << "step " << step;
            EXPECT_EQ(engine.playback.last_key[4], step < 3 + length ? 40 : 255) << "step " << step;
        }
        EXPECT_EQ(engine.playback.length_left[4], 0);
        EXPECT_EQ(engine.playback.twin[4], 0) << "a release does not switch twins";
    }
}

// A change of key retunes the voice being released as well as the one being started. The frequency
// comes from the note within the octave plus the track's fine tune, so both voices end up with the
// same number although they belong to different octaves.
TEST(Sequencer, AHeldNoteReleasedByAnotherKeyTakesItsFrequency)
{
    Engine engine;
    TestSong data;
    data.tracks[1].fine_tune = 1500;
    data.tracks[1].notes = {{0, 40, 9}, {1, 61, 2}};  // octave 3 note 4, then octave 5 note 1
    load_test_song(engine, data);
    advance_step(engine);
    // Key 40 gives 42192 in the other tests; the higher fine tune of this track adds 500.
    EXPECT_EQ(melody_voice(engine, 1, 3, 0).frequency, 42692u);
    advance_step(engine);
    const MelodyVoice& released = melody_voice(engine, 1, 3, 0);
    EXPECT_EQ(released.playing, 1);
    EXPECT_EQ(released.looping, 0);
    EXPECT_EQ(released.frequency, 35979u) << "plays out at the new note, in its own octave";
    const MelodyVoice& started = melody_voice(engine, 1, 5, 1);
    EXPECT_EQ(started.playing, 1);
    EXPECT_EQ(started.looping, 1);
    EXPECT_EQ(started.frequency, 35979u);
    EXPECT_EQ(engine.playback.last_key[1], 61);
    // The 8 steps left of the first note are dropped: the new length 2 replaces them and has been
    // counted down once.
    EXPECT_EQ(engine.playback.length_left[1], 1) << "the new note's length, counted once";
}

// One-shot voices never get the looping flag, and a release leaves them as they are. Twins switch
// when a key-on finds a note still held; after a note-off the next key-on reuses the current twin.
TEST(Sequencer, OneShotNotesAlternateTwinsAndRestartFromZero)
{
    Engine engine;
    TestSong data;
    data.tracks[6].one_shot = 1;
    // Key 40 at step 1 finds the first note held, the one at step 5 finds none, and key 52 at step
    // 6 finds the one from step 5 still held, because a note of length 1 is released a step after
    // it starts.
    data.tracks[6].notes = {{0, 40, 4}, {1, 40, 1}, {5, 40, 1}, {6, 52, 0}};
    load_test_song(engine, data);
    MelodyVoice& twin0 = melody_voice(engine, 6, 3, 0);
    MelodyVoice& twin1 = melody_voice(engine, 6, 3, 1);

    twin0.position = 9.5;
    advance_step(engine);  // step 0
    EXPECT_EQ(twin0.playing, 1);
    EXPECT_EQ(twin0.looping, 0);
    EXPECT_EQ(twin0.position, 0.0) << "a one-shot key-on restarts the buffer";
    twin0.position = 300.0;  // as if mixed for a while

    mark_frequencies(engine, 6);
    twin1.position = 7.0;
    advance_step(engine);  // step 1: held note, same key
    EXPECT_EQ(engine.playback.twin[6], 1);
    EXPECT_EQ(twin0.playing, 1) << "the held note plays its buffer to the end";
    EXPECT_EQ(twin0.position, 300.0);
    EXPECT_EQ(twin1.playing, 1);
    EXPECT_EQ(twin1.position, 0.0);
    EXPECT_EQ(twin1.frequency, 1u) << "same key: not retuned";

    advance_step(engine);  // step 2: the note of length 1 ends, the voice is left alone
    EXPECT_EQ(engine.playback.last_key[6], 255);
    EXPECT_EQ(twin1.playing, 1);
    EXPECT_EQ(twin1.looping, 0);

    twin1.position = 55.0;
    advance_steps(engine, 3);  // steps 3-5: after a note-off the next note keeps the twin
    EXPECT_EQ(engine.playback.twin[6], 1);
    EXPECT_EQ(twin1.position, 0.0);
    EXPECT_EQ(twin1.frequency, 42192u) << "no note held: tuned again";

    advance_step(engine);  // step 6: another octave while held
    EXPECT_EQ(engine.playback.twin[6], 0);
    EXPECT_EQ(melody_voice(engine, 6, 4, 0).playing, 1);
    // Keys 40 and 52 are both note 4 of their octaves, and the frequency doesn't depend on the
    // octave, so the retune writes the same value.
    EXPECT_EQ(twin1.frequency, 42192u) << "note 4 again, one octave up";
    EXPECT_EQ(engine.playback.last_key[6], 255) << "length 0: released in its own step";
}

// Such a note still applies its volume and pan, but to the voice of the held key. It neither
// starts nor releases a note, and its length is ignored.
TEST(Sequencer, NotesWithoutAPlayableKeyChangeOnlyTheHeldVoice)
{
    Engine engine;
    // 255 is no key; 96-254 name an octave the bank lacks and act the same.
    for (uint8_t key : {255, 96, 200, 254}) {
        SCOPED_TRACE(testing::Message() << "key " << int(key));
        TestSong data;
        data.tracks[0].notes = {{0, 13, 3}, {1, key, 9, 0, 12}, {2, key, 0, 254, 255},
                                {5, key, 7, 127, 0}};
        load_test_song(engine, data);
        const MelodyVoice& voice = melody_voice(engine, 0, 1, 0);  // key 13: octave 1
        advance_step(engine);
        // This also relies on the reload: the previous key left the voice at another volume and
        // pan.
        EXPECT_EQ(voice.volume, 1.0) << "volume 255 keeps the voice's own";
        EXPECT_EQ(voice.left, 1.0);
        advance_step(engine);
        EXPECT_EQ(voice.volume, 0.204);
        EXPECT_EQ(voice.left, 0.0);
        EXPECT_EQ(voice.right, 1.0);
        EXPECT_EQ(engine.playback.length_left[0], 1) << "no new length from a key-less note";
        advance_step(engine);
        EXPECT_EQ(voice.volume, 0.9968784313725491);
        EXPECT_EQ(voice.left, 0.0);
        // Step 3 releases the note; the note at step 5 finds none held.
        std::vector<MelodyVoice> before(engine.melody_voices, engine.melody_voices + melody_voice_count);
        advance_steps(engine, 3);
        EXPECT_EQ(engine.playback.last_key[0], 255);
        for (int v = 0; v < melody_voice_count; ++v) {
            EXPECT_EQ(engine.melody_voices[v].volume, before[v].volume) << "voice " << v;
            EXPECT_EQ(engine.melody_voices[v].left, before[v].left) << "voice " << v;
            EXPECT_EQ(engine.melody_voices[v].playing, before[v].playing) << "voice " << v;
        }
    }
}

// Key 30 is held for 9 steps, so the two key-less notes do reach its voice, and a pan that took
// effect would show. 13 is the first value past the table and 254 the last before 255.
TEST(Sequencer, PansOutsideTheTableChangeNothing)
{
    Engine engine;
    TestSong data;
    data.tracks[3].notes = {{0, 30, 9, 255, 9}, {1, 255, 0, 255, 13}, {2, 255, 0, 255, 254}};
    load_test_song(engine, data);
    advance_step(engine);
    const MelodyVoice& voice = melody_voice(engine, 3, 2, 0);
    EXPECT_EQ(voice.left, 0.50390625);
    advance_steps(engine, 2);
    EXPECT_EQ(voice.left, 0.50390625);
    EXPECT_EQ(voice.right, 1.0);
}

// The cursor moves on when its note's position equals the current step. After the first note it
// waits for step 0, which has passed, so the notes at steps 1 and 2 are not reached either. The
// wrap sets the cursor back to the first note.
TEST(Sequencer, ADuplicatePositionStallsTheTrackUntilTheWrap)
{
    Engine engine;
    TestSong data;
    data.loop_start = 0;
    data.loop_end = 4;
    data.tracks[8].notes = {{0, 10}, {0, 20}, {1, 30}, {2, 40}};
    load_test_song(engine, data, {50});
    const Track& track = engine.song.tracks[8];
    advance_step(engine);
    EXPECT_EQ(engine.drum_voices[0].frequency, 8100u);
    EXPECT_EQ(engine.playback.cursors[8], &track.notes[1]);
    // Step 3 is the last before loop_end, and the wrap happens within the same advance_step, so
    // the cursor is already back at the first note when that call returns.
    for (int step = 1; step < 4; ++step) {
        advance_step(engine);
        EXPECT_EQ(engine.playback.cursors[8], step < 3 ? &track.notes[1] : &track.notes[0])
            << "step " << step;
        EXPECT_EQ(engine.drum_voices[0].frequency, 8100u) << "step " << step;
    }
    EXPECT_EQ(engine.playback.current_step, 0);
    advance_step(engine);  // after the wrap the first note plays again
    EXPECT_EQ(engine.playback.cursors[8], &track.notes[1]);
}

// On loading, a cursor goes to the first note at or after step 0, and on the wrap to the first at
// or after loop_start. A track without such a note gets a null cursor and stays silent.
TEST(Sequencer, CursorsSkipNotesBeforeTheStartAndBeforeTheLoop)
{
    Engine engine;
    TestSong data;
    data.loop_start = 3;
    data.loop_end = 6;
    data.tracks[0].notes = {{-5, 20, 99}, {-1, 21}, {0, 40, 7}, {3, 22, 9}};
    data.tracks[9].notes = {{-2, 1}, {1, 2}};  // nothing at or after the loop
    data.tracks[12].notes = {{-1, 1}};         // nothing at all from step 0
    load_test_song(engine, data, {0, 10});
    const Track* tracks = engine.song.tracks;
    EXPECT_EQ(engine.playback.cursors[0], &tracks[0].notes[2]);
    EXPECT_EQ(engine.playback.cursors[9], &tracks[9].notes[1]);
    EXPECT_EQ(engine.playback.cursors[12], nullptr);

    advance_step(engine);  // step 0: key 40 for 7 steps
    EXPECT_EQ(engine.playback.last_key[0], 40);
    advance_steps(engine, 5);  // steps 1-5; step 5 wraps to 3
    EXPECT_EQ(engine.playback.current_step, 3);
    EXPECT_EQ(engine.playback.cursors[0], &tracks[0].notes[3]);
    EXPECT_EQ(engine.playback.cursors[9], nullptr);
    // The wrap touches no voice and no held note: the length counts on.
    EXPECT_EQ(engine.playback.last_key[0], 22) << "step 3's note, in the first pass";
    // Key 22 starts at step 3 with length 9 and is counted down in steps 3, 4 and 5, which leaves
    // 6.
    EXPECT_EQ(engine.playback.length_left[0], 6);
    EXPECT_EQ(engine.drum_voices[1].playing, 1);
    EXPECT_EQ(engine.drum_voices[1].frequency, 1700u);
}

// The note's length of 4 reaches past the two-step loop, so its second start finds it still held
// from the pass before.
TEST(Sequencer, TheWrapLeavesHeldNotesSounding)
{
    Engine engine;
    TestSong data;
    data.loop_start = 1;
    data.loop_end = 3;
    data.tracks[5].notes = {{2, 50, 4}};
    load_test_song(engine, data);
    advance_steps(engine, 3);  // steps 0-2; step 2 starts the note, then wraps
    EXPECT_EQ(engine.playback.current_step, 1);
    EXPECT_EQ(engine.playback.last_key[5], 50);
    EXPECT_EQ(engine.playback.length_left[5], 3);
    EXPECT_EQ(melody_voice(engine, 5, 4, 0).looping, 1);
    EXPECT_EQ(engine.playback.cursors[5], &engine.song.tracks[5].notes[0]);
    advance_steps(engine, 3);  // steps 1, 2 (the note again, on the other twin), 1
    EXPECT_EQ(engine.playback.twin[5], 1);
    EXPECT_EQ(melody_voice(engine, 5, 4, 0).looping, 0);
    EXPECT_EQ(melody_voice(engine, 5, 4, 1).looping, 1);
    // The restart at step 2 sets the length to 4 again; that step and the following step 1 count
    // it down to 2.
    EXPECT_EQ(engine.playback.length_left[5], 2);
}

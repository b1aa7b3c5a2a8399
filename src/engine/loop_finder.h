// The exact loop of a song: the stretch a looping player may repeat for
// ever with no seam. One pass of the loop section is L frames; the loop is
// [start, start + P * L) for the fewest passes P, then the earliest start,
// from which the song, played on for ever, repeats itself every P * L
// frames sample for sample. Before that start lies whatever the intro
// leaves sounding (a held note, a drum's tail): those frames differ from the
// ones a loop later, so they can't be looped. A song whose voices come back
// to the same state only every second pass (twin voices taking turns, a
// note held over two passes) loops exactly over two.
#pragma once

#include "base/result.h"
#include "engine/sequencer.h"
#include "instruments/voices.h"

#include <cstdint>

struct Engine;

// How sure the search is of an exact loop.
enum class LoopProof {
    none,     // not exact: no loop of up to the passes asked for repeats in what was searched
    seen,     // exact over every frame searched, the state never seen to repeat
    proven,   // the voices' and the sequencer's state repeats: exact for ever
};

struct FoundLoop {
    int64_t start = 0;          // first frame of the loop
    int64_t length = 0;         // frames in the loop: passes passes of the loop section
    int32_t passes = 1;         // passes of the loop section the loop holds, 1 to the most asked for
    bool exact = false;         // proof is seen or proven
    LoopProof proof = LoopProof::none;
    int64_t differing = 0;      // not exact: samples (one channel's value) that differ
                                // from the song's own in the pass after the jump back
    int32_t largest_step = 0;   // not exact: the largest of those differences, in 16-bit steps
    int32_t wraps_rendered = 0; // wraps of the loop section the search went through
    int64_t searched = 0;       // frames of the song rendered and compared
};

// Passes a loop holds at most; the state's own period is looked for up
// to as many passes.
constexpr int loop_most_passes = 8;

// Wraps whose frames are compared at most when the state never repeats:
// enough for a loop of loop_most_passes to be seen whole twice after an
// intro of as many passes.
constexpr int loop_unproven_most_wraps = 3 * loop_most_passes;

// The frames held for comparison when the state never repeats: at most
// this much (a pass at the least), so fewer passes are compared on a song
// of very long passes.
constexpr int64_t loop_ring_most_bytes = int64_t{64} << 20;

// What decides every frame from a wrap on: the voices and the sequencer.
// Two moments with equal states (of the tracks heard) are followed by equal
// frames for ever.
struct LoopState {
    MelodyVoice melody_voices[melody_voice_count];
    DrumVoice drum_voices[drum_voice_count];
    PlaybackState playback;
    int32_t step_countdown = 0;
};

void take_loop_state(LoopState& state, const Engine& engine);

// Whether what follows a and b is the same through the tracks of heard
// (bit t: track t): only what can still reach a frame is compared.
bool same_loop_state(const LoopState& a, const LoopState& b, uint16_t heard);

// The octaves (bit o) each melody track's notes in the loop section play:
// from the loop section's first start on, a stopped voice of any other
// octave is never heard again.
// A stopped voice's volume and pan are not heard again either where every
// note that keys the track in the loop section sets them afresh.
struct LiveOctaves {
    uint8_t of_track[melody_track_count] = {};
    bool volume_set[melody_track_count] = {};
    bool pan_set[melody_track_count] = {};
};
LiveOctaves loop_live_octaves(const Song& song);

// Whether what follows a is what follows b, both taken at or after the
// loop section's first start, with the two voices of some melody tracks
// trading places (the twins of a track are the same sound, so no frame can
// tell them apart): those tracks' bits go to swapped. All tracks are
// compared. Equal states give true with swapped 0.
bool same_loop_state_but_twins(const LoopState& a, const LoopState& b, const LiveOctaves& live,
                               uint16_t& swapped);

// Trades the places of the two voices of each melody track in swapped.
void swap_twins(Engine& engine, uint16_t swapped);

// Finds the loop of engine's song as heard through its track mask, by
// playing the song from its start in an engine of its own (engine itself is
// left as it is). It first steps the song wrap by wrap, without mixing,
// until the state at a wrap equals the state at one of the
// loop_most_passes wraps before it (or most_frames is reached), then renders
// and compares each frame with the ones one to most_passes passes earlier.
// The loop is the one of fewest passes that repeats for ever (proven) or
// over all it compared (seen); failing both, the one pass whose jump back is
// smallest, not exact. most_frames caps the frames stepped through: a song
// whose passes don't fit gets "The loop can't be checked within ..." and an
// engine without a song "No song is loaded".
Result find_loop(const Engine& engine, int64_t most_frames, FoundLoop& found,
                 int most_passes = loop_most_passes);

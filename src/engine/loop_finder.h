// The exact loop of a song: the stretch a looping player may repeat for
// ever with no seam. One pass of the loop section is L frames; the loop is
// [start, start + L) for the earliest start from which the song, played on
// for ever, repeats itself every L frames sample for sample. Before that
// start lies whatever the intro leaves sounding (a held note, a drum's
// tail): those frames differ from the ones L later, so they can't be looped.
#pragma once

#include "base/result.h"

#include <cstdint>

struct Engine;

struct FoundLoop {
    int64_t start = 0;          // first frame of the loop
    int64_t length = 0;         // frames in the loop: one pass of the loop section
    bool exact = false;         // the song repeats the loop sample for sample: for ever when the
                                // state repeated, else at least over the passes rendered
    int64_t differing = 0;      // not exact: samples (one channel's value) that differ
                                // from the song's own in the pass after the jump back
    int32_t largest_step = 0;   // not exact: the largest of those differences, in 16-bit steps
    int32_t wraps_rendered = 0; // wraps of the loop section the search played through
};

// Passes of the loop section the search plays at most before it gives up
// on an exact loop.
constexpr int loop_search_most_wraps = 8;

// Finds the loop of engine's song as heard through its track mask, by
// playing the song from its start in an engine of its own (engine itself is
// left as it is). The search renders passes until the state of every voice
// and of the sequencer at one wrap equals the state at the wrap before, at
// which point all that follows repeats for ever; where that never comes
// within loop_search_most_wraps, the loop is the pass whose jump back is
// smallest, and not exact. most_frames caps the frames rendered: a song
// whose passes don't fit gets "The loop can't be checked within ..." and
// an engine without a song "No song is loaded".
Result find_loop(const Engine& engine, int64_t most_frames, FoundLoop& found);

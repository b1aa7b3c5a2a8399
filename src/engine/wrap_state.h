// What decides every frame from a wrap of the loop on, and when two wraps
// share it: the proof both the loop search and the copying of loop passes
// rest on.
#pragma once

#include "engine/sequencer.h"
#include "instruments/voices.h"

#include <cstdint>

struct Engine;

// The voices and the sequencer: two wraps with equal states are followed by
// equal frames for ever, as long as nothing but the song moves them.
struct WrapState {
    MelodyVoice melody_voices[melody_voice_count];
    DrumVoice drum_voices[drum_voice_count];
    PlaybackState playback;
    int32_t step_countdown = 0;
};

void take_wrap_state(WrapState& state, const Engine& engine);
void restore_wrap_state(Engine& engine, const WrapState& state);

// Only the tracks in heard count: a track left out of the mix still plays,
// but nothing of it reaches the frames, and each track's voices and
// sequencer fields are its own.
bool same_wrap_state(const WrapState& a, const WrapState& b, uint16_t heard);

// Mixing one voice over a run of frames in which no step is taken.
#pragma once

#include "instruments/voices.h"

#include <cstdint>

// Adds the voice's next frames into sums (interleaved left, right), advancing
// its position and stopping it at its end exactly as frame-by-frame mixing.
void mix_melody_voice(MelodyVoice& voice, int32_t* sums, int frames);
void mix_drum_voice(DrumVoice& voice, int32_t* sums, int frames);

// Moves the voice on by frames frames exactly as mixing them would, adding
// nothing anywhere: for seeking.
void skip_melody_voice(MelodyVoice& voice, int64_t frames);
void skip_drum_voice(DrumVoice& voice, int64_t frames);
// The same for every playing voice of voices[0..count).
void skip_melody_voices(MelodyVoice* voices, int count, int64_t frames);


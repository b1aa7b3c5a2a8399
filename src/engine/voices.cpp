/*
 * Defines the program-wide arrays of melody and drum voices.
 */
#include "engine/voices.h"

MelodyVoice melody_voices[melody_voice_count];
DrumVoice drum_voices[drum_voice_count];

// -f mid: what a song plays, as a Standard MIDI File (type 1) for a
// musician's own sequencer. Only the notes travel: the waveforms, the
// drums' own sounds and the one-shot flags stay behind (docs/midi.md).
//
// The notes are the engine's own events (zembrol_render_events), taken as
// the song plays unmixed from its start: what the file says is what the
// export plays, velocities included (each note's at the gain its voice
// sounds at).
//
// Time: a step is a sixteenth note, 24 ticks of 96 a quarter note, and the
// tempo is that of the step's true length in frames, so the file lasts as
// long as the export. Where one tempo, rounded to a microsecond a quarter,
// would drift a tick or more from the steps over the file (steps of a few
// frames), the tempo is given afresh at each quarter note: each quarter
// ends within half a microsecond of its true time. Keys: key k is MIDI note
// 24 + k (key 0, C of octave 0, is C1 at 32.7 Hz as the waveform's one
// cycle plays it; key 45 is A at 440 Hz). Melody tracks m1-m8 are channels
// 1-8, drum tracks channel 10 with a General MIDI drum per sound.
#pragma once

#include "base/result.h"
#include "zembrol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr int midi_ticks_per_quarter = 96;
constexpr int midi_ticks_per_step = 24;

// The General MIDI drum note of drum track t (8-15): bass drum, snare,
// closed and open hi-hat, tom, hand clap, bass drum, bass drum.
int midi_drum_note(int track);

// Takes the file's bytes in order; false stops the writing (the sink keeps
// its own message).
using MidiSink = std::function<bool(const uint8_t* bytes, size_t count)>;

// Writes the MIDI file of the song loaded in engine, played from its start
// at the engine's loop count with no fade, the tracks of mask alone, to
// sink. The engine's position is used up. Memory stays small whatever the
// song's length: each track's events go to a temporary file once they pass
// a MiB. frames gets the frames the file lasts. A failure says what
// went wrong ("" when the sink refused).
Result write_midi_file(zembrol_engine* engine, const std::string& title, uint16_t mask, const MidiSink& sink,
                       int64_t& frames);

// -f mid: what a song plays, as a Standard MIDI File (type 1) for a
// musician's own sequencer. Only the notes travel: the waveforms, the
// drums' own sounds and the one-shot flags stay behind (docs/midi.md).
//
// Time: a step is a sixteenth note, 24 ticks of 96 a quarter note, and the
// tempo is that of the step's true length in frames, so the file lasts as
// long as the export. Keys: key k is MIDI note 24 + k (key 0, C of octave
// 0, is C1 at 32.7 Hz as the waveform's one cycle plays it; key 45 is A at
// 440 Hz). Melody tracks m1-m8 are channels 1-8, drum tracks channel 10
// with a General MIDI drum per sound.
#pragma once

#include "zembrol.h"

#include <cstdint>
#include <string>
#include <vector>

struct MidiNote {
    int32_t position = 0;     // step
    uint8_t key = ZEMBROL_NO_VALUE;   // melody 0-95, drums: any but no_value hits
    uint8_t length = 0;       // melody: steps held
    uint8_t volume = ZEMBROL_NO_VALUE;
    uint8_t pan = ZEMBROL_NO_VALUE;
};

struct MidiTrackSource {
    uint8_t wave_index = 0;   // melody: 100 and above is silent
    std::vector<MidiNote> notes;  // in play order
};

// The song as the MIDI writer reads it: the header and each track's notes.
struct MidiSource {
    int64_t step_frames = 0;                  // frames a step lasts
    int64_t end_frame = 0;                    // the export's plain end at the loop count
    int32_t loop_start = 0;
    int32_t loop_end = 0;
    std::string title;                        // the first track's name
    MidiTrackSource tracks[ZEMBROL_TRACKS];      // 0-7 melody, 8-15 drums
};

constexpr int midi_ticks_per_quarter = 96;
constexpr int midi_ticks_per_step = 24;

// The General MIDI drum note of drum track t (8-15): bass drum, snare,
// closed and open hi-hat, tom, hand clap, bass drum, bass drum.
int midi_drum_note(int track);

// The song loaded into engine, read through the interface's notes, to be
// played with loop_count repeats of its loop section.
MidiSource midi_source(const zembrol_engine* engine, const std::string& title, int32_t loop_count);

// The file's bytes for the song as the export at the source's loop count
// plays it.
std::vector<uint8_t> midi_file_bytes(const MidiSource& source);

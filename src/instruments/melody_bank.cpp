/*
 * Turns each melody track's waveform into a set of voices, one pair for each octave, the higher
 * octaves using shorter periods picked from the same 256 samples. The waveforms have to be in
 * place before build_melody_voices runs. That call resets every voice, so set_melody_frequency
 * must come after it or its rates are lost.
 */
#include "instruments/melody_bank.h"

#include "instruments/instrument_data.h"

#include <cstdlib>
#include <cstring>

const OctaveSpec octave_table[8] = {
    {256, 1, 4}, {256, 2, 8}, {128, 4, 12}, {128, 8, 16},
    {64, 16, 20}, {32, 32, 24}, {16, 64, 28}, {8, 128, 32},
};

// One octave in equal temperament, from C at index 0 to B at index 11, with A at 440 Hz at index
// 9; neighbours differ by a factor of about 1.0595.
const double note_frequencies[12] = {
    261.6255653006,  277.18263097687, 293.66476791741, 311.12698372208,
    329.62755691287, 349.228231433,   369.99442271163, 391.99543598175,
    415.30469757995, 440.0,           466.16376151809, 493.88330125612,
};

void set_waveforms(InstrumentData& data, const uint8_t* bytes, size_t size)
{
    // A short file leaves zeros behind what it held, never stale bytes.
    std::memset(data.waveforms, 0, sizeof data.waveforms);
    // An empty file's bytes may be no pointer at all, which memcpy must
    // never be given, even for no bytes.
    if (size > 0)
        std::memcpy(data.waveforms, bytes, size < sizeof data.waveforms ? size : sizeof data.waveforms);
}

// On failure the buffers made so far stay in the voices, and the caller has to release them.
static bool build_track_voices(MelodyVoice voices[melody_voice_count], int track,
                               const int8_t* source, bool one_shot)
{
    for (int octave = 0; octave < octave_count; ++octave) {
        const OctaveSpec& row = octave_table[octave];
        // A looping voice repeats a single stored period, while a one-shot voice has all its
        // periods written out one after another.
        const uint32_t size = one_shot ? row.period_samples * row.one_shot_periods
                                       : row.period_samples;
        // A period of 64 samples gives step 4, so every fourth waveform sample is taken. The
        // division must leave no remainder, or the period would not close where the waveform does.
        const int step = waveform_length / row.period_samples;
        for (int twin = 0; twin < 2; ++twin) {
            MelodyVoice& voice = voices[melody_voice_index(track, octave, twin)];
            voice.buffer = static_cast<int8_t*>(std::malloc(size));
            if (voice.buffer == nullptr)
                return false;
            voice.size = size;
            int index = 0;
            for (uint32_t i = 0; i < size; ++i) {
                voice.buffer[i] = source[index];
                index += step;
                // After 64 samples at step 4 the index reaches 256 and returns to 0, where the
                // next period of a one-shot begins.
                if (index >= waveform_length)
                    index -= waveform_length;
            }
            build_lane_samples(voice);
            voice.volume = 1.0;
            voice.left = 1.0;
            voice.right = 1.0;
        }
    }
    return true;
}

void release_melody_voices(MelodyVoice voices[melody_voice_count])
{
    // Cleared even for a track that gets no buffers, so that a silent
    // track never keeps the buffers of an earlier song.
    for (int v = 0; v < melody_voice_count; ++v) {
        // Voices without buffers pass through here too, since freeing null does nothing.
        std::free(voices[v].buffer);
        std::free(voices[v].samples);
        voices[v] = MelodyVoice{};
    }
}

Result build_melody_voices(MelodyVoice voices[melody_voice_count], const Song& song,
                           const int8_t* waveforms)
{
    release_melody_voices(voices);
    for (int track = 0; track < melody_track_count; ++track) {
        const Track& source_track = song.tracks[track];
        // Also keeps the read below inside the bank: index 99, the last allowed, starts at sample
        // 25344 of 25600.
        if (source_track.wave_index >= waveform_count)
            continue;  // no buffers: the track stays silent
        if (!build_track_voices(voices, track,
                                &waveforms[source_track.wave_index * waveform_length],
                                source_track.one_shot != 0)) {
            // Drops the tracks already built as well, so a failed build leaves no voice with a
            // buffer.
            release_melody_voices(voices);
            return failure("Couldn't allocate memory for the melody voices", FailureKind::memory);
        }
    }
    return success();
}

// Sets the rate in every octave and both twins of the track, so whichever voice is started next
// already has it; positions and buffers stay as they are.
void set_melody_frequency(MelodyVoice voices[melody_voice_count], uint8_t note, int track,
                          int32_t fine_tune)
{
    for (int octave = 0; octave < octave_count; ++octave) {
        const uint32_t frequency = melody_frequency(octave, note, fine_tune);
        voices[melody_voice_index(track, octave, 0)].frequency = frequency;
        voices[melody_voice_index(track, octave, 1)].frequency = frequency;
    }
}

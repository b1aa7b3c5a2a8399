#include "instruments/melody_bank.h"

#include "app/core/fatal.h"
#include "engine/voices.h"
#include "song/song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const OctaveSpec octave_table[8] = {
    {256, 1, 4}, {256, 2, 8}, {128, 4, 12}, {128, 8, 16},
    {64, 16, 20}, {32, 32, 24}, {16, 64, 28}, {8, 128, 32},
};

const double note_frequencies[12] = {
    261.6255653006,  277.18263097687, 293.66476791741, 311.12698372208,
    329.62755691287, 349.228231433,   369.99442271163, 391.99543598175,
    415.30469757995, 440.0,           466.16376151809, 493.88330125612,
};

int8_t waveforms[waveform_count * waveform_length];

void load_waveforms()
{
    FILE* file = std::fopen("data/Wave100.dat", "rb");
    if (file == nullptr)
        fatal_error("Couldn't open data/Wave100.dat");
    // A short file leaves zeros behind what it held, never stale bytes.
    std::memset(waveforms, 0, sizeof waveforms);
    (void)std::fread(waveforms, 1, sizeof waveforms, file);
    std::fclose(file);
}

static void build_track_voices(int track, const int8_t* source, bool one_shot)
{
    for (int octave = 0; octave < octave_count; ++octave) {
        const OctaveSpec& row = octave_table[octave];
        const uint32_t size = one_shot ? row.period_samples * row.one_shot_periods
                                       : row.period_samples;
        const int step = waveform_length / row.period_samples;
        for (int twin = 0; twin < 2; ++twin) {
            MelodyVoice& voice = melody_voices[melody_voice_index(track, octave, twin)];
            voice.buffer = static_cast<int8_t*>(std::malloc(size));
            if (voice.buffer == nullptr)
                fatal_error("Couldn't allocate memory for the melody voices");
            voice.size = size;
            int index = 0;
            for (uint32_t i = 0; i < size; ++i) {
                voice.buffer[i] = source[index];
                index += step;
                if (index >= waveform_length)
                    index -= waveform_length;
            }
            build_lane_samples(voice);
            voice.volume = 1.0;
            voice.left = 1.0;
            voice.right = 1.0;
        }
    }
}

void build_melody_voices()
{
    for (int track = 0; track < melody_track_count; ++track) {
        const Track& source_track = song.tracks[track];
        // Cleared even for a track that gets no buffers, so that a silent
        // track never keeps the buffers of an earlier song.
        for (int v = 0; v < 2 * octave_count; ++v) {
            MelodyVoice& voice = melody_voices[track * 2 * octave_count + v];
            std::free(voice.buffer);
            std::free(voice.samples);
            voice = MelodyVoice{};
        }
        if (source_track.wave_index >= waveform_count)
            continue;  // no buffers: the track stays silent
        build_track_voices(track, &waveforms[source_track.wave_index * waveform_length],
                           source_track.one_shot != 0);
    }
}

void set_melody_frequency(uint8_t note, int track, int32_t fine_tune)
{
    for (int octave = 0; octave < octave_count; ++octave) {
        const uint32_t frequency = melody_frequency(octave, note, fine_tune);
        melody_voices[melody_voice_index(track, octave, 0)].frequency = frequency;
        melody_voices[melody_voice_index(track, octave, 1)].frequency = frequency;
    }
}

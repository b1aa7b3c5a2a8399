// The two voice banks every sound of the system comes from.
#pragma once

#include <cstdint>

struct MelodyVoice {
    int8_t* buffer = nullptr;  // owned (malloc): the track's waveform for one octave
    uint32_t frequency = 0;    // buffer samples per second of output
    uint32_t size = 0;         // samples in buffer
    uint8_t playing = 0;       // only playing voices are mixed
    uint8_t looping = 0;       // wrap at the end of the buffer; clear: stop there
    double position = 0.0;     // read position in samples
    double volume = 0.0;       // gain on the samples
    double left = 0.0;         // left channel gain, 0.0-1.0
    double right = 0.0;        // right channel gain, 0.0-1.0
    double* samples = nullptr;  // owned (malloc): lane tables, looping then not, size + 1 each, then their bytes
};

struct DrumVoice {
    uint8_t* buffer = nullptr; // owned (malloc): unsigned samples, 128 = silence
    uint32_t size = 0;         // samples in buffer
    uint32_t frequency = 0;    // buffer samples per second of output
    uint8_t playing = 0;       // the voice sounds; it always stops at its end
    double position = 0.0;     // read position in samples
    double volume = 0.0;       // gain on the samples
    double left = 0.0;         // left channel gain, 0.0-1.0
    double right = 0.0;        // right channel gain, 0.0-1.0
    double* samples = nullptr;  // owned (malloc): size + 1 sample values, the last 0, then their bytes
};

constexpr int octave_count = 8;
constexpr int melody_voice_count = 128;  // 8 tracks x 8 octaves x 2 twins
constexpr int drum_voice_count = 8;

// The 16 voices of a track lie together, octave by octave, twin 0 first.
inline int melody_voice_index(int track, int octave, int twin)
{
    return (track * octave_count + octave) * 2 + twin;
}

// Both encodings land on the same scale, -16384 to 16256, silence 0.
inline int32_t melody_sample_value(int8_t byte) { return byte * 128; }
inline int32_t drum_sample_value(uint8_t byte) { return (byte - 128) * 128; }

// The sample tables the vector mixer reads: each sample's value as a double
// (exact: the values are small integers), then the value that follows the
// last sample, so that a lane reads the two samples it interpolates between
// at one index. A melody voice has two, one after the other: the looping
// one, where the first sample follows the last, and the one that stops,
// where silence follows it, as after a drum's last sample. Replaces the
// voice's old tables; call again whenever the buffer's bytes change. A
// voice left without tables (no buffer, or no memory for them) is mixed by
// the plain loop.
void build_lane_samples(MelodyVoice& voice);
void build_lane_samples(DrumVoice& voice);

// The lane table of a melody voice that loops, or that stops at its end.
inline const double* melody_lane_table(const MelodyVoice& voice, bool looping)
{
    return voice.samples + (looping ? 0 : voice.size + 1);
}

// After the tables of doubles, the same samples as signed bytes (the value
// is the byte times 128, for both kinds of voice), each table followed by
// lane_bytes_after bytes of what comes after the last sample: the buffer
// again for a looping voice, silence for one that stops. The kernel that
// fetches 16 frames' samples at once by byte permutes reads a window of
// 128 bytes from the first frame's sample on.
constexpr uint32_t lane_bytes_after = 128;

inline int8_t* melody_lane_bytes(const MelodyVoice& voice, bool looping)
{
    int8_t* bytes = reinterpret_cast<int8_t*>(voice.samples + 2 * (voice.size + 1));
    return bytes + (looping ? 0 : voice.size + lane_bytes_after);
}

inline int8_t* drum_lane_bytes(const DrumVoice& voice)
{
    return reinterpret_cast<int8_t*>(voice.samples + voice.size + 1);
}

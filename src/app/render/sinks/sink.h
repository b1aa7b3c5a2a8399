// A sink: what one kind of output does with the frames an export hands it.
// Each format is a table of these calls in a file of its own under sinks/,
// the way a driver is; sink_for picks the table from the format, and the
// output layer (output_file.cpp) puts the file transaction, the loudness
// meter and the held frames of --replaygain around it. A new format is a
// new file here and one line in sink_factory.cpp.
//
// A sink writes to file.descriptor: its own new file (which it may go back
// in, at the seal) or, when file.direct, a descriptor written where it
// stands, which only takes bytes in order. What it keeps between calls
// lives in file.state, made by its open.
#pragma once

#include "app/render/audio_format.h"
#include "app/render/output_file.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One write's frames, interleaved stereo: the mix as signed 16-bit
// little-endian bytes, or a stem as floats at the mix's scale (1.0 = 32768).
struct SinkFrames {
    const uint8_t* mix = nullptr;
    const float* stem = nullptr;
    int count = 0;
};

struct Sink {
    // What the format can hold, for the options' checks and warnings.
    bool lossy = false;       // decodes to other frames than the export's; takes --quality
    bool keeps_loop = false;  // can say where its loop is
    bool (*keeps_tag)(const std::string& name) = nullptr;  // nullptr: every name has a place
    const char* failure_words = "Couldn't write to ";      // before the name, when a write or the seal fails

    // Starts the output on file.descriptor; a streaming format's header
    // goes out at once. "Couldn't open PATH" when the format's library
    // refuses, "Couldn't write to PATH" when the descriptor does.
    Result (*open)(OutputFile& file) = nullptr;
    // Appends frames; false when they can't be written.
    bool (*write)(OutputFile& file, const SinkFrames& frames) = nullptr;
    // Completes the output after its last frame: what follows the frames,
    // and what goes back over the start where the file allows.
    bool (*seal)(OutputFile& file) = nullptr;

    // Optional.
    // Bytes that are no frames (a MIDI file, a playlist, the sidecar).
    bool (*write_bytes)(OutputFile& file, const uint8_t* bytes, size_t count) = nullptr;
    // Drops an output that will not be completed (the sound card's queue).
    void (*discard)(OutputFile& file) = nullptr;
    // The largest sample the held frames decode to once encoded (1.0 full
    // scale), for a lossy format's peak tags; false when it can't be had.
    bool (*decoded_peak)(OutputFile& file, double& peak) = nullptr;
};

// The sink of a format; every AudioFormat has one.
const Sink& sink_for(AudioFormat format);

// The sound card, or any device plugged in as an OutputDevice; and plain
// bytes (MIDI, playlists, the loop's description).
extern const Sink device_sink;
extern const Sink byte_sink;

// The messages of an output, naming the path as the user gave it.
Result cannot_open(const OutputFile& file);
Result cannot_write(const OutputFile& file);

// Sends bytes on to file.descriptor, in order, and empties them.
bool send_bytes(OutputFile& file, std::vector<uint8_t>& bytes);

// The mix's frames as numbers, in file.samples.
const std::vector<int16_t>& mix_samples(OutputFile& file, const SinkFrames& frames);

// What an Ogg stream's serial number is made from: the name given, else the
// path.
const std::string& stream_name_of(const OutputFile& file);

// The comments a format that keeps them as "NAME=value" gets: the tags,
// and the loop's LOOPSTART and LOOPLENGTH where there is one.
std::vector<std::string> comments_with_loop(const OutputSettings& settings);

// Hands the held frames of a --replaygain export to take, from the first,
// in the render loop's chunks (libvorbis blocks by what it is given, so the
// frames encode as those of the same export without the gain would); false
// when a read fails or take does.
bool read_held_frames(OutputFile& file, const std::function<bool(const SinkFrames& frames)>& take);

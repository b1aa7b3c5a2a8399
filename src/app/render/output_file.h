// The output interface of zembrol-render: every place an export goes (the
// mix, each stem, the parts of --split-loop, standard output, the sound
// card, the sidecar, a MIDI file, the playlist) is an OutputFile, driven by
// one render loop through a few calls: open, write frames (or bytes), seal
// and commit (or discard).
//
// Each format is a sink of its own (sinks/sink.h, picked by the format in
// sinks/sink_factory.cpp); this layer puts around it what every output has:
// the file transaction, the loudness meter of --replaygain and the frames
// held until the gain is known.
//
// A file is made under a temporary name beside its path and moved into
// place only when the whole export is complete; the files of one export
// move as a group (commit_output_files): all appear, or none changes. An
// output that is not a regular file (standard output, a pipe, a device, a
// socket, /dev/stdout or /dev/fd/N) is written through its open descriptor
// as it is -- appended to where it stands, never truncated, never renamed
// over. Errors come back as messages naming the path as the user gave it.
//
// Formats: raw, WAV and AIFF through libsndfile; MP3 (LAME), Ogg Vorbis
// (libvorbis) and FLAC (libFLAC, its comments in the header from the
// start) encoded as the frames come, so they stream. A WAV or AIFF mix or
// stem of known length streams to a descriptor too, its header first (see
// sinks/sound_file.h). A FLAC file of our own gets its header completed at
// the end (the audio's MD5, the frame sizes); a FLAC stream to a
// descriptor can't go back and goes without them.
#pragma once

#include "app/core/file_transaction.h"
#include "app/render/audio_format.h"
#include "app/render/export_length.h"
#include "app/render/loudness.h"
#include "base/result.h"
#include "zembrol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OutputSettings {
    AudioFormat format = AudioFormat::raw;
    SampleKind kind = SampleKind::mix16;
    double quality = -1.0;              // lossy formats: 0 (smallest) to 10 (best); below 0: the default
    SeamlessLoop loop;                  // length > 0: the file says where its loop is (wav, flac, ogg)
    std::vector<std::string> comments;  // "NAME=value" tags, in each format's own place for them
    bool replay_gain = false;           // the mix's ReplayGain 2.0 track gain and peak (flac, ogg, mp3),
                                        // measured as the frames pass, as comments
    std::string stream_name;            // what the Ogg serial number is made from; empty: the path
    int rate = ZEMBROL_SAMPLE_RATE;     // frames per second (--sample-rate)
    uint64_t frames = 0;                // the frames the export will hold, when known (0: not): a WAV
                                        // or AIFF file then streams to a descriptor, its header first,
                                        // and a FLAC stream's header says its length
};

// Whether a file of this format can say where its loop is: WAV in its
// sampler chunk, FLAC and Ogg Vorbis in LOOPSTART and LOOPLENGTH comments.
// (libsndfile writes no loop into AIFF; raw has nowhere to put one; MP3
// pads its start, so no frame number would hold.)
bool format_keeps_loop(AudioFormat format);

// A device the frames are played on (--play), plugged in by the program
// that has one: the output interface knows it by these calls alone.
struct OutputDevice {
    void* context = nullptr;
    bool (*play)(void* context, const uint8_t* s16le, int frames) = nullptr;  // queues; false: failed
    bool (*finish)(void* context) = nullptr;  // plays out what is queued; false: failed
    void (*stop)(void* context) = nullptr;    // drops what is queued
};

struct Sink;

struct OutputFile {
    std::string shown_path;       // the path as the user gave it, for messages
    TransactionFile target;       // where the file goes, and the new file's temporary place
    OutputSettings settings;
    const Sink* sink = nullptr;   // what the output is: its format's sink, the device's, or bytes
    std::shared_ptr<void> state;  // the sink's own, made by its open
    bool direct = false;          // a descriptor written in place (standard output, a pipe, a device)
    bool sealed = false;          // complete in its temporary file, waiting for the commit
    int descriptor = -1;          // the temporary file, or the direct output
    LoudnessMeter meter;          // with replay_gain: every frame written
    bool held = false;            // with replay_gain: the frames wait in scratch, and the sink is
                                  // opened at the seal, behind a header that holds the gain
    int scratch = -1;             // the held frames, in a nameless file
    bool peak_measured = false;   // held: meter.decoded_peak is known
    std::vector<int16_t> samples; // the mix's frames as numbers, for the sinks
    uint64_t frames = 0;          // frames written so far
    uint64_t clipped = 0;         // 16-bit stem samples that were beyond full scale
};

// Checks that path can take an export and opens it: "Couldn't open PATH"
// for a folder, a missing or unwritable folder, a read-only file; "Refusing
// to follow the link PATH" for a link the kernel's protected_symlinks rule
// would not follow (another user's, in a sticky world-writable folder).
Result open_output_file(OutputFile& file, const std::string& path, const OutputSettings& settings);

// Opens path for bytes that are no audio (a MIDI file, a playlist), with
// every rule and message of an export's file: written under a temporary
// name and moved into place by the commit, or written where it stands when
// path names a descriptor.
Result open_byte_output(OutputFile& file, const std::string& path);

// Appends count bytes to a file opened by open_byte_output.
Result write_output_bytes(OutputFile& file, const uint8_t* bytes, size_t count);

// Opens a device as an output, named name in messages ("Couldn't play on
// NAME" when it fails).
Result open_output_device(OutputFile& file, const std::string& name, const OutputDevice& device);

// Appends frames frames of interleaved stereo: the mix as signed 16-bit
// little-endian bytes, a stem as floats at the mix's scale (1.0 = 32768).
Result write_mix_frames(OutputFile& file, const uint8_t* s16le, int frames);
Result write_stem_frames(OutputFile& file, const float* samples, int frames);

// Completes the file in its temporary place (on the disk, not yet moved);
// a direct output is complete and written after it. On failure the file is
// abandoned.
Result seal_output_file(OutputFile& file);

// Moves sealed files into place together: when one can't be moved, those
// already moved get their earlier contents back (or go, where there were
// none), and every temporary file is removed.
Result commit_output_files(const std::vector<OutputFile*>& files);

// seal_output_file and commit_output_files for one file.
Result finish_output_file(OutputFile& file);

// Drops an export that will not be finished: its temporary file goes away.
void discard_output_file(OutputFile& file);

// The names among tags ("NAME=value") that files of format have no place
// for, each once, in the order given: AIFF keeps only TITLE, ARTIST,
// COPYRIGHT and COMMENT, WAV those and ALBUM, TRACKNUMBER, DATE and GENRE,
// raw none; FLAC, Ogg and MP3 keep every name.
std::vector<std::string> tags_without_place(AudioFormat format, const std::vector<std::string>& tags);

// A held Ogg or MP3 file (--replaygain): encodes its frames once aside and
// takes the peak of what they decode to into its meter, so that the peak
// tags are those of what a player meets. Done by the seal if not before;
// the album's tags need it first. False when that fails.
bool measure_decoded_peak(OutputFile& file);

// One audio file being written by zembrol-render. It is made under a
// temporary name beside its path and moved into place only when complete, so
// a failed or interrupted export never replaces a good file with a part of
// one; a device, pipe or socket is written in place instead, and a symbolic
// link keeps leading to the new file. Errors come back as messages naming
// the path as the user gave it.
#pragma once

#include "app/render/audio_format.h"
#include "app/render/export_length.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct OutputResult {
    bool ok = true;
    std::string message;  // what went wrong, for the user, when not ok
};

struct OutputSettings {
    AudioFormat format = AudioFormat::raw;
    SampleKind kind = SampleKind::mix16;
    double quality = -1.0;  // lossy formats: 0 (smallest) to 10 (best); below 0: libsndfile's own
    SeamlessLoop loop;      // length > 0: the file says where its loop is (wav, flac, ogg)
};

// Whether a file of this format can say where its loop is: WAV in its
// sampler chunk, FLAC and Ogg Vorbis in LOOPSTART and LOOPLENGTH comments.
// (libsndfile writes no loop into AIFF; raw has nowhere to put one; MP3
// pads its start, so no frame number would hold.)
bool format_keeps_loop(AudioFormat format);

struct OutputFile {
    std::string shown_path;       // the path as the user gave it, for messages
    std::string final_path;       // where the finished file goes: a link's target, not the link
    std::string temporary_path;   // the file being written; empty when direct or once moved
    OutputSettings settings;
    bool direct = false;          // a device, pipe or socket, written in place
    int descriptor = -1;          // the temporary file, or the device
    int scratch = -1;             // direct and not raw, or loop comments to add: an unlinked
                                  // file the whole export is made in (headers need going
                                  // back), copied out at the end
    FILE* raw = nullptr;          // the raw mix's stream over descriptor
    SNDFILE* sound = nullptr;     // every other file, over descriptor or scratch
    uint64_t frames = 0;          // frames written so far
    uint64_t clipped = 0;         // 16-bit stem samples that were beyond full scale
};

// Checks that path can take an export and opens it: "Couldn't open PATH"
// for a folder, a missing or unwritable folder, a read-only file.
OutputResult open_output_file(OutputFile& file, const std::string& path, const OutputSettings& settings);

// Appends frames frames of interleaved stereo: the mix as signed 16-bit
// little-endian bytes, a stem as floats at the mix's scale (1.0 = 32768).
OutputResult write_mix_frames(OutputFile& file, const uint8_t* s16le, int frames);
OutputResult write_stem_frames(OutputFile& file, const float* samples, int frames);

// Completes the file and moves it into place. On failure the temporary file
// is removed and the existing output is left as it was.
OutputResult finish_output_file(OutputFile& file);

// Drops an export that will not be finished: its temporary file goes away.
void discard_output_file(OutputFile& file);

// Removes every temporary file not yet moved into place. Safe to call from
// any thread while others write; the process is expected to end after it.
void remove_unfinished_outputs();

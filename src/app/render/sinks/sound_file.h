// The one writer of the formats libsndfile makes (raw, WAV, AIFF), shared by
// their sinks, which differ only in what they tell it.
//
// libsndfile writes through an I/O of ours, in one of three ways:
// - onto the new file, going back over its header at the end as it likes;
// - onto a stream (standard output, a pipe) that can't go back: the header
//   is made first, by libsndfile itself over silence of the export's length
//   in memory, and sent before the first frame; libsndfile's own writes of
//   it are then kept aside and must come out the same, or the stream is not
//   the file it claims to be (it got another number of frames). Raw has no
//   header, so any length streams;
// - a WAV or AIFF of unknown length onto a stream: into a nameless scratch
//   file, copied out at the seal.
// So a stream and a file of the same export hold the same bytes.
#pragma once

#include "app/render/sinks/sink.h"

#include <string>

// A place in WAV's LIST/INFO chunk or among AIFF's text chunks.
struct SoundString {
    const char* name;  // the tag's name
    int string_type;   // libsndfile's SF_STR_*
};

struct SoundFileFormat {
    int mix_format;   // libsndfile's format word (major format | encoding) for the 16-bit mix
    int stem_format;  // and for a stem, which keeps a track's sum where the format can
    bool loop_chunk;  // the loop as the sampler chunk's one forward loop
    bool mix_as_given;  // the mix's samples are stored as the export gives them (16-bit little-endian)
    const SoundString* strings = nullptr;
    size_t string_count = 0;
};

Result open_sound_file(OutputFile& file, const SoundFileFormat& format);
bool write_sound_file(OutputFile& file, const SinkFrames& frames);
bool seal_sound_file(OutputFile& file);

// Whether the format has a place for the tag name.
bool sound_file_keeps_tag(const SoundFileFormat& format, const std::string& name);

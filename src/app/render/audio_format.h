// The file formats zembrol-render writes: their names and file extensions.
// What each format holds and how it is written is its sink's
// (sinks/sink_factory.cpp lists them).
#pragma once

#include <string>

// mid is no audio: the song's notes as a Standard MIDI File.
enum class AudioFormat { raw, wav, aiff, flac, ogg, mp3, mid };

// The --format name, which is also the extension {ext} stands for.
const char* format_name(AudioFormat format);

// The format a --format word names ("raw", "wav", "aiff", "aif", "flac",
// "ogg", "mp3", "mid", "midi", in any case); false for anything else.
bool format_from_name(const std::string& name, AudioFormat& format);

// The format an output name's extension chooses (.wav, .aiff/.aif, .flac,
// .ogg/.oga, .mp3, .mid/.midi, in any case); raw for any other name.
AudioFormat format_from_path(const std::string& path);

// Lossy formats take --quality and decode to frames that differ from the
// raw export; the others give the raw export's frames back exactly.
bool format_is_lossy(AudioFormat format);

// What a file's samples are: the mix is 16-bit, a stem holds a track's sum
// before the final clip, which may lie beyond 16 bits.
enum class SampleKind { mix16, stem };

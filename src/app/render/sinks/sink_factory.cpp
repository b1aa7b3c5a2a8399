// The formats zembrol-render writes: each format's names and its sink. A
// new format is its sink's file and one line here (and its AudioFormat).
#include "app/render/sinks/sink.h"

#include <cctype>

extern const Sink raw_sink, wav_sink, aiff_sink, flac_sink, vorbis_sink, mp3_sink, midi_sink;

namespace {

struct FormatEntry {
    AudioFormat format;
    const char* words[3];  // its own name first (--format and {ext}), then other spellings
    const Sink* sink;
};

const FormatEntry formats[] = {
    {AudioFormat::raw, {"raw"}, &raw_sink},
    {AudioFormat::wav, {"wav"}, &wav_sink},
    {AudioFormat::aiff, {"aiff", "aif"}, &aiff_sink},
    {AudioFormat::flac, {"flac"}, &flac_sink},
    {AudioFormat::ogg, {"ogg", "oga"}, &vorbis_sink},
    {AudioFormat::mp3, {"mp3"}, &mp3_sink},
    {AudioFormat::mid, {"mid", "midi"}, &midi_sink},
};

const FormatEntry& entry_of(AudioFormat format)
{
    for (const FormatEntry& entry : formats)
        if (entry.format == format)
            return entry;
    return formats[0];
}

std::string lower(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

const Sink& sink_for(AudioFormat format)
{
    return *entry_of(format).sink;
}

const char* format_name(AudioFormat format)
{
    return entry_of(format).words[0];
}

bool format_from_name(const std::string& name, AudioFormat& format)
{
    const std::string word = lower(name);
    for (const FormatEntry& entry : formats)
        for (const char* known : entry.words)
            if (known != nullptr && word == known) {
                format = entry.format;
                return true;
            }
    return false;
}

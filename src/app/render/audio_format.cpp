#include "app/render/audio_format.h"

#include <sndfile.h>

#include <cctype>

namespace {

struct FormatName {
    const char* word;
    AudioFormat format;
};

// The first word of each format is its own name; the others are accepted
// spellings, as names and as extensions.
const FormatName format_names[] = {
    {"raw", AudioFormat::raw},   {"wav", AudioFormat::wav},   {"aiff", AudioFormat::aiff},
    {"aif", AudioFormat::aiff},  {"flac", AudioFormat::flac}, {"ogg", AudioFormat::ogg},
    {"oga", AudioFormat::ogg},   {"mp3", AudioFormat::mp3},   {"mid", AudioFormat::mid},
    {"midi", AudioFormat::mid},
};

std::string lower(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

const char* format_name(AudioFormat format)
{
    for (const FormatName& name : format_names)
        if (name.format == format)
            return name.word;
    return "raw";
}

bool format_from_name(const std::string& name, AudioFormat& format)
{
    const std::string word = lower(name);
    for (const FormatName& known : format_names)
        if (word == known.word) {
            format = known.format;
            return true;
        }
    return false;
}

AudioFormat format_from_path(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    AudioFormat format = AudioFormat::raw;
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return format;
    format_from_name(path.substr(dot + 1), format);
    return format;
}

bool format_is_lossy(AudioFormat format)
{
    return format == AudioFormat::ogg || format == AudioFormat::mp3;
}

int sndfile_format(AudioFormat format, SampleKind kind)
{
    // Stems keep a track's sum exactly where the format can: 32-bit float
    // holds every sum a track can reach at the mix's own level.
    const bool wide = kind == SampleKind::stem;
    switch (format) {
    case AudioFormat::raw:
        return wide ? SF_FORMAT_RAW | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE : 0;
    case AudioFormat::wav:
        // 32-bit float wants the extensible header (WAVE_FORMAT_EXTENSIBLE
        // naming IEEE float), which readers such as sox look for.
        return wide ? SF_FORMAT_WAVEX | SF_FORMAT_FLOAT : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case AudioFormat::aiff:
        return SF_FORMAT_AIFF | (wide ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    case AudioFormat::flac:
    case AudioFormat::ogg:
    case AudioFormat::mp3:
        return 0;  // encoded by their own libraries (stream_encoders.h)
    case AudioFormat::mid:
        break;  // written by the MIDI writer, not libsndfile
    }
    return 0;
}

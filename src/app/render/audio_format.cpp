/*
 * Picks a format from a path's extension and asks its sink whether it is lossy.
 */
#include "app/render/audio_format.h"

#include "app/render/sinks/sink.h"

AudioFormat format_from_path(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    AudioFormat format = AudioFormat::raw;
    // In "out.d/song" the last dot belongs to the folder, giving raw.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return format;
    format_from_name(path.substr(dot + 1), format);
    return format;
}

bool format_is_lossy(AudioFormat format)
{
    return sink_for(format).lossy;
}

// AIFF: 16-bit PCM for the mix, 32-bit float for a stem, big-endian. Its
// text chunks hold the title, artist, copyright and comment; libsndfile
// writes no loop into AIFF.
#include "app/render/sinks/sound_file.h"

#include <sndfile.h>

namespace {

const SoundString aiff_strings[] = {
    {"TITLE", SF_STR_TITLE},
    {"ARTIST", SF_STR_ARTIST},
    {"COPYRIGHT", SF_STR_COPYRIGHT},
    {"COMMENT", SF_STR_COMMENT},
};

const SoundFileFormat aiff = {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, false, false,
                              aiff_strings, sizeof aiff_strings / sizeof aiff_strings[0]};

Result open_aiff(OutputFile& file)
{
    return open_sound_file(file, aiff);
}

bool keeps_tag(const std::string& name)
{
    return sound_file_keeps_tag(aiff, name);
}

}  // namespace

extern const Sink aiff_sink = {
    .lossy = false,
    .keeps_loop = false,
    .keeps_tag = keeps_tag,
    .open = open_aiff,
    .write = write_sound_file,
    .seal = seal_sound_file,
};

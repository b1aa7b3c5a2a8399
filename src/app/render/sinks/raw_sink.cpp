// raw: the frames alone, no header and nowhere for a tag or a loop. The mix
// as signed 16-bit little-endian, a stem as 32-bit floats, through the same
// libsndfile writer as WAV and AIFF.
#include "app/render/sinks/sound_file.h"

#include <sndfile.h>

namespace {

const SoundFileFormat raw = {SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE,
                             SF_FORMAT_RAW | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE, false, true};

Result open_raw(OutputFile& file)
{
    return open_sound_file(file, raw);
}

bool keeps_no_tag(const std::string&)
{
    return false;
}

}  // namespace

extern const Sink raw_sink = {
    .lossy = false,
    .keeps_loop = false,
    .keeps_tag = keeps_no_tag,
    .open = open_raw,
    .write = write_sound_file,
    .seal = seal_sound_file,
};

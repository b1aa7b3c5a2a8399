// WAV: 16-bit PCM for the mix; a stem as 32-bit float, in the extensible
// header (WAVE_FORMAT_EXTENSIBLE naming IEEE float) that readers such as sox
// look for. The loop in the sampler chunk, tags in the LIST/INFO chunk.
#include "app/render/sinks/sound_file.h"

#include <sndfile.h>

namespace {

const SoundString wav_strings[] = {
    {"TITLE", SF_STR_TITLE}, {"ARTIST", SF_STR_ARTIST},         {"COPYRIGHT", SF_STR_COPYRIGHT},
    {"COMMENT", SF_STR_COMMENT}, {"ALBUM", SF_STR_ALBUM},       {"TRACKNUMBER", SF_STR_TRACKNUMBER},
    {"DATE", SF_STR_DATE},   {"GENRE", SF_STR_GENRE},
};

const SoundFileFormat wav = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, true, true, wav_strings,
                             sizeof wav_strings / sizeof wav_strings[0]};

Result open_wav(OutputFile& file)
{
    return open_sound_file(file, wav);
}

bool keeps_tag(const std::string& name)
{
    return sound_file_keeps_tag(wav, name);
}

}  // namespace

extern const Sink wav_sink = {
    .lossy = false,
    .keeps_loop = true,
    .keeps_tag = keeps_tag,
    .open = open_wav,
    .write = write_sound_file,
    .seal = seal_sound_file,
};

// The Audacious input plugin "zembrol": songs told by their magic
// ("Org-01", "Org-02"; the extension is a hint), their title, exact length
// and tempo as tags, and playback of the engine's frames with exact
// seeking. Everything it plays comes from include/zembrol.h, so its bytes
// are the command's.
//
// Audacious asks for a subclass of its InputPlugin; the class only forwards
// to the free functions below.

// dladdr, to find the plugin's own file.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libaudcore/audstrings.h>
#include <libaudcore/i18n.h>
#include <libaudcore/plugin.h>
#include <libaudcore/preferences.h>
#include <libaudcore/runtime.h>

#include <zembrol.h>

namespace {

constexpr const char* config_section = "zembrol";
// Frames one write holds: about 93 ms, small enough for a quick seek.
constexpr int chunk_frames = 4096;
constexpr int frame_bytes = ZEMBROL_CHANNELS * ZEMBROL_BITS / 8;
// A song file is a few kilobytes; this bounds what a hostile file can make
// the plugin hold before the engine sees it.
constexpr int64_t max_song_bytes = 16 * 1024 * 1024;

const char* const config_defaults[] = {
    "loops", "1",       // after the first pass, as zembrol-render --loops
    "forever", "FALSE", // loop for ever: no end, no length
    "data", "",         // instrument data folder; empty: ZEMBROL_DATA, then the installed data
    nullptr};

// ---- where the instrument data is -------------------------------------------

// The installed data, found from the plugin's own place so that a package
// installed under any prefix works (ZEMBROL_PLUGIN_TO_DATA is the path from
// the plugin's folder to share/zembrol/data, set by the build).
const char plugin_anchor = 0; // an address inside the plugin's file

bool is_folder(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string data_folder()
{
    String configured = aud_get_str(config_section, "data");
    if (configured[0] != '\0')
        return std::string(configured);
    const char* environment = std::getenv("ZEMBROL_DATA");
    if (environment != nullptr && environment[0] != '\0')
        return environment;
    Dl_info info;
    if (dladdr(&plugin_anchor, &info) != 0 && info.dli_fname != nullptr) {
        // The file itself, not a link to it: the data lies beside the plugin's
        // real place.
        char* real = realpath(info.dli_fname, nullptr);
        std::string file = real != nullptr ? real : info.dli_fname;
        std::free(real);
        std::string folder = file.substr(0, file.rfind('/') + 1) + ZEMBROL_PLUGIN_TO_DATA;
        if (is_folder(folder))
            return folder;
    }
    return ZEMBROL_FALLBACK_DATA;
}

// ---- one song -----------------------------------------------------------------

struct Song {
    zembrol_data* data = nullptr;
    zembrol_engine* engine = nullptr;
    ~Song()
    {
        zembrol_engine_free(engine);
        zembrol_data_free(data);
    }
};

int loop_setting()
{
    if (aud_get_bool(config_section, "forever"))
        return ZEMBROL_LOOP_FOREVER;
    return aud::clamp(aud_get_int(config_section, "loops"), 0, ZEMBROL_MAX_LOOP_COUNT);
}

bool has_magic(const char* bytes, int64_t size)
{
    return size >= 6 && std::memcmp(bytes, "Org-0", 5) == 0 && (bytes[5] == '1' || bytes[5] == '2');
}

// Loads the file into song at the loop setting; false, with the reason
// logged, when it is no song or can't be played.
bool load(const char* filename, VFSFile& file, Song& song)
{
    int64_t size = file.fsize();
    if (size > max_song_bytes) {
        AUDERR("%s: a song is at most %d bytes\n", filename, (int)max_song_bytes);
        return false;
    }
    if (file.fseek(0, VFS_SEEK_SET) != 0)
        return false;
    Index<char> bytes = file.read_all();
    if (!has_magic(bytes.begin(), bytes.len()))
        return false;
    std::string folder = data_folder();
    if (zembrol_data_load(folder.c_str(), &song.data) != ZEMBROL_OK) {
        AUDERR("%s (instrument data folder: %s)\n",
               song.data != nullptr ? zembrol_data_error(song.data) : "out of memory", folder.c_str());
        return false;
    }
    if (zembrol_engine_new(song.data, &song.engine) != ZEMBROL_OK ||
        zembrol_load_song_memory(song.engine, bytes.begin(), (size_t)bytes.len()) != ZEMBROL_OK ||
        zembrol_set_loop_count(song.engine, loop_setting()) != ZEMBROL_OK) {
        AUDERR("%s: %s\n", filename,
               song.engine != nullptr ? zembrol_engine_error(song.engine) : "out of memory");
        return false;
    }
    return true;
}

bool is_song(VFSFile& file)
{
    char magic[6];
    return file.fread(magic, 1, sizeof magic) == (int64_t)sizeof magic && has_magic(magic, sizeof magic);
}

// The title is the file's name without its extension: a song has no title
// of its own.
void read_tags(const char* filename, Song& song, Tuple& tuple)
{
    const char* name = nullptr;
    const char* extension = nullptr;
    uri_parse(filename, &name, &extension, nullptr, nullptr);
    tuple.set_str(Tuple::Title, str_decode_percent(name, extension - name));
    uint64_t frames = 0;
    if (zembrol_length(song.engine, &frames) == ZEMBROL_OK)
        tuple.set_int(Tuple::Length, (int)((frames * 1000 + ZEMBROL_SAMPLE_RATE / 2) / ZEMBROL_SAMPLE_RATE));
    zembrol_song_info info{};
    info.size = sizeof info;
    if (zembrol_song_info_get(song.engine, &info) == ZEMBROL_OK) {
        tuple.set_str(Tuple::Comment,
                      str_printf(_("tempo: %u ms per step; loop: steps %d to %d"),
                                 (unsigned)info.step_ms, (int)info.loop_start, (int)info.loop_end));
        tuple.set_str(Tuple::Codec, info.version == 1 ? "Org-01" : "Org-02");
    }
    tuple.set_str(Tuple::Quality, _("lossless, stereo, 44.1 kHz"));
    tuple.set_int(Tuple::Bitrate, ZEMBROL_SAMPLE_RATE * frame_bytes * 8 / 1000);
    tuple.set_int(Tuple::Channels, ZEMBROL_CHANNELS);
}

// The first frame at or after a time in milliseconds.
uint64_t frame_at(int milliseconds)
{
    return ((uint64_t)milliseconds * ZEMBROL_SAMPLE_RATE + 999) / 1000;
}

constexpr const char* about =
    N_("Plays step-sequenced songs (Org-01 and Org-02 files) through the Zembrol engine,\n"
       "exact to the bit: the same frames as zembrol-render.");
const char* const extensions[] = {"org", nullptr};
const char* const mime_types[] = {"audio/x-organya", nullptr};
const PreferencesWidget widgets[] = {
    WidgetLabel(N_("<b>Playback</b>")),
    WidgetSpin(N_("Loop repeats after the first pass:"), WidgetInt(config_section, "loops"),
               {0, ZEMBROL_MAX_LOOP_COUNT, 1, nullptr}),
    WidgetCheck(N_("Loop for ever"), WidgetBool(config_section, "forever")),
    WidgetLabel(N_("<b>Instrument data</b>")),
    WidgetEntry(N_("Folder (empty: the installed data):"), WidgetString(config_section, "data")),
};
const PluginPreferences preferences = {{widgets}, nullptr, nullptr, nullptr};

// Plays a song to its end, or until Audacious stops it, serving seeks.
bool play_song(const char* filename, Song& song, bool (*stopped)(), int (*seek_requested)(),
               void (*write)(const void*, int))
{
    int16_t frames[chunk_frames * ZEMBROL_CHANNELS];
    while (!stopped()) {
        int seek = seek_requested();
        if (seek >= 0) {
            uint64_t frame = frame_at(seek), length = 0;
            if (zembrol_length(song.engine, &length) == ZEMBROL_OK && frame > length)
                frame = length;
            zembrol_seek(song.engine, frame);
        }
        int count = 0, ended = 0;
        if (zembrol_render(song.engine, frames, chunk_frames, &count, &ended) != ZEMBROL_OK) {
            AUDERR("%s: %s\n", filename, zembrol_engine_error(song.engine));
            return false;
        }
        if (count > 0)
            write(frames, count * frame_bytes);
        if (ended)
            break;
    }
    return true;
}

} // namespace

class ZembrolPlugin : public InputPlugin {
public:
    static constexpr PluginInfo info = {N_("Zembrol Song Player"), PACKAGE, about, &preferences, 0};
    constexpr ZembrolPlugin()
        : InputPlugin(info, InputInfo().with_exts(extensions).with_mimes(mime_types).with_priority(1))
    {
    }

    bool init() override
    {
        aud_config_set_defaults(config_section, config_defaults);
        return true;
    }

    bool is_our_file(const char*, VFSFile& file) override { return is_song(file); }

    bool read_tag(const char* filename, VFSFile& file, Tuple& tuple, Index<char>*) override
    {
        Song song;
        if (!load(filename, file, song))
            return false;
        read_tags(filename, song, tuple);
        return true;
    }

    bool play(const char* filename, VFSFile& file) override
    {
        Song song;
        if (!load(filename, file, song))
            return false;
        Tuple tuple = get_playback_tuple();
        read_tags(filename, song, tuple);
        set_playback_tuple(tuple.ref());
        set_stream_bitrate(ZEMBROL_SAMPLE_RATE * frame_bytes * 8);
        open_audio(FMT_S16_LE, ZEMBROL_SAMPLE_RATE, ZEMBROL_CHANNELS);
        return play_song(filename, song, check_stop, check_seek, write_audio);
    }
};

__attribute__((visibility("default"))) ZembrolPlugin aud_plugin_instance;

/* The VLC module "zembrol": a demux that takes a song, told by its magic
 * ("Org-01", "Org-02"; the name plays no part), and gives the engine's
 * frames as S16LE stereo at 44100 Hz, with the exact length and time and
 * sample-exact seeks. Everything it plays comes from include/zembrol.h, so
 * its bytes are the command's.
 *
 * A song is a few kilobytes and its loop points and track table are spread
 * through it, so the whole file is read at open; the stream is not touched
 * again. */
/* dladdr, to find the module's own file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define MODULE_STRING "zembrol"
#define VLC_MODULE_LICENSE "Licensed under the terms of the MIT License."
#define VLC_MODULE_COPYRIGHT "Copyright (c) 2026 Zembrol developers"

#include <vlc_common.h>
#include <vlc_demux.h>
#include <vlc_meta.h>
#include <vlc_plugin.h>

#include <zembrol.h>

/* VLC's headers leave the translation markers to each module's build; the
 * texts stay English. */
#ifndef N_
#define N_(text) text
#endif

/* Frames one block holds: about 93 ms, small enough for a quick seek. */
#define CHUNK_FRAMES 4096
/* A song file is a few kilobytes; this bounds what a hostile stream can make
 * the module hold before the engine sees it. */
#define MAX_SONG_BYTES (16 * 1024 * 1024)

static int Open(vlc_object_t*);
static void Close(vlc_object_t*);

#define LOOPS_TEXT N_("Loop count")
#define LOOPS_LONGTEXT \
    N_("How often a song's loop repeats after the first pass: 0 plays it once, " \
       "-1 for ever.")
#define DATA_TEXT N_("Instrument data folder")
#define DATA_LONGTEXT \
    N_("The folder with Wave100.dat and Sound/; empty: ZEMBROL_DATA, then the installed data.")

vlc_module_begin()
    set_shortname("Zembrol")
    set_description(N_("Step-sequenced songs (Org-01, Org-02)"))
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_DEMUX)
    /* The magic is six bytes: cheap to try before the heavier demuxers. */
    set_capability("demux", 155)
    set_callbacks(Open, Close)
    add_shortcut("zembrol")
    add_integer_with_range("zembrol-loops", 1, ZEMBROL_LOOP_FOREVER, ZEMBROL_MAX_LOOP_COUNT,
                           LOOPS_TEXT, LOOPS_LONGTEXT, false)
    add_string("zembrol-data", "", DATA_TEXT, DATA_LONGTEXT, true)
vlc_module_end()

/* The module's record for one song: the engine and what VLC is told. */
typedef struct demux_sys_t {
    zembrol_data* data;
    zembrol_engine* engine;
    es_out_id_t* es;
    bool has_length; /* false while the song loops for ever */
    uint64_t length; /* frames */
    char* title;     /* the file's name without its extension, or NULL */
    uint16_t step_ms;
    int32_t loop_start, loop_end; /* steps */
} demux_sys_t;

/* ---- where the instrument data is ------------------------------------------ */

/* The installed data, found from the module's own place so that a package
 * installed under any prefix works (ZEMBROL_PLUGIN_TO_DATA is the path from
 * the module's folder to share/zembrol/data, set by the build). */
static const char module_anchor; /* an address inside the module's file */

static bool is_folder(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

static char* installed_data_folder(void)
{
    Dl_info info;
    if (dladdr(&module_anchor, &info) != 0 && info.dli_fname != NULL) {
        /* The file itself, not a link to it: the data lies beside the
         * module's real place. */
        char* copy = realpath(info.dli_fname, NULL);
        char* folder = NULL;
        if (copy != NULL && asprintf(&folder, "%s/%s", dirname(copy), ZEMBROL_PLUGIN_TO_DATA) < 0)
            folder = NULL;
        free(copy);
        if (folder != NULL && is_folder(folder))
            return folder;
        free(folder);
    }
    return strdup(ZEMBROL_FALLBACK_DATA);
}

static char* chosen_data_folder(demux_t* demux)
{
    char* folder = var_InheritString(demux, "zembrol-data");
    if (folder != NULL && folder[0] != '\0')
        return folder;
    free(folder);
    const char* environment = getenv("ZEMBROL_DATA");
    if (environment != NULL && environment[0] != '\0')
        return strdup(environment);
    return installed_data_folder();
}

/* ---- time ------------------------------------------------------------------ */

/* A frame's time, rounded up to VLC's microsecond: the first frame at or
 * after it is that frame again, so a time VLC reads seeks back to its frame. */
static int64_t frame_to_time(uint64_t frame)
{
    return (int64_t)((frame * CLOCK_FREQ + ZEMBROL_SAMPLE_RATE - 1) / ZEMBROL_SAMPLE_RATE);
}

/* The first frame at or after time. */
static uint64_t time_to_frame(int64_t time)
{
    if (time <= 0)
        return 0;
    return ((uint64_t)time * ZEMBROL_SAMPLE_RATE + CLOCK_FREQ - 1) / CLOCK_FREQ;
}

/* ---- opening ------------------------------------------------------------------ */

static bool has_magic(demux_t* demux)
{
    const uint8_t* peek;
    if (vlc_stream_Peek(demux->s, &peek, 6) < 6)
        return false;
    return memcmp(peek, "Org-0", 5) == 0 && (peek[5] == '1' || peek[5] == '2');
}

/* The whole stream, at most MAX_SONG_BYTES; NULL (with *size 0) when it is
 * larger or can't be read. */
static uint8_t* read_song(demux_t* demux, size_t* size)
{
    size_t capacity = 64 * 1024, used = 0;
    uint8_t* bytes = malloc(capacity);
    while (bytes != NULL) {
        if (used > MAX_SONG_BYTES) {
            msg_Err(demux, "a song is at most %d bytes; this stream is longer", MAX_SONG_BYTES);
            break;
        }
        if (used == capacity) {
            /* One byte past the bound tells a stream that is too long. */
            capacity = capacity * 2 > MAX_SONG_BYTES ? MAX_SONG_BYTES + 1 : capacity * 2;
            uint8_t* larger = realloc(bytes, capacity);
            if (larger == NULL)
                break;
            bytes = larger;
        }
        ssize_t got = vlc_stream_Read(demux->s, bytes + used, capacity - used);
        if (got < 0)
            break;
        if (got == 0) {
            *size = used;
            return bytes;
        }
        used += (size_t)got;
    }
    free(bytes);
    *size = 0;
    return NULL;
}

static char* title_of(demux_t* demux)
{
    if (demux->psz_file == NULL)
        return NULL;
    const char* slash = strrchr(demux->psz_file, '/');
    char* name = strdup(slash != NULL ? slash + 1 : demux->psz_file);
    if (name == NULL)
        return NULL;
    char* dot = strrchr(name, '.');
    if (dot != NULL && dot != name)
        *dot = '\0';
    return name;
}

static int Demux(demux_t* demux);
static int Control(demux_t* demux, int query, va_list args);

static int Open(vlc_object_t* object)
{
    demux_t* demux = (demux_t*)object;
    if (!has_magic(demux))
        return VLC_EGENERIC;

    demux_sys_t* sys = calloc(1, sizeof *sys);
    if (sys == NULL)
        return VLC_ENOMEM;
    demux->p_sys = sys;

    char* folder = chosen_data_folder(demux);
    if (folder == NULL || zembrol_data_load(folder, &sys->data) != ZEMBROL_OK) {
        msg_Err(demux, "%s (instrument data folder: %s)",
                sys->data != NULL ? zembrol_data_error(sys->data) : "out of memory",
                folder != NULL ? folder : "?");
        free(folder);
        Close(object);
        return VLC_EGENERIC;
    }
    free(folder);
    if (zembrol_engine_new(sys->data, &sys->engine) != ZEMBROL_OK) {
        msg_Err(demux, "%s", sys->engine != NULL ? zembrol_engine_error(sys->engine) : "out of memory");
        Close(object);
        return VLC_EGENERIC;
    }
    size_t size;
    uint8_t* song = read_song(demux, &size);
    if (song == NULL) {
        Close(object);
        return VLC_EGENERIC;
    }
    zembrol_result result = zembrol_load_song_memory(sys->engine, song, size);
    free(song);
    if (result != ZEMBROL_OK) {
        msg_Err(demux, "%s", zembrol_engine_error(sys->engine));
        Close(object);
        return VLC_EGENERIC;
    }
    int loops = (int)var_InheritInteger(demux, "zembrol-loops");
    if (zembrol_set_loop_count(sys->engine, loops) != ZEMBROL_OK) {
        msg_Err(demux, "%s", zembrol_engine_error(sys->engine));
        Close(object);
        return VLC_EGENERIC;
    }
    sys->has_length = zembrol_length(sys->engine, &sys->length) == ZEMBROL_OK;
    zembrol_song_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (zembrol_song_info_get(sys->engine, &info) == ZEMBROL_OK) {
        sys->step_ms = info.step_ms;
        sys->loop_start = info.loop_start;
        sys->loop_end = info.loop_end;
        if (info.damaged)
            msg_Warn(demux, "the song file ends before its notes do (%" PRIu64 " of %" PRIu64
                            " bytes): the rest plays as silence",
                     info.file_bytes, info.expected_bytes);
    }
    sys->title = title_of(demux);

    es_format_t format;
    es_format_Init(&format, AUDIO_ES, VLC_CODEC_S16L);
    format.audio.i_rate = ZEMBROL_SAMPLE_RATE;
    format.audio.i_channels = ZEMBROL_CHANNELS;
    format.audio.i_physical_channels = AOUT_CHANS_STEREO;
    format.audio.i_bitspersample = ZEMBROL_BITS;
    format.audio.i_blockalign = ZEMBROL_CHANNELS * ZEMBROL_BITS / 8;
    format.i_bitrate = ZEMBROL_SAMPLE_RATE * ZEMBROL_CHANNELS * ZEMBROL_BITS;
    sys->es = es_out_Add(demux->out, &format);
    es_format_Clean(&format);
    if (sys->es == NULL) {
        Close(object);
        return VLC_EGENERIC;
    }
    demux->pf_demux = Demux;
    demux->pf_control = Control;
    return VLC_SUCCESS;
}

static void Close(vlc_object_t* object)
{
    demux_t* demux = (demux_t*)object;
    demux_sys_t* sys = demux->p_sys;
    zembrol_engine_free(sys->engine);
    zembrol_data_free(sys->data);
    free(sys->title);
    free(sys);
}

/* ---- playing ------------------------------------------------------------------ */

static uint64_t position_of(demux_sys_t* sys)
{
    uint64_t frame = 0;
    zembrol_position(sys->engine, &frame);
    return frame;
}

static int Demux(demux_t* demux)
{
    demux_sys_t* sys = demux->p_sys;
    uint64_t start = position_of(sys);
    block_t* block = block_Alloc(CHUNK_FRAMES * ZEMBROL_CHANNELS * ZEMBROL_BITS / 8);
    if (block == NULL)
        return VLC_DEMUXER_EGENERIC;
    int count = 0;
    if (zembrol_render(sys->engine, block->p_buffer, CHUNK_FRAMES, &count, NULL) != ZEMBROL_OK) {
        msg_Err(demux, "%s", zembrol_engine_error(sys->engine));
        block_Release(block);
        return VLC_DEMUXER_EGENERIC;
    }
    if (count == 0) {
        block_Release(block);
        return VLC_DEMUXER_EOF;
    }
    block->i_buffer = (size_t)count * ZEMBROL_CHANNELS * ZEMBROL_BITS / 8;
    block->i_nb_samples = (unsigned)count;
    block->i_dts = block->i_pts = VLC_TS_0 + frame_to_time(start);
    block->i_length = frame_to_time(start + (uint64_t)count) - frame_to_time(start);
    es_out_SetPCR(demux->out, block->i_pts);
    es_out_Send(demux->out, sys->es, block);
    return VLC_DEMUXER_SUCCESS;
}

static int seek_to(demux_t* demux, uint64_t frame)
{
    demux_sys_t* sys = demux->p_sys;
    if (sys->has_length && frame > sys->length)
        frame = sys->length;
    if (zembrol_seek(sys->engine, frame) != ZEMBROL_OK) {
        msg_Err(demux, "%s", zembrol_engine_error(sys->engine));
        return VLC_EGENERIC;
    }
    return VLC_SUCCESS;
}

/* The title, and the tempo both as a field of its own and in the
 * description that VLC's information window shows as the comment. */
static void fill_meta(demux_sys_t* sys, vlc_meta_t* meta)
{
    if (sys->title != NULL)
        vlc_meta_SetTitle(meta, sys->title);
    char text[96];
    snprintf(text, sizeof text, "%u ms per step", (unsigned)sys->step_ms);
    vlc_meta_AddExtra(meta, "Tempo", text);
    snprintf(text, sizeof text, "tempo: %u ms per step; loop: steps %d to %d", (unsigned)sys->step_ms,
             (int)sys->loop_start, (int)sys->loop_end);
    vlc_meta_SetDescription(meta, text);
}

static int Control(demux_t* demux, int query, va_list args)
{
    demux_sys_t* sys = demux->p_sys;
    switch (query) {
    case DEMUX_CAN_SEEK:
    case DEMUX_CAN_PAUSE:
    case DEMUX_CAN_CONTROL_PACE:
        *va_arg(args, bool*) = true;
        return VLC_SUCCESS;
    case DEMUX_SET_PAUSE_STATE:
        return VLC_SUCCESS;
    case DEMUX_GET_PTS_DELAY:
        *va_arg(args, int64_t*) = INT64_C(1000) * var_InheritInteger(demux, "file-caching");
        return VLC_SUCCESS;
    case DEMUX_GET_LENGTH:
        *va_arg(args, int64_t*) = sys->has_length ? frame_to_time(sys->length) : 0;
        return VLC_SUCCESS;
    case DEMUX_GET_TIME:
        *va_arg(args, int64_t*) = frame_to_time(position_of(sys));
        return VLC_SUCCESS;
    case DEMUX_SET_TIME:
        return seek_to(demux, time_to_frame(va_arg(args, int64_t)));
    case DEMUX_GET_POSITION:
        *va_arg(args, double*) =
            sys->has_length && sys->length > 0 ? (double)position_of(sys) / (double)sys->length : 0.0;
        return VLC_SUCCESS;
    case DEMUX_SET_POSITION: {
        double position = va_arg(args, double);
        if (!sys->has_length)
            return VLC_EGENERIC;
        if (position < 0.0)
            position = 0.0;
        return seek_to(demux, (uint64_t)(position * (double)sys->length + 0.5));
    }
    case DEMUX_GET_META:
        fill_meta(sys, va_arg(args, vlc_meta_t*));
        return VLC_SUCCESS;
    default:
        return VLC_EGENERIC;
    }
}

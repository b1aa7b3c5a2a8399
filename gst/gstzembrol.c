/* The GStreamer plugin "zembrol": a type finder for audio/x-organya and the
 * element zembroldec, which takes a whole song from upstream and gives the
 * engine's frames as raw audio, with an exact duration and sample-exact
 * seeking. Everything it renders comes from include/zembrol.h, so its
 * bytes are the command's.
 *
 * A song is a few kilobytes and must be whole before its first frame can be
 * rendered (the loop points and the track table are spread through it).
 * GStreamer's base class for such decoders gathers the bytes, runs the
 * source pad's task and serves segments, flushes and seeks; the element
 * loads, renders and seeks the engine, and adds what the base class
 * lacks: the length in frames, the library's own message for an empty
 * song, and the bound on what it keeps of a stream. It also works around
 * three faults of the base class (end_stream, sink_chain, post_message):
 * its EOS pushed under its mutex, its refusal of a stream of unknown size,
 * and downstream's EOS taken for an error. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <gst/audio/gstnonstreamaudiodecoder.h>
#include <gst/gst.h>

#include <zembrol.h>


#define SONG_CAPS "audio/x-organya"
#define RAW_CAPS \
    "audio/x-raw, format=(string)S16LE, rate=(int)44100, channels=(int)2, layout=(string)interleaved"
/* Frames one buffer holds: about 93 ms, small enough for a quick seek. */
#define CHUNK_FRAMES 4096
/* A song file is a few kilobytes, and nothing past its first 8.4 MB (every
 * track full) is ever read: the element keeps no more than this of a stream,
 * as the command reads no more of a file, and plays what it kept. */
#define MAX_SONG_BYTES (16 * 1024 * 1024)

GST_DEBUG_CATEGORY_STATIC(zembrol_debug);
#define GST_CAT_DEFAULT zembrol_debug

/* The element's record: settings from properties, and the engine once the
 * song is whole. The object lock guards the settings; the base class's
 * mutex, held around every call it makes into the element, guards the
 * engine and the length. */
typedef struct ZembrolDec {
    GstNonstreamAudioDecoder parent;

    /* settings */
    int loops;        /* -1 to 99 */
    double fade;      /* seconds */
    char* mute;       /* track lists, as zembrol-render takes them */
    char* solo;
    char* data_folder; /* NULL: ZEMBROL_DATA, then the data installed beside the library */

    char* title; /* from upstream's file name, or NULL */
    zembrol_data* data;
    zembrol_engine* engine; /* NULL until the song is whole */
    gboolean has_length;    /* FALSE while the song loops for ever */
    guint64 length;         /* frames, at the settings */
    /* Downstream answered a buffer with EOS: the song ends there. Read and
     * written on the task's thread, and by seek() and the state changes
     * while the task stands still. */
    gboolean downstream_ended;
    /* The base class's pad functions, which the element's own wrap. */
    GstPadChainFunction base_chain;
    GstPadEventFunction base_sink_event;
    GstPadQueryFunction base_src_query;
} ZembrolDec;

typedef struct ZembrolDecClass {
    GstNonstreamAudioDecoderClass parent_class;
} ZembrolDecClass;

GType zembrol_dec_get_type(void);
G_DEFINE_TYPE(ZembrolDec, zembrol_dec, GST_TYPE_NONSTREAM_AUDIO_DECODER)
#define ZEMBROL_DEC(obj) ((ZembrolDec*)(obj))

enum { PROP_0, PROP_LOOPS, PROP_FADE, PROP_MUTE, PROP_SOLO, PROP_DATA };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    GST_NONSTREAM_AUDIO_DECODER_SINK_NAME, GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SONG_CAPS));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    GST_NONSTREAM_AUDIO_DECODER_SRC_NAME, GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS));

/* ---- where the instrument data is ------------------------------------------ */

/* The data-folder property, or NULL: the library then finds the data as
 * every client does (ZEMBROL_DATA, then the data installed beside it). */
static char* chosen_data_folder(ZembrolDec* self)
{
    char* folder = NULL;
    GST_OBJECT_LOCK(self);
    if (self->data_folder != NULL && self->data_folder[0] != '\0')
        folder = g_strdup(self->data_folder);
    GST_OBJECT_UNLOCK(self);
    return folder;
}

/* Adds the tracks a mute or solo list names to *mask, through the
 * library's parser (the command's lists); FALSE with *message (to g_free)
 * prefixed by what ("mute: ...") when the list names no track. */
static gboolean track_list_add(const char* list, uint16_t* mask, char** message, const char* what)
{
    if (list == NULL)
        return TRUE;
    uint16_t added = 0;
    char problem[256];
    if (zembrol_track_mask_parse(list, &added, problem, sizeof problem) != ZEMBROL_OK) {
        *message = g_strdup_printf("%s: %s", what, problem);
        return FALSE;
    }
    *mask = (uint16_t)(*mask | added);
    return TRUE;
}

/* ---- the song -------------------------------------------------------------- */

static guint64 frame_to_time(guint64 frame)
{
    return gst_util_uint64_scale_int(frame, GST_SECOND, ZEMBROL_SAMPLE_RATE);
}

/* The first frame whose time is at or after time: a seek to a buffer's
 * timestamp lands on that buffer's first frame. */
static guint64 time_to_frame(guint64 time)
{
    return gst_util_uint64_scale_int_ceil(time, ZEMBROL_SAMPLE_RATE, GST_SECOND);
}

/* The error, posted with the base class's mutex let go (a bus handler may
 * call back into the element). */
#define POST_ERROR(self, domain, code, text, debug)                  \
    do {                                                             \
        GST_NONSTREAM_AUDIO_DECODER_UNLOCK_MUTEX(self);              \
        GST_ELEMENT_ERROR(self, domain, code, text, debug);          \
        GST_NONSTREAM_AUDIO_DECODER_LOCK_MUTEX(self);                \
    } while (0)

/* The engine's settings from the properties; FALSE with the message set on
 * a track list that names no track. */
static gboolean apply_settings(ZembrolDec* self, char** message)
{
    GST_OBJECT_LOCK(self);
    int loops = self->loops;
    double fade = self->fade;
    uint16_t muted = 0, soloed = 0;
    gboolean ok = track_list_add(self->mute, &muted, message, "mute") &&
                  track_list_add(self->solo, &soloed, message, "solo");
    GST_OBJECT_UNLOCK(self);
    if (!ok)
        return FALSE;
    zembrol_set_loop_count(self->engine, loops);
    zembrol_set_fade(self->engine, (uint64_t)llround(fade * ZEMBROL_SAMPLE_RATE));
    zembrol_set_track_mask(self->engine, (uint16_t)((soloed != 0 ? soloed : 0xFFFF) & ~muted));
    return TRUE;
}

/* Loads the song into a new engine; posts the error and returns FALSE when
 * the data or the song can't be used. */
static gboolean load_song(ZembrolDec* self, const guint8* song, gsize size)
{
    if (self->data == NULL) {
        char* folder = chosen_data_folder(self);
        if (zembrol_data_load(folder, &self->data) != ZEMBROL_OK) {
            POST_ERROR(self, RESOURCE, NOT_FOUND, ("%s", zembrol_data_error(self->data)),
                       ("instrument data folder: %s",
                        folder != NULL ? folder : "ZEMBROL_DATA, then beside the library"));
            zembrol_data_free(self->data);
            self->data = NULL;
            g_free(folder);
            return FALSE;
        }
        g_free(folder);
    }
    zembrol_engine* engine = NULL;
    if (zembrol_engine_new(self->data, &engine) != ZEMBROL_OK) {
        POST_ERROR(self, CORE, FAILED, ("%s", zembrol_engine_error(engine)), (NULL));
        zembrol_engine_free(engine);
        return FALSE;
    }
    if (zembrol_load_song_memory(engine, song, size) != ZEMBROL_OK) {
        POST_ERROR(self, STREAM, DECODE, ("%s", zembrol_engine_error(engine)), (NULL));
        zembrol_engine_free(engine);
        return FALSE;
    }
    self->engine = engine;
    char* message = NULL;
    if (!apply_settings(self, &message)) {
        POST_ERROR(self, LIBRARY, SETTINGS, ("%s", message), (NULL));
        g_free(message);
        return FALSE;
    }
    uint64_t length = 0;
    self->has_length = zembrol_length(engine, &length) == ZEMBROL_OK;
    self->length = length;
    return TRUE;
}

/* The title is the file's name without its extension, when upstream can say
 * where the bytes come from (filesrc, giosrc, ...). */
static void read_title(ZembrolDec* self)
{
    GstQuery* query = gst_query_new_uri();
    if (gst_pad_peer_query(GST_NONSTREAM_AUDIO_DECODER_SINK_PAD(self), query)) {
        gchar* uri = NULL;
        gst_query_parse_uri(query, &uri);
        gchar* path = uri != NULL ? g_filename_from_uri(uri, NULL, NULL) : NULL;
        if (path == NULL && uri != NULL)
            path = g_uri_unescape_string(uri, NULL);
        if (path != NULL) {
            gchar* name = g_path_get_basename(path);
            gchar* dot = strrchr(name, '.');
            if (dot != NULL && dot != name)
                *dot = '\0';
            g_free(self->title);
            self->title = name;
        }
        g_free(path);
        g_free(uri);
    }
    gst_query_unref(query);
}

/* ---- what the base class asks ------------------------------------------------ */

static gboolean load_from_buffer(GstNonstreamAudioDecoder* dec, GstBuffer* source, guint initial_subsong,
                                 GstNonstreamAudioSubsongMode initial_subsong_mode,
                                 GstClockTime* initial_position, GstNonstreamAudioOutputMode* initial_output_mode,
                                 gint* initial_num_loops)
{
    (void)initial_subsong;
    (void)initial_subsong_mode;
    ZembrolDec* self = ZEMBROL_DEC(dec);
    read_title(self);
    GstMapInfo map;
    if (!gst_buffer_map(source, &map, GST_MAP_READ))
        return FALSE;
    gboolean loaded = load_song(self, map.data, map.size);
    gst_buffer_unmap(source, &map);
    if (!loaded)
        return FALSE;
    *initial_position = 0;
    *initial_output_mode = GST_NONSTREAM_AUDIO_OUTPUT_MODE_STEADY;
    /* The engine plays the loops itself: the base class's count only shows them. */
    *initial_num_loops = self->loops;
    return gst_nonstream_audio_decoder_set_output_format_simple(dec, ZEMBROL_SAMPLE_RATE, GST_AUDIO_FORMAT_S16LE,
                                                                2);
}

/* An empty song never reaches load_from_buffer (the base class has nothing
 * to hand it), so its EOS is where the library is asked for its message. */
static gboolean load_nothing(ZembrolDec* self)
{
    static const guint8 nothing[1];
    GST_NONSTREAM_AUDIO_DECODER_LOCK_MUTEX(self);
    gboolean loaded = load_song(self, nothing, 0);
    GST_NONSTREAM_AUDIO_DECODER_UNLOCK_MUTEX(self);
    return loaded;
}

static GstClockTime get_subsong_duration(GstNonstreamAudioDecoder* dec, guint subsong)
{
    (void)subsong;
    ZembrolDec* self = ZEMBROL_DEC(dec);
    return self->has_length ? frame_to_time(self->length) : GST_CLOCK_TIME_NONE;
}

static guint get_num_subsongs(GstNonstreamAudioDecoder* dec)
{
    (void)dec;
    return 1;
}

static guint get_current_subsong(GstNonstreamAudioDecoder* dec)
{
    (void)dec;
    return 0;
}

static GstTagList* get_main_tags(GstNonstreamAudioDecoder* dec)
{
    ZembrolDec* self = ZEMBROL_DEC(dec);
    GstTagList* tags = gst_tag_list_new_empty();
    if (self->title != NULL)
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_TITLE, self->title, NULL);
    zembrol_song_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (self->engine != NULL && zembrol_song_info_get(self->engine, &info) == ZEMBROL_OK) {
        char* comment = g_strdup_printf("tempo: %u ms per step; loop: steps %d to %d",
                                        (unsigned)info.step_ms, (int)info.loop_start,
                                        (int)info.loop_end);
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_COMMENT, comment, NULL);
        g_free(comment);
    }
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_AUDIO_CODEC,
                     "step-sequenced song (audio/x-organya)", NULL);
    return tags;
}

static guint get_supported_output_modes(GstNonstreamAudioDecoder* dec)
{
    (void)dec;
    return 1u << GST_NONSTREAM_AUDIO_OUTPUT_MODE_STEADY;
}

/* *position comes back as the time the base class turns into the frame the
 * engine went to: the first at or after the time asked, rounded up so that
 * the base class's rounding down lands on that frame again. */
static gboolean seek(GstNonstreamAudioDecoder* dec, GstClockTime* position)
{
    ZembrolDec* self = ZEMBROL_DEC(dec);
    if (self->engine == NULL)
        return FALSE;
    guint64 frame = time_to_frame(*position);
    if (zembrol_seek(self->engine, frame) != ZEMBROL_OK)
        return FALSE;
    self->downstream_ended = FALSE;
    *position = gst_util_uint64_scale_int_ceil(frame, GST_SECOND, ZEMBROL_SAMPLE_RATE);
    return TRUE;
}

static GstClockTime tell(GstNonstreamAudioDecoder* dec)
{
    ZembrolDec* self = ZEMBROL_DEC(dec);
    uint64_t position = 0;
    if (self->engine == NULL || zembrol_position(self->engine, &position) != ZEMBROL_OK)
        return GST_CLOCK_TIME_NONE;
    return frame_to_time(position);
}

/* The stream's end. Told by decode()'s FALSE alone, the base class would
 * push the EOS with its mutex held, and a sink may keep an EOS until the
 * buffers before it are taken (appsink does) or a flush comes: the
 * application's queries, and its flushing seek, which takes that mutex
 * before it flushes, would then wait for ever on a task that waits for the
 * application. So the EOS goes out here, the mutex let go; the base class's
 * own then meets a pad at its end (or flushing) and is dropped there. */
static gboolean end_stream(ZembrolDec* self)
{
    GST_NONSTREAM_AUDIO_DECODER_UNLOCK_MUTEX(self);
    gst_pad_push_event(GST_NONSTREAM_AUDIO_DECODER_SRC_PAD(self), gst_event_new_eos());
    GST_NONSTREAM_AUDIO_DECODER_LOCK_MUTEX(self);
    return FALSE;
}

static gboolean decode(GstNonstreamAudioDecoder* dec, GstBuffer** buffer, guint* num_samples)
{
    ZembrolDec* self = ZEMBROL_DEC(dec);
    if (self->engine == NULL)
        return FALSE;
    if (self->downstream_ended)
        return end_stream(self);
    GstBuffer* out = gst_nonstream_audio_decoder_allocate_output_buffer(dec, (gsize)CHUNK_FRAMES * 4);
    if (out == NULL)
        return FALSE;
    GstMapInfo map;
    gst_buffer_map(out, &map, GST_MAP_WRITE);
    int count = 0, ended = 0;
    zembrol_result result = zembrol_render(self->engine, map.data, CHUNK_FRAMES, &count, &ended);
    gst_buffer_unmap(out, &map);
    if (result != ZEMBROL_OK) {
        gst_buffer_unref(out);
        POST_ERROR(self, STREAM, DECODE, ("%s", zembrol_engine_error(self->engine)), (NULL));
        return FALSE;
    }
    if (count == 0) {
        gst_buffer_unref(out);
        return end_stream(self);
    }
    gst_buffer_set_size(out, (gsize)count * 4);
    *buffer = out;
    *num_samples = (guint)count;
    return TRUE;
}

/* ---- what the base class leaves to the element ------------------------------- */

/* No more than the stream's first MAX_SONG_BYTES reach the base class,
 * which gathers what it is given. */
static GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    GstNonstreamAudioDecoder* dec = GST_NONSTREAM_AUDIO_DECODER(self);
    /* The base class loads once it holds as many bytes as upstream says the
     * stream has, and refuses a stream whose size upstream can't tell (a
     * pipe, fdsrc, a live source). Such a song is whole at upstream's EOS
     * all the same, so it is gathered until then. */
    if (dec->upstream_size < 0) {
        gint64 size = -1;
        if (!gst_pad_peer_query_duration(pad, GST_FORMAT_BYTES, &size) || size < 0)
            size = G_MAXINT64;
        dec->upstream_size = size;
    }
    const gsize held = gst_adapter_available(dec->input_data_adapter);
    if (held >= MAX_SONG_BYTES) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (held + gst_buffer_get_size(buffer) > MAX_SONG_BYTES) {
        buffer = gst_buffer_make_writable(buffer);
        gst_buffer_resize(buffer, 0, (gssize)(MAX_SONG_BYTES - held));
    }
    return self->base_chain(pad, parent, buffer);
}

/* An empty stream gets the library's message, not the base class's own. */
static gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !GST_NONSTREAM_AUDIO_DECODER(self)->loaded_mode &&
        gst_adapter_available(GST_NONSTREAM_AUDIO_DECODER(self)->input_data_adapter) == 0) {
        gst_event_unref(event);
        load_nothing(self); /* the library refuses it, with its message */
        return FALSE;
    }
    return self->base_sink_event(pad, parent, event);
}

/* The length in frames too (the base class gives it in time only). */
static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION) {
        GstFormat format;
        gst_query_parse_duration(query, &format, NULL);
        if (format == GST_FORMAT_DEFAULT || format == GST_FORMAT_BYTES) {
            GST_NONSTREAM_AUDIO_DECODER_LOCK_MUTEX(self);
            gboolean known = self->engine != NULL && self->has_length;
            gint64 frames = (gint64)self->length;
            GST_NONSTREAM_AUDIO_DECODER_UNLOCK_MUTEX(self);
            if (!known)
                return FALSE;
            gst_query_set_duration(query, format, format == GST_FORMAT_DEFAULT ? frames : frames * 4);
            return TRUE;
        }
    }
    return self->base_src_query(pad, parent, query);
}

/* ---- the element ---------------------------------------------------------------------- */

static void reset(ZembrolDec* self)
{
    GST_NONSTREAM_AUDIO_DECODER_LOCK_MUTEX(self);
    zembrol_engine_free(self->engine);
    self->engine = NULL;
    self->has_length = FALSE;
    self->downstream_ended = FALSE;
    /* Loaded again with the next song, so a changed data property counts. */
    zembrol_data_free(self->data);
    self->data = NULL;
    g_free(self->title);
    self->title = NULL;
    GST_NONSTREAM_AUDIO_DECODER_UNLOCK_MUTEX(self);
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition)
{
    ZembrolDec* self = ZEMBROL_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
        reset(self);
    GstStateChangeReturn result =
        GST_ELEMENT_CLASS(zembrol_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        reset(self); /* the base class has stopped its task */
    return result;
}

/* The base class takes downstream's EOS for an error: it posts "Internal
 * data flow error" and its task goes on rendering, one error a buffer, for
 * ever when the song loops for ever. Its error is known by its code, never
 * the element's own, posted while the source pad's last push met EOS; the
 * element drops it and ends the stream instead, as a source does. */
static gboolean post_message(GstElement* element, GstMessage* message)
{
    ZembrolDec* self = ZEMBROL_DEC(element);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_MESSAGE_SRC(message) == GST_OBJECT(element) &&
        gst_pad_get_last_flow_return(GST_NONSTREAM_AUDIO_DECODER_SRC_PAD(self)) == GST_FLOW_EOS) {
        GError* error = NULL;
        gst_message_parse_error(message, &error, NULL);
        gboolean flow_error = g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED);
        g_error_free(error);
        if (flow_error) {
            GST_DEBUG_OBJECT(self, "downstream is at its end: the stream ends");
            self->downstream_ended = TRUE;
            gst_message_unref(message);
            return TRUE;
        }
    }
    return GST_ELEMENT_CLASS(zembrol_dec_parent_class)->post_message(element, message);
}

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    ZembrolDec* self = ZEMBROL_DEC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_LOOPS:
        self->loops = g_value_get_int(value);
        break;
    case PROP_FADE:
        self->fade = g_value_get_double(value);
        break;
    case PROP_MUTE:
        g_free(self->mute);
        self->mute = g_value_dup_string(value);
        break;
    case PROP_SOLO:
        g_free(self->solo);
        self->solo = g_value_dup_string(value);
        break;
    case PROP_DATA:
        g_free(self->data_folder);
        self->data_folder = g_value_dup_string(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    ZembrolDec* self = ZEMBROL_DEC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_LOOPS:
        g_value_set_int(value, self->loops);
        break;
    case PROP_FADE:
        g_value_set_double(value, self->fade);
        break;
    case PROP_MUTE:
        g_value_set_string(value, self->mute);
        break;
    case PROP_SOLO:
        g_value_set_string(value, self->solo);
        break;
    case PROP_DATA:
        g_value_set_string(value, self->data_folder);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void finalize(GObject* object)
{
    ZembrolDec* self = ZEMBROL_DEC(object);
    zembrol_engine_free(self->engine);
    zembrol_data_free(self->data);
    g_free(self->title);
    g_free(self->mute);
    g_free(self->solo);
    g_free(self->data_folder);
    G_OBJECT_CLASS(zembrol_dec_parent_class)->finalize(object);
}

static void zembrol_dec_class_init(ZembrolDecClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstNonstreamAudioDecoderClass* decoder_class = GST_NONSTREAM_AUDIO_DECODER_CLASS(klass);
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    element_class->change_state = change_state;
    element_class->post_message = post_message;

    decoder_class->loads_from_sinkpad = TRUE;
    decoder_class->load_from_buffer = load_from_buffer;
    decoder_class->get_main_tags = get_main_tags;
    decoder_class->get_num_subsongs = get_num_subsongs;
    decoder_class->get_current_subsong = get_current_subsong;
    decoder_class->get_subsong_duration = get_subsong_duration;
    decoder_class->get_supported_output_modes = get_supported_output_modes;
    decoder_class->seek = seek;
    decoder_class->tell = tell;
    decoder_class->decode = decode;

    /* Settings are read when the song is loaded, so they are set before the
     * pipeline plays. */
    const GParamFlags flags =
        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        object_class, PROP_LOOPS,
        g_param_spec_int("loops", "Loops",
                         "How often the loop section repeats after the first pass (-1: for ever)",
                         ZEMBROL_LOOP_FOREVER, ZEMBROL_MAX_LOOP_COUNT, 1, flags));
    g_object_class_install_property(
        object_class, PROP_FADE,
        g_param_spec_double("fade", "Fade",
                            "Seconds the song plays on after the last loop while fading to silence",
                            0.0, 86400.0, 0.0, flags));
    g_object_class_install_property(
        object_class, PROP_MUTE,
        g_param_spec_string("mute", "Mute", "Tracks to silence, e.g. d1,d3 or m2-m4", NULL, flags));
    g_object_class_install_property(
        object_class, PROP_SOLO,
        g_param_spec_string("solo", "Solo", "Tracks to hear alone (less any muted), e.g. m1-m4",
                            NULL, flags));
    g_object_class_install_property(
        object_class, PROP_DATA,
        g_param_spec_string("data", "Data folder",
                            "Folder of the waveform bank and drum files (default: ZEMBROL_DATA, "
                            "then the installed data)",
                            NULL, flags));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "Zembrol song decoder", "Codec/Decoder/Audio",
        "Renders step-sequenced songs (audio/x-organya) into audio, exact to the bit",
        "Zembrol developers <zembrol@example.org>");
}

static void zembrol_dec_init(ZembrolDec* self)
{
    self->loops = 1;
    GstPad* sinkpad = GST_NONSTREAM_AUDIO_DECODER_SINK_PAD(self);
    self->base_chain = GST_PAD_CHAINFUNC(sinkpad);
    gst_pad_set_chain_function(sinkpad, sink_chain);
    self->base_sink_event = GST_PAD_EVENTFUNC(sinkpad);
    gst_pad_set_event_function(sinkpad, sink_event);
    GstPad* srcpad = GST_NONSTREAM_AUDIO_DECODER_SRC_PAD(self);
    self->base_src_query = GST_PAD_QUERYFUNC(srcpad);
    gst_pad_set_query_function(srcpad, src_query);
}

/* ---- the type finder ------------------------------------------------------------------ */

/* The magic decides; the extension is only a hint that tells typefinding
 * where to look first, so a text outline named *.org is left alone. */
static void find_song_type(GstTypeFind* find, gpointer user_data)
{
    (void)user_data;
    const guint8* bytes = gst_type_find_peek(find, 0, 6);
    if (bytes == NULL)
        return;
    if (memcmp(bytes, "Org-01", 6) == 0 || memcmp(bytes, "Org-02", 6) == 0)
        gst_type_find_suggest_empty_simple(find, GST_TYPE_FIND_MAXIMUM, SONG_CAPS);
}

static gboolean plugin_init(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(zembrol_debug, "zembrol", 0, "Zembrol song decoder");
    GstCaps* caps = gst_caps_new_empty_simple(SONG_CAPS);
    gboolean ok = gst_type_find_register(plugin, SONG_CAPS, GST_RANK_PRIMARY, find_song_type, "org",
                                         caps, NULL, NULL);
    gst_caps_unref(caps);
    return ok && gst_element_register(plugin, "zembroldec", GST_RANK_PRIMARY, zembrol_dec_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zembrol,
                  "Step-sequenced songs (audio/x-organya), rendered exactly", plugin_init,
                  ZEMBROL_PLUGIN_VERSION, "MIT/X11", "Zembrol", "https://zembrol.example.org/")

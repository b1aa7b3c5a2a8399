/* The GStreamer plugin "zembrol": a type finder for audio/x-organya and the
 * element zembroldec, which takes a whole song from upstream and gives the
 * engine's frames as raw audio, with an exact duration and sample-exact
 * seeking. Everything it renders comes from include/zembrol.h, so its
 * bytes are the command's.
 *
 * A song is a few kilobytes and must be whole before its first frame can be
 * rendered (the loop points and the track table are spread through it), so
 * the sink pad only gathers bytes until upstream's EOS; from then on a task
 * on the source pad renders and pushes, and seeks are served here, never
 * passed upstream. */
/* dladdr, to find the plugin's own file. */
#define _GNU_SOURCE
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <gst/base/gstadapter.h>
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

/* The element's record: settings from properties, the gathered song, and the
 * engine once the song is whole. The object lock guards the settings; the
 * source pad's stream lock guards the engine and the segment. */
typedef struct ZembrolDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;

    /* settings */
    int loops;        /* -1 to 99 */
    double fade;      /* seconds */
    char* mute;       /* track lists, as zembrol-render takes them */
    char* solo;
    char* data_folder; /* NULL: ZEMBROL_DATA, then the data installed beside the library */

    GstAdapter* adapter; /* the song's bytes until upstream's EOS */
    char* title;         /* from upstream's file name, or NULL */
    zembrol_data* data;
    zembrol_engine* engine; /* NULL until the song is whole */
    /* The length at the settings, fixed once the song is loaded: queries
     * read it without touching the engine, which the task may be using. */
    gboolean has_length; /* FALSE while the song loops for ever */
    guint64 length;      /* frames */
    GstSegment segment;
    gboolean need_segment;
    gboolean need_tags;
    gboolean discont; /* the next buffer follows no buffer before it */
    guint64 stop_frame; /* G_MAXUINT64: play to the song's end */
    guint32 seqnum;
} ZembrolDec;

typedef struct ZembrolDecClass {
    GstElementClass parent_class;
} ZembrolDecClass;

GType zembrol_dec_get_type(void);
G_DEFINE_TYPE(ZembrolDec, zembrol_dec, GST_TYPE_ELEMENT)
#define ZEMBROL_DEC(obj) ((ZembrolDec*)(obj))

enum { PROP_0, PROP_LOOPS, PROP_FADE, PROP_MUTE, PROP_SOLO, PROP_DATA };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SONG_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS));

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

/* Loads the gathered bytes into a new engine; posts the error and returns
 * FALSE when the data or the song can't be used. */
static gboolean load_song(ZembrolDec* self)
{
    gsize size = gst_adapter_available(self->adapter);
    if (self->data == NULL) {
        char* folder = chosen_data_folder(self);
        if (zembrol_data_load(folder, &self->data) != ZEMBROL_OK) {
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", zembrol_data_error(self->data)),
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
        GST_ELEMENT_ERROR(self, CORE, FAILED, ("%s", zembrol_engine_error(engine)), (NULL));
        zembrol_engine_free(engine);
        return FALSE;
    }
    /* An empty song goes to the library too, for its own message. */
    static const guint8 nothing[1];
    guint8* song = size > 0 ? gst_adapter_take(self->adapter, size) : NULL;
    zembrol_result result = zembrol_load_song_memory(engine, song != NULL ? song : nothing, size);
    g_free(song);
    if (result != ZEMBROL_OK) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", zembrol_engine_error(engine)), (NULL));
        zembrol_engine_free(engine);
        return FALSE;
    }
    self->engine = engine;
    char* message = NULL;
    if (!apply_settings(self, &message)) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", message), (NULL));
        g_free(message);
        return FALSE;
    }
    uint64_t length = 0;
    self->has_length = zembrol_length(engine, &length) == ZEMBROL_OK;
    self->length = length;
    return TRUE;
}

static GstTagList* song_tags(ZembrolDec* self)
{
    GstTagList* tags = gst_tag_list_new_empty();
    if (self->title != NULL)
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_TITLE, self->title, NULL);
    zembrol_song_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (zembrol_song_info_get(self->engine, &info) == ZEMBROL_OK) {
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

/* The title is the file's name without its extension, when upstream can say
 * where the bytes come from (filesrc, giosrc, ...). */
static void read_title(ZembrolDec* self)
{
    GstQuery* query = gst_query_new_uri();
    if (gst_pad_peer_query(self->sinkpad, query)) {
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

/* ---- the source pad's task ------------------------------------------------------ */

static void push_stream_start(ZembrolDec* self)
{
    gchar* stream_id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), NULL);
    GstEvent* event = gst_event_new_stream_start(stream_id);
    gst_event_set_group_id(event, gst_util_group_id_next());
    gst_pad_push_event(self->srcpad, event);
    g_free(stream_id);
    GstCaps* caps = gst_caps_from_string(RAW_CAPS);
    gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
}

static void render_loop(gpointer user_data)
{
    ZembrolDec* self = ZEMBROL_DEC(user_data);
    if (self->need_segment) {
        GstEvent* event = gst_event_new_segment(&self->segment);
        if (self->seqnum != 0)
            gst_event_set_seqnum(event, self->seqnum);
        gst_pad_push_event(self->srcpad, event);
        self->need_segment = FALSE;
    }
    if (self->need_tags) {
        gst_pad_push_event(self->srcpad, gst_event_new_tag(song_tags(self)));
        self->need_tags = FALSE;
    }

    uint64_t position = 0;
    zembrol_position(self->engine, &position);
    int max_frames = CHUNK_FRAMES;
    if (self->stop_frame != G_MAXUINT64) {
        if (position >= self->stop_frame)
            goto end;
        if (self->stop_frame - position < (guint64)max_frames)
            max_frames = (int)(self->stop_frame - position);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, (gsize)max_frames * 4, NULL);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    int count = 0, ended = 0;
    zembrol_result result = zembrol_render(self->engine, map.data, max_frames, &count, &ended);
    gst_buffer_unmap(buffer, &map);
    if (result != ZEMBROL_OK) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", zembrol_engine_error(self->engine)), (NULL));
        gst_pad_push_event(self->srcpad, gst_event_new_eos());
        gst_pad_pause_task(self->srcpad);
        return;
    }
    if (count == 0) {
        gst_buffer_unref(buffer);
        goto end;
    }
    gst_buffer_set_size(buffer, (gsize)count * 4);
    GST_BUFFER_OFFSET(buffer) = position;
    GST_BUFFER_OFFSET_END(buffer) = position + (guint64)count;
    GST_BUFFER_PTS(buffer) = frame_to_time(position);
    GST_BUFFER_DURATION(buffer) = frame_to_time(position + (guint64)count) - GST_BUFFER_PTS(buffer);
    if (self->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->discont = FALSE;
    }
    self->segment.position = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    GstFlowReturn flow = gst_pad_push(self->srcpad, buffer);
    if (flow != GST_FLOW_OK) {
        GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(flow));
        if (flow == GST_FLOW_EOS || flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
            if (flow != GST_FLOW_EOS)
                GST_ELEMENT_FLOW_ERROR(self, flow);
            gst_pad_push_event(self->srcpad, gst_event_new_eos());
        }
        gst_pad_pause_task(self->srcpad);
        return;
    }
    if (!ended)
        return;
end:
    if (self->segment.flags & GST_SEEK_FLAG_SEGMENT) {
        gst_element_post_message(GST_ELEMENT(self),
                                 gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME,
                                                              self->segment.position));
        gst_pad_push_event(self->srcpad,
                           gst_event_new_segment_done(GST_FORMAT_TIME, self->segment.position));
    } else {
        GstEvent* eos = gst_event_new_eos();
        if (self->seqnum != 0)
            gst_event_set_seqnum(eos, self->seqnum);
        gst_pad_push_event(self->srcpad, eos);
    }
    gst_pad_pause_task(self->srcpad);
}

/* ---- seeking and queries ------------------------------------------------------------ */

static gboolean song_length(ZembrolDec* self, guint64* frames)
{
    GST_OBJECT_LOCK(self);
    gboolean known = self->engine != NULL && self->has_length;
    *frames = self->length;
    GST_OBJECT_UNLOCK(self);
    return known;
}

static gboolean handle_seek(ZembrolDec* self, GstEvent* event)
{
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    if (format != GST_FORMAT_TIME || rate <= 0.0) {
        GST_DEBUG_OBJECT(self, "only forward seeks in time are served");
        return FALSE;
    }
    if (self->engine == NULL)
        return FALSE;
    guint32 seqnum = gst_event_get_seqnum(event);
    gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    if (flush) {
        GstEvent* flush_start = gst_event_new_flush_start();
        gst_event_set_seqnum(flush_start, seqnum);
        gst_pad_push_event(self->srcpad, flush_start);
    } else {
        gst_pad_pause_task(self->srcpad);
    }
    GST_PAD_STREAM_LOCK(self->srcpad);

    GstSegment segment = self->segment;
    gboolean update = FALSE;
    gst_segment_do_seek(&segment, rate, format, flags, start_type, start, stop_type, stop, &update);
    guint64 frame = time_to_frame(segment.start);
    zembrol_seek(self->engine, frame);
    segment.position = frame_to_time(frame);
    segment.time = segment.start;
    self->stop_frame = GST_CLOCK_TIME_IS_VALID(segment.stop) ? time_to_frame(segment.stop) : G_MAXUINT64;
    self->segment = segment;
    self->need_segment = TRUE;
    self->discont = TRUE;
    self->seqnum = seqnum;

    if (flush) {
        GstEvent* flush_stop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(flush_stop, seqnum);
        gst_pad_push_event(self->srcpad, flush_stop);
    }
    if (flags & GST_SEEK_FLAG_SEGMENT) {
        gst_element_post_message(GST_ELEMENT(self),
                                 gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME,
                                                               (gint64)segment.start));
    }
    gst_pad_start_task(self->srcpad, render_loop, self, NULL);
    GST_PAD_STREAM_UNLOCK(self->srcpad);
    return TRUE;
}

static gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        gboolean handled = handle_seek(self, event);
        gst_event_unref(event);
        return handled;
    }
    /* Upstream holds nothing more to give: everything else ends here. */
    if (GST_EVENT_TYPE(event) == GST_EVENT_QOS || GST_EVENT_TYPE(event) == GST_EVENT_NAVIGATION ||
        GST_EVENT_TYPE(event) == GST_EVENT_LATENCY || GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE) {
        gst_event_unref(event);
        return TRUE;
    }
    return gst_pad_event_default(pad, parent, event);
}

static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
        GstFormat format;
        gst_query_parse_duration(query, &format, NULL);
        guint64 frames = 0;
        if (!song_length(self, &frames))
            return FALSE;
        if (format == GST_FORMAT_TIME)
            gst_query_set_duration(query, format, (gint64)frame_to_time(frames));
        else if (format == GST_FORMAT_DEFAULT)
            gst_query_set_duration(query, format, (gint64)frames);
        else if (format == GST_FORMAT_BYTES)
            gst_query_set_duration(query, format, (gint64)frames * 4);
        else
            return FALSE;
        return TRUE;
    }
    case GST_QUERY_POSITION: {
        GstFormat format;
        gst_query_parse_position(query, &format, NULL);
        if (format != GST_FORMAT_TIME || self->engine == NULL)
            return FALSE;
        GST_OBJECT_LOCK(self);
        gint64 position = (gint64)self->segment.position;
        GST_OBJECT_UNLOCK(self);
        gst_query_set_position(query, format, position);
        return TRUE;
    }
    case GST_QUERY_SEEKING: {
        GstFormat format;
        gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
        if (format != GST_FORMAT_TIME)
            return FALSE;
        guint64 frames = 0;
        gboolean known = song_length(self, &frames);
        gst_query_set_seeking(query, format, TRUE, 0, known ? (gint64)frame_to_time(frames) : -1);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

/* ---- the sink pad: gathering the song ------------------------------------------------- */

static GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer)
{
    (void)pad;
    ZembrolDec* self = ZEMBROL_DEC(parent);
    if (self->engine != NULL) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    const gsize held = gst_adapter_available(self->adapter);
    if (held >= MAX_SONG_BYTES) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    if (held + gst_buffer_get_size(buffer) > MAX_SONG_BYTES)
        gst_buffer_resize(buffer, 0, (gssize)(MAX_SONG_BYTES - held));
    gst_adapter_push(self->adapter, buffer);
    return GST_FLOW_OK;
}

static gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    ZembrolDec* self = ZEMBROL_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS: {
        gst_event_unref(event);
        if (self->engine != NULL)
            return TRUE;
        read_title(self);
        /* On failure the error message ends the pipeline: no stream was
         * started downstream, so there is nothing to end there. */
        if (!load_song(self))
            return FALSE;
        gst_segment_init(&self->segment, GST_FORMAT_TIME);
        self->need_segment = TRUE;
        self->need_tags = TRUE;
        self->discont = TRUE;
        self->stop_frame = G_MAXUINT64;
        self->seqnum = 0;
        push_stream_start(self);
        return gst_pad_start_task(self->srcpad, render_loop, self, NULL);
    }
    /* The element makes its own stream: upstream's describe the song's bytes. */
    case GST_EVENT_STREAM_START:
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_TAG:
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        gst_adapter_clear(self->adapter);
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_START:
        gst_event_unref(event);
        return TRUE;
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

/* ---- the element ---------------------------------------------------------------------- */

static void reset(ZembrolDec* self)
{
    gst_adapter_clear(self->adapter);
    zembrol_engine_free(self->engine);
    self->engine = NULL;
    self->has_length = FALSE;
    /* Loaded again with the next song, so a changed data property counts. */
    zembrol_data_free(self->data);
    self->data = NULL;
    g_free(self->title);
    self->title = NULL;
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition)
{
    ZembrolDec* self = ZEMBROL_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
        reset(self);
    GstStateChangeReturn result =
        GST_ELEMENT_CLASS(zembrol_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        /* The pads' deactivation has stopped the task. */
        reset(self);
    }
    return result;
}

static gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active)
{
    (void)parent;
    if (mode == GST_PAD_MODE_PUSH && !active)
        return gst_pad_stop_task(pad);
    return TRUE;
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
    g_object_unref(self->adapter);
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
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    element_class->change_state = change_state;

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
    self->adapter = gst_adapter_new();
    self->stop_frame = G_MAXUINT64;
    gst_segment_init(&self->segment, GST_FORMAT_TIME);

    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, src_event);
    gst_pad_set_query_function(self->srcpad, src_query);
    gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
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

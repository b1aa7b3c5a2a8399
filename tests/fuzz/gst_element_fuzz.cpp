// What zembroldec reads: its settings (loops, fade, the mute and solo track
// lists), the song's bytes as upstream hands them over in buffers of any
// size, and the type finder's first bytes. The element is driven through
// its own pads, as a pipeline would, without one: a source pad of ours
// pushes the song and upstream's EOS, a sink pad of ours takes what the
// element renders until a budget of frames. A song the engine refuses ends
// in an error message on the element's bus; one it loads gives exactly the
// frames the engine gives for the same settings, its duration query
// agreeing with the frames when the song ends within the budget.
//
// The input: a byte of loop count, a byte of fade, a byte of buffer size,
// the mute list, NUL, the solo list, NUL, then the song.
#include "engine_check.h"

#include "app/render/track_names.h"

#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

extern "C" void gst_plugin_zembrol_register(void);

namespace {

constexpr int64_t frame_budget = 3 * 4096 + 100;

struct Received {
    GMutex lock;
    GCond changed;
    bool ended = false;
    std::vector<uint8_t> bytes;
};

Received* received_of(GstPad* pad) { return static_cast<Received*>(gst_pad_get_element_private(pad)); }

GstFlowReturn take_buffer(GstPad* pad, GstObject*, GstBuffer* buffer)
{
    Received* received = received_of(pad);
    GstMapInfo map;
    FUZZ_CHECK(gst_buffer_map(buffer, &map, GST_MAP_READ));
    g_mutex_lock(&received->lock);
    received->bytes.insert(received->bytes.end(), map.data, map.data + map.size);
    const bool enough = received->bytes.size() >= 4 * static_cast<size_t>(frame_budget);
    g_mutex_unlock(&received->lock);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return enough ? GST_FLOW_EOS : GST_FLOW_OK;
}

gboolean take_event(GstPad* pad, GstObject*, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
        Received* received = received_of(pad);
        g_mutex_lock(&received->lock);
        received->ended = true;
        g_cond_signal(&received->changed);
        g_mutex_unlock(&received->lock);
    }
    gst_event_unref(event);
    return TRUE;
}

// The frames the engine itself gives for the song at these settings, up to
// the budget.
std::vector<uint8_t> engine_frames(const uint8_t* song, size_t size, int loops, double fade_seconds, uint16_t mask)
{
    zembrol_data* data = nullptr;
    FUZZ_CHECK(zembrol_data_load(scratch_data_folder().c_str(), &data) == ZEMBROL_OK);
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(data, &engine) == ZEMBROL_OK);
    static const uint8_t nothing[1] = {};
    FUZZ_CHECK(zembrol_load_song_memory(engine, size > 0 ? song : nothing, size) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_set_loop_count(engine, loops) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_set_track_mask(engine, mask) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_set_fade(engine, static_cast<uint64_t>(std::llround(fade_seconds * ZEMBROL_SAMPLE_RATE))) ==
               ZEMBROL_OK);
    std::vector<uint8_t> bytes(4 * static_cast<size_t>(frame_budget));
    int count = 0, ended = 0;
    FUZZ_CHECK(zembrol_render(engine, bytes.data(), static_cast<int>(frame_budget), &count, &ended) == ZEMBROL_OK);
    bytes.resize(4 * static_cast<size_t>(count));
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    return bytes;
}

// A NUL-ended piece of the input, moved past.
std::string take_text(const uint8_t*& at, const uint8_t* end)
{
    std::string text;
    while (at < end && *at != 0)
        text += static_cast<char>(*at++);
    if (at < end)
        ++at;
    return text;
}

void check_type_finder(const uint8_t* song, size_t size)
{
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    GstCaps* caps = gst_type_find_helper_for_data(nullptr, song, size, &probability);
    const bool magic = size >= 6 && (std::memcmp(song, "Org-01", 6) == 0 || std::memcmp(song, "Org-02", 6) == 0);
    FUZZ_CHECK((caps != nullptr) == magic);
    if (caps != nullptr) {
        FUZZ_CHECK(gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-organya"));
        gst_caps_unref(caps);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The element alone: no plugin of the system is scanned or loaded.
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
    g_setenv("GST_REGISTRY_UPDATE", "no", TRUE);
    g_setenv("GST_REGISTRY_1_0", (scratch_data_folder() + "registry.bin").c_str(), TRUE);
    gst_init(nullptr, nullptr);
    gst_plugin_zembrol_register();
    use_short_drums();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int loops = data[0] % 8 == 7 ? ZEMBROL_LOOP_FOREVER : data[0] % 8;
    const double fade_seconds = data[1] / 64.0;
    const size_t piece = 1 + data[2] % 64 * (data[2] >= 128 ? 64 : 1);
    const uint8_t* at = data + 3;
    const uint8_t* end = data + size;
    const std::string mute = take_text(at, end);
    const std::string solo = take_text(at, end);
    const uint8_t* song = at;
    const size_t song_size = static_cast<size_t>(end - at);
    check_type_finder(song, song_size);

    GstElement* element = gst_element_factory_make("zembroldec", nullptr);
    FUZZ_CHECK(element != nullptr);
    g_object_set(element, "loops", loops, "fade", fade_seconds, "data", scratch_data_folder().c_str(), nullptr);
    // An empty list is the property left unset.
    if (!mute.empty())
        g_object_set(element, "mute", mute.c_str(), nullptr);
    if (!solo.empty())
        g_object_set(element, "solo", solo.c_str(), nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(element, bus);

    Received received;
    g_mutex_init(&received.lock);
    g_cond_init(&received.changed);
    GstPad* upstream = gst_pad_new("upstream", GST_PAD_SRC);
    GstPad* downstream = gst_pad_new("downstream", GST_PAD_SINK);
    gst_pad_set_element_private(downstream, &received);
    gst_pad_set_chain_function(downstream, take_buffer);
    gst_pad_set_event_function(downstream, take_event);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    GstPad* src = gst_element_get_static_pad(element, "src");
    FUZZ_CHECK(gst_pad_link(upstream, sink) == GST_PAD_LINK_OK);
    FUZZ_CHECK(gst_pad_link(src, downstream) == GST_PAD_LINK_OK);
    gst_pad_set_active(upstream, TRUE);
    gst_pad_set_active(downstream, TRUE);
    FUZZ_CHECK(gst_element_set_state(element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);

    gst_pad_push_event(upstream, gst_event_new_stream_start("fuzz"));
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-organya");
    gst_pad_push_event(upstream, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(upstream, gst_event_new_segment(&segment));
    for (size_t offset = 0; offset < song_size; offset += piece) {
        const size_t length = std::min(piece, song_size - offset);
        GstBuffer* buffer = gst_buffer_new_memdup(song + offset, length);
        FUZZ_CHECK(gst_pad_push(upstream, buffer) == GST_FLOW_OK);
    }
    const bool started = gst_pad_push_event(upstream, gst_event_new_eos());

    // The lists as the command reads its --mute and --solo; an empty or
    // blank one names no track for the element (the property unset), where
    // the command calls it a slip.
    const auto blank = [](const std::string& list) {
        return std::all_of(list.begin(), list.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    };
    uint16_t muted = 0, soloed = 0;
    const bool lists_read = (blank(mute) || add_tracks(mute, muted).ok) &&
                            (blank(solo) || add_tracks(solo, soloed).ok);
    const uint16_t mask = static_cast<uint16_t>((soloed != 0 ? soloed : 0xFFFF) & ~muted);

    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    zembrol_engine* probe = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &probe) == ZEMBROL_OK);
    static const uint8_t nothing[1] = {};
    const bool loads = zembrol_load_song_memory(probe, song_size > 0 ? song : nothing, song_size) == ZEMBROL_OK;
    zembrol_engine_free(probe);
    if (!started) {
        // Refused: the song, or a track list, said why on the bus.
        FUZZ_CHECK(error != nullptr);
        GError* message = nullptr;
        gst_message_parse_error(error, &message, nullptr);
        FUZZ_CHECK(message != nullptr && message->message[0] != '\0');
        g_error_free(message);
    } else {
        FUZZ_CHECK(loads && lists_read);
        g_mutex_lock(&received.lock);
        const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
        while (!received.ended)
            FUZZ_CHECK(g_cond_wait_until(&received.changed, &received.lock, deadline));
        g_mutex_unlock(&received.lock);
        {
            const std::vector<uint8_t> expected = engine_frames(song, song_size, loops, fade_seconds, mask);
            FUZZ_CHECK(received.bytes.size() >= expected.size());
            FUZZ_CHECK(std::memcmp(received.bytes.data(), expected.data(), expected.size()) == 0);
            gint64 duration = -1;
            const bool known = gst_pad_query_duration(src, GST_FORMAT_TIME, &duration);
            if (expected.size() < 4 * static_cast<size_t>(frame_budget)) {
                // The song ended within the budget: the element said how long it is.
                FUZZ_CHECK(received.bytes.size() == expected.size());
                FUZZ_CHECK(known && duration == static_cast<gint64>(gst_util_uint64_scale_int(
                                                    expected.size() / 4, GST_SECOND, ZEMBROL_SAMPLE_RATE)));
            }
        }
    }
    if (error != nullptr)
        gst_message_unref(error);
    // Refused only for what the engine or the command would refuse too.
    if (!started)
        FUZZ_CHECK(!loads || !lists_read);

    FUZZ_CHECK(gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
    gst_pad_set_active(upstream, FALSE);
    gst_pad_set_active(downstream, FALSE);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(upstream);
    gst_object_unref(downstream);
    gst_element_set_bus(element, nullptr);
    gst_object_unref(bus);
    gst_object_unref(element);
    g_cond_clear(&received.changed);
    g_mutex_clear(&received.lock);
    return 0;
}

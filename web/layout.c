/* The C interface's records and constants as this very module has them,
 * for the JavaScript binding (web/src/binding.js): every offset and size is
 * the compiler's own, taken from include/zembrol.h when the module is built,
 * so the binding holds no number of the header's and can't be paired with
 * another build's. zembrol_web_layout() gives them as one JSON text:
 *
 *   {"pointer": 4,
 *    "records": {"song_info": {"size": 112, "fields": {"step_ms": {"at": 4, "type": "u16"},
 *                "note_count": {"at": 16, "type": "u16", "count": 16}, ...}}, ...},
 *    "constants": {"OK": 0, "LOOP_FOREVER": -1, ...},
 *    "event_types": {"1": "step", ...}}
 *
 * A type is u8, u16, u32, u64, i8, i16, i32, i64 or f64; count is there
 * for an array. */
#include <stddef.h>
#include <stdint.h>

#include <emscripten/emscripten.h>

#include "zembrol.h"

/* Big enough for every record below; writing stops short of the end. */
static char layout[8192];
static size_t used;

static void put_text(const char* text) {
    while (*text != '\0' && used + 1 < sizeof layout)
        layout[used++] = *text++;
    layout[used] = '\0';
}

static void put_number(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        put_text("-");
    char text[2] = {0, 0};
    while (n > 0) {
        text[0] = digits[--n];
        put_text(text);
    }
}

/* A comma before every member but a record's first. */
static int first_member;

static void put_key(const char* name) {
    if (!first_member)
        put_text(",");
    first_member = 0;
    put_text("\"");
    put_text(name);
    put_text("\":");
}

static void open_object(const char* name) {
    put_key(name);
    put_text("{");
    first_member = 1;
}

static void close_object(void) {
    put_text("}");
    first_member = 0;
}

static const char* type_name(size_t size, int is_signed, int is_float) {
    if (is_float)
        return size == 8 ? "f64" : "f32";
    switch (size) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
    }
}

static void put_field(const char* name, size_t at, size_t size, int is_signed, int is_float, size_t count) {
    open_object(name);
    put_key("at");
    put_number((long long)at);
    put_key("type");
    put_text("\"");
    put_text(type_name(size, is_signed, is_float));
    put_text("\"");
    if (count > 0) {
        put_key("count");
        put_number((long long)count);
    }
    close_object();
}

#define IS_FLOAT(value) _Generic((value), float: 1, double: 1, default: 0)
/* An integer type's -1 is below 0 only when it is signed; floats are. */
#define IS_SIGNED(value) ((__typeof__(value))-1 < 0)
#define FIELD(record, name)                                                              \
    put_field(#name, offsetof(record, name), sizeof(((record*)0)->name),               \
              IS_SIGNED(((record*)0)->name), IS_FLOAT(((record*)0)->name), 0)
#define ARRAY(record, name)                                                              \
    put_field(#name, offsetof(record, name), sizeof(((record*)0)->name[0]),            \
              IS_SIGNED(((record*)0)->name[0]), IS_FLOAT(((record*)0)->name[0]),        \
              sizeof(((record*)0)->name) / sizeof(((record*)0)->name[0]))
#define RECORD(name, record)                                                             \
    open_object(name);                                                                   \
    put_key("size");                                                                     \
    put_number((long long)sizeof(record));                                              \
    open_object("fields")
#define END_RECORD() close_object(); close_object()
#define CONSTANT(name)                                                                   \
    put_key(#name);                                                                      \
    put_number((long long)(ZEMBROL_##name))

/* The records grow at their end, as the header lets them: the build stops
 * here when a field was added after the one the layout names last, until
 * the layout names it too. */
#define ENDS_WITH(record, name)                                                          \
    _Static_assert((offsetof(record, name) + sizeof(((record*)0)->name) + _Alignof(record) - 1) /  \
                           _Alignof(record) * _Alignof(record) ==                       \
                       sizeof(record),                                                   \
                   #record " has a field after " #name " that the layout leaves out")
ENDS_WITH(zembrol_song_info, damaged);
ENDS_WITH(zembrol_note, pan);
ENDS_WITH(zembrol_loop, searched_frames);
ENDS_WITH(zembrol_event, gain);

static void put_records(void) {
    RECORD("song_info", zembrol_song_info);
    FIELD(zembrol_song_info, size);
    FIELD(zembrol_song_info, step_ms);
    FIELD(zembrol_song_info, loop_start);
    FIELD(zembrol_song_info, loop_end);
    ARRAY(zembrol_song_info, note_count);
    ARRAY(zembrol_song_info, wave_index);
    ARRAY(zembrol_song_info, one_shot);
    ARRAY(zembrol_song_info, fine_tune);
    ARRAY(zembrol_song_info, header_bytes);
    FIELD(zembrol_song_info, version);
    FIELD(zembrol_song_info, file_bytes);
    FIELD(zembrol_song_info, expected_bytes);
    FIELD(zembrol_song_info, damaged);
    END_RECORD();

    RECORD("note", zembrol_note);
    FIELD(zembrol_note, size);
    FIELD(zembrol_note, position);
    FIELD(zembrol_note, key);
    FIELD(zembrol_note, length);
    FIELD(zembrol_note, volume);
    FIELD(zembrol_note, pan);
    END_RECORD();

    RECORD("loop", zembrol_loop);
    FIELD(zembrol_loop, size);
    FIELD(zembrol_loop, loop_start);
    FIELD(zembrol_loop, loop_length);
    FIELD(zembrol_loop, exact);
    FIELD(zembrol_loop, differing_samples);
    FIELD(zembrol_loop, largest_step);
    FIELD(zembrol_loop, passes);
    FIELD(zembrol_loop, proven);
    FIELD(zembrol_loop, searched_frames);
    END_RECORD();

    RECORD("event", zembrol_event);
    FIELD(zembrol_event, size);
    FIELD(zembrol_event, type);
    FIELD(zembrol_event, offset);
    FIELD(zembrol_event, step);
    FIELD(zembrol_event, frame);
    FIELD(zembrol_event, wraps);
    FIELD(zembrol_event, track);
    FIELD(zembrol_event, key);
    FIELD(zembrol_event, volume);
    FIELD(zembrol_event, pan);
    FIELD(zembrol_event, gain);
    END_RECORD();
}

static void put_constants(void) {
    CONSTANT(OK);
    CONSTANT(SAMPLE_RATE);
    CONSTANT(CHANNELS);
    CONSTANT(TRACKS);
    CONSTANT(MELODY_TRACKS);
    CONSTANT(ALL_TRACKS);
    CONSTANT(MAX_CHUNK_FRAMES);
    CONSTANT(LOOP_FOREVER);
    CONSTANT(MAX_LOOP_COUNT);
    CONSTANT(NO_VALUE);
    CONSTANT(MIN_EVENTS);
}

/* An event type's number, as JSON's keys are, to the binding's name for it. */
static void put_event_type(int type, const char* name) {
    if (!first_member)
        put_text(",");
    first_member = 0;
    put_text("\"");
    put_number(type);
    put_text("\":\"");
    put_text(name);
    put_text("\"");
}

#define EVENT_TYPE(name, text) put_event_type(ZEMBROL_EVENT_##name, text)

static void put_event_types(void) {
    EVENT_TYPE(STEP, "step");
    EVENT_TYPE(WRAP, "wrap");
    EVENT_TYPE(NOTE_ON, "note_on");
    EVENT_TYPE(NOTE_OFF, "note_off");
    EVENT_TYPE(NOTE_CHANGE, "note_change");
    EVENT_TYPE(END, "end");
}

EMSCRIPTEN_KEEPALIVE const char* zembrol_web_layout(void) {
    if (used == 0) {
        put_text("{");
        first_member = 1;
        put_key("pointer");
        put_number((long long)sizeof(void*));
        open_object("records");
        put_records();
        close_object();
        open_object("constants");
        put_constants();
        close_object();
        open_object("event_types");
        put_event_types();
        close_object();
        put_text("}");
    }
    return layout;
}

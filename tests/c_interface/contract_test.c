/* The interface's contract, call by call, from C against the shared library:
 * each call in each state of an engine gives its documented code, and a
 * failing call leaves a message of its own (never the text of an earlier
 * failure), while a call that succeeds leaves none.
 * Built twice: against the header of today, and against 1.0's
 * (tests/c_interface/v1.0/zembrol.h), whose program must run unchanged
 * against this library; the rows of later calls are left out of that one.
 * Usage: contract_test DATA_FOLDER SONG */
#define _POSIX_C_SOURCE 200809L /* setenv, strdup */
#include <zembrol.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Drives a table of small wrappers, each fixing the arguments of a library call, through a fresh
   engine for each pairing of row and state, and compares the code and the message with what the
   row expects. The enumerators index both the state names and a row's expected codes, so their
   order has to match those lists. main first builds the engines that some rows copy from, runs the
   table, then checks what needs no such state: null objects, data loading, result texts, versions
   and track lists. Mismatches add to one count that decides the exit status. The wrappers share
   static buffers and source engines, so the calls run one after another. */
enum state { NO_SONG, FAILED_LOAD, PLAYING, ENDED, FOREVER, STATE_COUNT };
/* Indexed by enum state. A state added to the enum without a name here would leave a null pointer,
   which the label of each table check then passes to %s. */
static const char* const state_names[STATE_COUNT] = {"no song", "failed load", "playing", "ended", "forever"};

/* Borrowed from argv, and set by main before the first engine is made; engine_in and the copy
   rows' setup both load this file. */
static const char* song_path;
/* Raised by check alone. Any count above zero makes main return 1, while a setup that can't be
   completed stops the program with 2, so the two outcomes can be told apart. */
static int failures;

/* Reports a mismatch and carries on, so that one run shows each of them. Callers format detail
   before the outcome is known, so it often describes a check that passed and is then not printed. */
static void check(int ok, const char* what, const char* detail)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s %s\n", what, detail);
        failures++;
    }
}

/* An engine in the state asked for; its message then holds a text no call
 * under test can give, so that a stale message shows. */
static zembrol_engine* engine_in(zembrol_data* data, enum state state)
{
    zembrol_engine* engine = NULL;
    /* Setup leaves the program instead of going through check: if the state can't be reached, the
       results of the rows in it would mean nothing. */
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK)
        exit(2);
    /* NO_SONG skips the load through the short circuit. FAILED_LOAD needs the missing path to give
       exactly the song error, and the other three states need the real song to load. PLAYING takes
       no further step: it is a loaded engine that has rendered nothing yet. */
    if (state != NO_SONG && zembrol_load_song_file(engine, state == FAILED_LOAD ? "/no/such/song.org" : song_path) !=
                                (state == FAILED_LOAD ? ZEMBROL_ERROR_SONG : ZEMBROL_OK))
        exit(2);
    /* Reaches the end by playing to it. The loop count has to be finite first, as a song looped
       for ever would keep this loop running; the engine then keeps count 0 for the row's call. */
    if (state == ENDED) {
        /* A frame is two samples, so the 4096 frames asked for in each round fill this exactly. */
        int16_t frames[2 * 4096];
        int count, ended = 0;
        zembrol_set_loop_count(engine, 0);
        while (!ended)
            zembrol_render(engine, frames, 4096, &count, &ended);
    }
    if (state == FOREVER)
        zembrol_set_loop_count(engine, ZEMBROL_LOOP_FOREVER);
    /* A failure of its own, so that the message is stale for what follows. */
    zembrol_note note;
    /* Size 0 is refused as an argument whether or not a song is loaded, so the same code can be
       required in all five states. This has to stay the last call on the engine: a later
       successful one would clear the message. */
    note.size = 0;
    if (zembrol_note_get(engine, 0, 0, &note) != ZEMBROL_ERROR_ARGUMENT)
        exit(2);
    /* The caller owns the engine and frees it; main does so after each row's checks. */
    return engine;
}

/* The one shape a table row can hold. A wrapper supplies all arguments but the engine and hands
   back the code to compare, so output values go unchecked unless the wrapper turns a wrong one
   into another code. */
typedef zembrol_result (*call_fn)(zembrol_engine*);

/* Room for the largest chunk a call may ask for, at two samples a frame. The samples aren't looked
   at, so rows can overwrite each other's. */
static int16_t frames[2 * ZEMBROL_MAX_CHUNK_FRAMES];
static float track_frames[2 * 64];

static zembrol_result render_64(zembrol_engine* e) { return zembrol_render(e, frames, 64, NULL, NULL); }
static zembrol_result render_0(zembrol_engine* e) { return zembrol_render(e, frames, 0, NULL, NULL); }
/* One frame over the limit, and so one more than the shared buffer holds: the count has to be
   refused before anything is written. */
static zembrol_result render_too_many(zembrol_engine* e)
{
    return zembrol_render(e, frames, ZEMBROL_MAX_CHUNK_FRAMES + 1, NULL, NULL);
}
static zembrol_result render_most(zembrol_engine* e)
{
    return zembrol_render(e, frames, ZEMBROL_MAX_CHUNK_FRAMES, NULL, NULL);
}
static zembrol_result render_null(zembrol_engine* e) { return zembrol_render(e, NULL, 64, NULL, NULL); }
static zembrol_result render_tracks_64(zembrol_engine* e)
{
    /* Null entries stand for tracks that aren't wanted. Only track 3 gets a buffer, and the mix is
       null as well, so this asks for a single track and nothing else. */
    float* tracks[ZEMBROL_TRACKS] = {0};
    tracks[3] = track_frames;
    return zembrol_render_tracks(e, NULL, tracks, 64, NULL, NULL);
}
static zembrol_result load_null(zembrol_engine* e) { return zembrol_load_song_file(e, NULL); }
static zembrol_result load_memory_null(zembrol_engine* e) { return zembrol_load_song_memory(e, NULL, 10); }
/* Differs from the row before only in the length. Null with 10 bytes is a bad argument, while null
   with 0 bytes is an empty song, which fails as a song and not as an argument. */
static zembrol_result load_memory_empty(zembrol_engine* e) { return zembrol_load_song_memory(e, NULL, 0); }
static zembrol_result loops_forever(zembrol_engine* e) { return zembrol_set_loop_count(e, ZEMBROL_LOOP_FOREVER); }
static zembrol_result loops_99(zembrol_engine* e) { return zembrol_set_loop_count(e, 99); }
/* 99 and 100 lie on either side of the highest count, so the pair pins the limit itself and not
   just that large counts are refused. */
static zembrol_result loops_100(zembrol_engine* e) { return zembrol_set_loop_count(e, 100); }
static zembrol_result loops_minus_2(zembrol_engine* e) { return zembrol_set_loop_count(e, -2); }
static zembrol_result loops_get_null(zembrol_engine* e) { return zembrol_get_loop_count(e, NULL); }
static zembrol_result fade_some(zembrol_engine* e) { return zembrol_set_fade(e, 44100); }
/* The cast comes before the shift because 1 << 40 doesn't fit a 32-bit int. The value is 2^40 + 1,
   one past the longest fade. */
static zembrol_result fade_too_long(zembrol_engine* e) { return zembrol_set_fade(e, ((uint64_t)1 << 40) + 1); }
static zembrol_result fade_get_null(zembrol_engine* e) { return zembrol_get_fade(e, NULL); }
/* An empty mask is a valid setting, not an error, and like the other settings it can be made
   before a song is loaded. */
static zembrol_result mask_none(zembrol_engine* e) { return zembrol_set_track_mask(e, 0); }
static zembrol_result mask_get_null(zembrol_engine* e) { return zembrol_get_track_mask(e, NULL); }
static zembrol_result loops_get(zembrol_engine* e)
{
    int loops;
    return zembrol_get_loop_count(e, &loops);
}
static zembrol_result fade_get(zembrol_engine* e)
{
    uint64_t fade;
    return zembrol_get_fade(e, &fade);
}
static zembrol_result mask_get(zembrol_engine* e)
{
    uint16_t mask;
    return zembrol_get_track_mask(e, &mask);
}
/* Asks about a frame of the song's timeline and not about the engine's position, so an engine that
   has ended answers like one that is playing. */
static zembrol_result step_at_frame_0(zembrol_engine* e)
{
    int32_t step;
    return zembrol_step_at(e, 0, &step);
}
#if ZEMBROL_VERSION_MINOR >= 1
static zembrol_result tempo_double(zembrol_engine* e) { return zembrol_set_tempo(e, 2.0); }
static zembrol_result tempo_slowest(zembrol_engine* e) { return zembrol_set_tempo(e, ZEMBROL_MIN_TEMPO); }
static zembrol_result tempo_too_fast(zembrol_engine* e) { return zembrol_set_tempo(e, 4.01); }
/* NaN compares false with both ends of the range, so a test for "below the lowest or above the
   highest" would let it through. This row requires that it is refused like 4.01. */
static zembrol_result tempo_nan(zembrol_engine* e) { return zembrol_set_tempo(e, 0.0 / 0.0); }
static zembrol_result tempo_get(zembrol_engine* e)
{
    double tempo;
    return zembrol_get_tempo(e, &tempo);
}
static zembrol_result tempo_get_null(zembrol_engine* e) { return zembrol_get_tempo(e, NULL); }
/* Shared by the event rows and just as long as the smallest room the call accepts: 64 records, so
   that events_too_few offers 63. */
static zembrol_event events[ZEMBROL_MIN_EVENTS];
static zembrol_result events_64(zembrol_engine* e)
{
    /* The caller states the record's size in the first element. It is set again before each call
       because events_unsized leaves a 0 in this shared array. */
    events[0].size = sizeof events[0];
    return zembrol_render_events(e, frames, 64, NULL, NULL, events, ZEMBROL_MIN_EVENTS, NULL);
}
/* Null frames are allowed here, unlike in render_null: the song moves on and reports its events
   without giving out samples. */
static zembrol_result events_unmixed(zembrol_engine* e)
{
    events[0].size = sizeof events[0];
    return zembrol_render_events(e, NULL, 4096, NULL, NULL, events, ZEMBROL_MIN_EVENTS, NULL);
}
static zembrol_result events_null(zembrol_engine* e)
{
    return zembrol_render_events(e, frames, 64, NULL, NULL, NULL, ZEMBROL_MIN_EVENTS, NULL);
}
static zembrol_result events_too_few(zembrol_engine* e)
{
    events[0].size = sizeof events[0];
    return zembrol_render_events(e, frames, 64, NULL, NULL, events, ZEMBROL_MIN_EVENTS - 1, NULL);
}
static zembrol_result events_unsized(zembrol_engine* e)
{
    events[0].size = 0;
    return zembrol_render_events(e, frames, 64, NULL, NULL, events, ZEMBROL_MIN_EVENTS, NULL);
}
static zembrol_result events_0_frames(zembrol_engine* e)
{
    events[0].size = sizeof events[0];
    return zembrol_render_events(e, frames, 0, NULL, NULL, events, ZEMBROL_MIN_EVENTS, NULL);
}
static zembrol_result seek_step_start(zembrol_engine* e) { return zembrol_seek_step(e, 0, 0); }
/* Passes after the first play only the steps from the loop start on, so the step has to come from
   the song. With a loop start of 16 and a first pass of 64 steps, step 0 has no frame in pass 1,
   while step 16 starts it, 64 steps into the song. Without a song the info call fails, and the
   fallback of 0 lets the seek itself give the state error that the row expects. */
static zembrol_result seek_step_second_pass(zembrol_engine* e)
{
    zembrol_song_info info;
    info.size = sizeof info;
    if (zembrol_song_info_get(e, &info) != ZEMBROL_OK)
        info.loop_start = 0;
    return zembrol_seek_step(e, info.loop_start, 1);
}
/* By the timing formulas, pass 1000000 starts after the first pass and 999999 loop passes. With 64
   and 48 steps that is 64 + 48 * 999999 = 48000016 steps, far past the end of a song with a finite
   loop count but still well inside 64 bits in frames. */
static zembrol_result seek_step_far_pass(zembrol_engine* e)
{
    zembrol_song_info info;
    info.size = sizeof info;
    if (zembrol_song_info_get(e, &info) != ZEMBROL_OK)
        info.loop_start = 0;
    return zembrol_seek_step(e, info.loop_start, 1000000);
}
/* Step -1 and pass -1 are refused only once a song is loaded. Without one the missing song is
   reported first, unlike the null and size errors, which come before the state. */
static zembrol_result seek_step_none(zembrol_engine* e) { return zembrol_seek_step(e, -1, 0); }
static zembrol_result seek_step_pass_minus_1(zembrol_engine* e) { return zembrol_seek_step(e, 0, -1); }
#endif
/* The one query in the table that depends on the loop count: a song looped for ever has no length,
   so FOREVER gives the state error while PLAYING and ENDED succeed. */
static zembrol_result length(zembrol_engine* e)
{
    uint64_t frames_out;
    return zembrol_length(e, &frames_out);
}
static zembrol_result length_null(zembrol_engine* e) { return zembrol_length(e, NULL); }
static zembrol_result wrap_1(zembrol_engine* e)
{
    uint64_t frame;
    return zembrol_wrap_frame(e, 1, &frame);
}
/* Wraps count from 1, as wrap 0 would be the song's start. The number is refused even when no song
   is loaded. */
static zembrol_result wrap_0(zembrol_engine* e)
{
    uint64_t frame;
    return zembrol_wrap_frame(e, 0, &frame);
}
/* The second argument bounds the search in frames. 2^30 leaves ample room for the example song,
   while find_loop_no_room allows a single frame and gets the state error in all five states. */
static zembrol_result find_loop(zembrol_engine* e)
{
    zembrol_loop loop;
    loop.size = sizeof loop;
    return zembrol_find_loop(e, 1u << 30, &loop);
}
static zembrol_result find_loop_unsized(zembrol_engine* e)
{
    zembrol_loop loop;
    loop.size = 0;
    return zembrol_find_loop(e, 1u << 30, &loop);
}
static zembrol_result find_loop_null(zembrol_engine* e) { return zembrol_find_loop(e, 1u << 30, NULL); }
static zembrol_result find_loop_no_room(zembrol_engine* e)
{
    zembrol_loop loop;
    loop.size = sizeof loop;
    return zembrol_find_loop(e, 1, &loop);
}
static zembrol_result position(zembrol_engine* e)
{
    uint64_t frame;
    return zembrol_position(e, &frame);
}
static zembrol_result position_null(zembrol_engine* e) { return zembrol_position(e, NULL); }
static zembrol_result step_now(zembrol_engine* e)
{
    int32_t step;
    return zembrol_current_step(e, &step);
}
static zembrol_result step_null(zembrol_engine* e) { return zembrol_step_at(e, 0, NULL); }
static zembrol_result seek_middle(zembrol_engine* e) { return zembrol_seek(e, 100000); }
/* The largest position the type can hold, so the row also covers a frame number that has no room
   left for adding to it. */
static zembrol_result seek_far(zembrol_engine* e) { return zembrol_seek(e, UINT64_MAX); }
static zembrol_result restart(zembrol_engine* e) { return zembrol_restart(e); }
static zembrol_result info_sized(zembrol_engine* e)
{
    zembrol_song_info info;
    info.size = sizeof info;
    return zembrol_song_info_get(e, &info);
}
/* A record that doesn't state its size is refused before the state is looked at, so this gives the
   argument error even without a song, where info_sized gives the state error. */
static zembrol_result info_unsized(zembrol_engine* e)
{
    zembrol_song_info info;
    info.size = 0;
    return zembrol_song_info_get(e, &info);
}
static zembrol_result info_null(zembrol_engine* e) { return zembrol_song_info_get(e, NULL); }
static zembrol_result note_first_drum(zembrol_engine* e)
{
    zembrol_note note;
    note.size = sizeof note;
    return zembrol_note_get(e, 8, 0, &note);
}
/* Tracks run from 0 to 15, so 16 is the first one out of range. With no song loaded the state
   error still comes first. */
static zembrol_result note_track_16(zembrol_engine* e)
{
    zembrol_note note;
    note.size = sizeof note;
    return zembrol_note_get(e, 16, 0, &note);
}
static zembrol_result note_past_last(zembrol_engine* e)
{
    zembrol_note note;
    note.size = sizeof note;
    return zembrol_note_get(e, 8, 65535, &note);
}

#if ZEMBROL_VERSION_MINOR >= 1
static float float_frames[2 * 64];
static zembrol_result rate_48000(zembrol_engine* e) { return zembrol_set_output_rate(e, 48000); }
static zembrol_result rate_lowest(zembrol_engine* e) { return zembrol_set_output_rate(e, ZEMBROL_MIN_OUTPUT_RATE); }
static zembrol_result rate_too_low(zembrol_engine* e) { return zembrol_set_output_rate(e, 7999); }
static zembrol_result rate_too_high(zembrol_engine* e) { return zembrol_set_output_rate(e, 192001); }
/* A row can compare only codes, so a wrong value is turned into ZEMBROL_ERROR_DATA, which no row
   expects. The rate starts at 0 so that an output left unwritten shows too. The expected value is
   that of a new engine, which holds because each row gets its own. */
static zembrol_result rate_get(zembrol_engine* e)
{
    int rate = 0;
    const zembrol_result result = zembrol_get_output_rate(e, &rate);
    return result == ZEMBROL_OK && rate != ZEMBROL_SAMPLE_RATE ? ZEMBROL_ERROR_DATA : result;
}
static zembrol_result rate_get_null(zembrol_engine* e) { return zembrol_get_output_rate(e, NULL); }
static zembrol_result render_float_64(zembrol_engine* e) { return zembrol_render_float(e, float_frames, 64, NULL, NULL); }
static zembrol_result render_float_0(zembrol_engine* e) { return zembrol_render_float(e, float_frames, 0, NULL, NULL); }
static zembrol_result render_float_null(zembrol_engine* e) { return zembrol_render_float(e, NULL, 64, NULL, NULL); }
/* The rate isn't set back afterwards, as the engine is freed after the row. The setter's own code
   is dropped here; rate_48000 checks it. */
static zembrol_result render_48000(zembrol_engine* e)
{
    zembrol_set_output_rate(e, 48000);
    return zembrol_render(e, frames, 64, NULL, NULL);
}
static zembrol_result render_float_48000(zembrol_engine* e)
{
    zembrol_set_output_rate(e, 48000);
    return zembrol_render_float(e, float_frames, 64, NULL, NULL);
}
/* The same call as render_tracks_64, yet refused in all five states once the output rate is
   changed: single tracks can't be had at 48000. With no song the code is the same, so those two
   columns can't show which reason applied. */
static zembrol_result render_tracks_48000(zembrol_engine* e)
{
    zembrol_set_output_rate(e, 48000);
    return render_tracks_64(e);
}
/* The counterpart of the row above: the track list is there but holds only nulls, so just the mix
   is asked for, and that does work at 48000. */
static zembrol_result render_no_tracks_48000(zembrol_engine* e)
{
    float* tracks[ZEMBROL_TRACKS] = {0};
    zembrol_set_output_rate(e, 48000);
    return zembrol_render_tracks(e, frames, tracks, 64, NULL, NULL);
}
static zembrol_result gain_track_3(zembrol_engine* e) { return zembrol_set_track_gain(e, 3, 2.5); }
static zembrol_result gain_track_most(zembrol_engine* e) { return zembrol_set_track_gain(e, 15, ZEMBROL_MAX_TRACK_GAIN); }
static zembrol_result gain_track_over(zembrol_engine* e) { return zembrol_set_track_gain(e, 3, 4.001); }
static zembrol_result gain_track_negative(zembrol_engine* e) { return zembrol_set_track_gain(e, 3, -0.5); }
/* strtod makes the NaN at run time; as with the tempo, a plain comparison with the two limits
   wouldn't catch it. */
static zembrol_result gain_track_nan(zembrol_engine* e) { return zembrol_set_track_gain(e, 3, strtod("nan", NULL)); }
static zembrol_result gain_track_16(zembrol_engine* e) { return zembrol_set_track_gain(e, 16, 1.0); }
/* Setting the gain succeeds and so clears the message engine_in left. Without the failed note call
   in between, the getter would start with no message, and the row couldn't show that it clears
   one. 0.25 is exact in binary, so the value can be compared with !=. */
static zembrol_result gain_track_get(zembrol_engine* e)
{
    double gain = 0.0;
    zembrol_set_track_gain(e, 0, 0.25);
    zembrol_note note;
    note.size = 0;
    zembrol_note_get(e, 0, 0, &note); /* a failure again, for the getter to clear */
    const zembrol_result result = zembrol_get_track_gain(e, 0, &gain);
    return result == ZEMBROL_OK && gain != 0.25 ? ZEMBROL_ERROR_DATA : result;
}
static zembrol_result gain_track_get_null(zembrol_engine* e) { return zembrol_get_track_gain(e, 0, NULL); }
static zembrol_result gain_track_get_minus_1(zembrol_engine* e)
{
    double gain;
    return zembrol_get_track_gain(e, -1, &gain);
}
static zembrol_result gain_master(zembrol_engine* e) { return zembrol_set_master_gain(e, 8.0); }
static zembrol_result gain_master_over(zembrol_engine* e) { return zembrol_set_master_gain(e, 16.5); }
static zembrol_result gain_master_negative(zembrol_engine* e) { return zembrol_set_master_gain(e, -0.1); }
static zembrol_result gain_master_get(zembrol_engine* e)
{
    double gain = 0.0;
    const zembrol_result result = zembrol_get_master_gain(e, &gain);
    return result == ZEMBROL_OK && gain != 1.0 ? ZEMBROL_ERROR_DATA : result;
}
static zembrol_result gain_master_get_null(zembrol_engine* e) { return zembrol_get_master_gain(e, NULL); }
/* Uses a local array, which hides the shared one, and also asks for the event count, which the
   other event rows leave null. */
static zembrol_result events_48000(zembrol_engine* e)
{
    zembrol_event events[64];
    int count = 0;
    events[0].size = sizeof events[0];
    zembrol_set_output_rate(e, 48000);
    return zembrol_render_events(e, frames, 64, NULL, NULL, events, 64, &count);
}
/* Engines whose position the rows copy, made in main: one of the same song
 * some way in, one with no song, one of the same song over other data, and
 * one of a song one byte apart (its tempo). */
static zembrol_engine* same_song_source;
static zembrol_engine* songless_source;
static zembrol_engine* other_data_source;
static zembrol_engine* other_song_source;
static zembrol_result copy_same_song(zembrol_engine* e) { return zembrol_copy_position(e, same_song_source); }
static zembrol_result copy_songless(zembrol_engine* e) { return zembrol_copy_position(e, songless_source); }
/* Both data objects are loaded from the same folder and play the same song. The copy is still
   refused, so what counts is sharing the data object and not having equal contents. */
static zembrol_result copy_other_data(zembrol_engine* e) { return zembrol_copy_position(e, other_data_source); }
static zembrol_result copy_other_song(zembrol_engine* e) { return zembrol_copy_position(e, other_song_source); }
static zembrol_result copy_null(zembrol_engine* e) { return zembrol_copy_position(e, NULL); }
/* Source and target being the same engine is allowed. Without a song it gives the state error, as
   any copy into such an engine does. */
static zembrol_result copy_itself(zembrol_engine* e) { return zembrol_copy_position(e, e); }
#endif

/* The example song has drum notes on track 8 (the first drum track). */
#define OK_ ZEMBROL_OK
#define ARG ZEMBROL_ERROR_ARGUMENT
#define STA ZEMBROL_ERROR_STATE
/* Each row runs in all five states. ARG in every column means the argument is refused before the
   state is looked at; STA in the first two columns and ARG after them means the song is asked for
   first. When a call's checks change order, the first two columns are where it shows. */
static const struct {
    const char* name;
    call_fn call;
    zembrol_result expected[STATE_COUNT]; /* no song, failed load, playing, ended, forever */
} cases[] = {
    {"render 64 frames", render_64, {STA, STA, OK_, OK_, OK_}},
    {"render 0 frames", render_0, {ARG, ARG, ARG, ARG, ARG}},
    {"render 32769 frames", render_too_many, {ARG, ARG, ARG, ARG, ARG}},
    {"render 32768 frames", render_most, {STA, STA, OK_, OK_, OK_}},
    {"render into null", render_null, {ARG, ARG, ARG, ARG, ARG}},
    {"render one track", render_tracks_64, {STA, STA, OK_, OK_, OK_}},
    {"load a null path", load_null, {ARG, ARG, ARG, ARG, ARG}},
    {"load null bytes", load_memory_null, {ARG, ARG, ARG, ARG, ARG}},
    {"load no bytes", load_memory_empty, {ZEMBROL_ERROR_SONG, ZEMBROL_ERROR_SONG, ZEMBROL_ERROR_SONG,
                                          ZEMBROL_ERROR_SONG, ZEMBROL_ERROR_SONG}},
    {"loop for ever", loops_forever, {OK_, OK_, OK_, OK_, OK_}},
    {"loop 99 times", loops_99, {OK_, OK_, OK_, OK_, OK_}},
    {"loop 100 times", loops_100, {ARG, ARG, ARG, ARG, ARG}},
    {"loop -2 times", loops_minus_2, {ARG, ARG, ARG, ARG, ARG}},
    {"get the loop count into null", loops_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"fade a second", fade_some, {OK_, OK_, OK_, OK_, OK_}},
    {"fade past 2^40", fade_too_long, {ARG, ARG, ARG, ARG, ARG}},
    {"get the fade into null", fade_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"mask out every track", mask_none, {OK_, OK_, OK_, OK_, OK_}},
    {"get the mask into null", mask_get_null, {ARG, ARG, ARG, ARG, ARG}},
    /* A getter that succeeds clears the message of the failure before it. */
    {"get the loop count", loops_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get the fade", fade_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get the mask", mask_get, {OK_, OK_, OK_, OK_, OK_}},
    {"step at frame 0", step_at_frame_0, {STA, STA, OK_, OK_, OK_}},
#if ZEMBROL_VERSION_MINOR >= 1
    {"tempo 2", tempo_double, {OK_, OK_, OK_, OK_, OK_}},
    {"tempo 0.25", tempo_slowest, {OK_, OK_, OK_, OK_, OK_}},
    {"tempo 4.01", tempo_too_fast, {ARG, ARG, ARG, ARG, ARG}},
    {"tempo NaN", tempo_nan, {ARG, ARG, ARG, ARG, ARG}},
    {"get the tempo", tempo_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get the tempo into null", tempo_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"render 64 frames with events", events_64, {STA, STA, OK_, OK_, OK_}},
    {"events without frames", events_unmixed, {STA, STA, OK_, OK_, OK_}},
    {"events into null", events_null, {ARG, ARG, ARG, ARG, ARG}},
    {"events into 63 records", events_too_few, {ARG, ARG, ARG, ARG, ARG}},
    {"events without their size", events_unsized, {ARG, ARG, ARG, ARG, ARG}},
    {"events of 0 frames", events_0_frames, {ARG, ARG, ARG, ARG, ARG}},
    {"seek to step 0", seek_step_start, {STA, STA, OK_, OK_, OK_}},
    {"seek to the loop start's second pass", seek_step_second_pass, {STA, STA, OK_, OK_, OK_}},
    /* Past the end: ended; looped for ever, the song's state repeats: anywhere. */
    {"seek to the millionth pass", seek_step_far_pass, {STA, STA, OK_, OK_, OK_}},
    {"seek to step -1", seek_step_none, {STA, STA, ARG, ARG, ARG}},
    {"seek to pass -1", seek_step_pass_minus_1, {STA, STA, ARG, ARG, ARG}},
#endif
    {"length", length, {STA, STA, OK_, OK_, STA}},
    {"length into null", length_null, {ARG, ARG, ARG, ARG, ARG}},
    {"wrap 1", wrap_1, {STA, STA, OK_, OK_, OK_}},
    {"wrap 0", wrap_0, {ARG, ARG, ARG, ARG, ARG}},
    /* The search plays the song in an engine of its own: the engine's
     * state (ended, or playing for ever) doesn't matter. */
    {"find loop", find_loop, {STA, STA, OK_, OK_, OK_}},
    {"find loop, size 0", find_loop_unsized, {ARG, ARG, ARG, ARG, ARG}},
    {"find loop, null", find_loop_null, {ARG, ARG, ARG, ARG, ARG}},
    {"find loop, 1 frame", find_loop_no_room, {STA, STA, STA, STA, STA}},
    {"position", position, {STA, STA, OK_, OK_, OK_}},
    {"position into null", position_null, {ARG, ARG, ARG, ARG, ARG}},
    {"step playing now", step_now, {STA, STA, OK_, OK_, OK_}},
    {"step into null", step_null, {ARG, ARG, ARG, ARG, ARG}},
    {"seek", seek_middle, {STA, STA, OK_, OK_, OK_}},
    /* Looped for ever, the song's state repeats: any frame can be sought. */
    {"seek past the end", seek_far, {STA, STA, OK_, OK_, OK_}},
    {"restart", restart, {STA, STA, OK_, OK_, OK_}},
    {"song info", info_sized, {STA, STA, OK_, OK_, OK_}},
    {"song info without its size", info_unsized, {ARG, ARG, ARG, ARG, ARG}},
    {"song info into null", info_null, {ARG, ARG, ARG, ARG, ARG}},
    {"first note of track 8", note_first_drum, {STA, STA, OK_, OK_, OK_}},
    {"a note of track 16", note_track_16, {STA, STA, ARG, ARG, ARG}},
    {"note past the last", note_past_last, {STA, STA, ARG, ARG, ARG}},
#if ZEMBROL_VERSION_MINOR >= 1
    {"output at 48000", rate_48000, {OK_, OK_, OK_, OK_, OK_}},
    {"output at 8000", rate_lowest, {OK_, OK_, OK_, OK_, OK_}},
    {"output at 7999", rate_too_low, {ARG, ARG, ARG, ARG, ARG}},
    {"output at 192001", rate_too_high, {ARG, ARG, ARG, ARG, ARG}},
    {"get the output rate", rate_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get the output rate into null", rate_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"render 64 floats", render_float_64, {STA, STA, OK_, OK_, OK_}},
    {"render 0 floats", render_float_0, {ARG, ARG, ARG, ARG, ARG}},
    {"render floats into null", render_float_null, {ARG, ARG, ARG, ARG, ARG}},
    {"render 64 frames at 48000", render_48000, {STA, STA, OK_, OK_, OK_}},
    {"render 64 floats at 48000", render_float_48000, {STA, STA, OK_, OK_, OK_}},
    {"render one track at 48000", render_tracks_48000, {STA, STA, STA, STA, STA}},
    {"render no track at 48000", render_no_tracks_48000, {STA, STA, OK_, OK_, OK_}},
    {"gain 2.5 on track 3", gain_track_3, {OK_, OK_, OK_, OK_, OK_}},
    {"gain 4 on track 15", gain_track_most, {OK_, OK_, OK_, OK_, OK_}},
    {"gain over 4 on a track", gain_track_over, {ARG, ARG, ARG, ARG, ARG}},
    {"gain under 0 on a track", gain_track_negative, {ARG, ARG, ARG, ARG, ARG}},
    {"gain NaN on a track", gain_track_nan, {ARG, ARG, ARG, ARG, ARG}},
    {"gain on track 16", gain_track_16, {ARG, ARG, ARG, ARG, ARG}},
    {"get a track's gain", gain_track_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get a track's gain into null", gain_track_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"get track -1's gain", gain_track_get_minus_1, {ARG, ARG, ARG, ARG, ARG}},
    {"master gain 8", gain_master, {OK_, OK_, OK_, OK_, OK_}},
    {"master gain over 16", gain_master_over, {ARG, ARG, ARG, ARG, ARG}},
    {"master gain under 0", gain_master_negative, {ARG, ARG, ARG, ARG, ARG}},
    {"get the master gain", gain_master_get, {OK_, OK_, OK_, OK_, OK_}},
    {"get the master gain into null", gain_master_get_null, {ARG, ARG, ARG, ARG, ARG}},
    {"render 64 frames with events at 48000", events_48000, {STA, STA, OK_, OK_, OK_}},
    {"copy the position of an engine of the song", copy_same_song, {STA, STA, OK_, OK_, OK_}},
    {"copy the position of an engine without a song", copy_songless, {STA, STA, STA, STA, STA}},
    {"copy the position of an engine over other data", copy_other_data, {STA, STA, STA, STA, STA}},
    {"copy the position of another song", copy_other_song, {STA, STA, STA, STA, STA}},
    {"copy the position of null", copy_null, {ARG, ARG, ARG, ARG, ARG}},
    {"copy its own position", copy_itself, {STA, STA, OK_, OK_, OK_}},
#endif
};

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: contract_test DATA_FOLDER SONG\n");
        return 2;
    }
    song_path = argv[2];
    zembrol_data* data = NULL;
    /* A failed load still hands back a data object, which carries the message printed here. */
    if (zembrol_data_load(argv[1], &data) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", zembrol_data_error(data));
        return 2;
    }

#if ZEMBROL_VERSION_MINOR >= 1
    zembrol_data* other_data = NULL;
    FILE* song_file = fopen(song_path, "rb");
    /* Static because a megabyte is a lot for a stack. It also starts as zeros, so the change to
       byte 6 below is within bounds even when nothing was read. */
    static unsigned char song_bytes[1 << 20];
    /* Stays 0 when the file can't be opened, which the size test in the condition below then
       catches. */
    const size_t song_size = song_file != NULL ? fread(song_bytes, 1, sizeof song_bytes, song_file) : 0;
    if (song_file != NULL)
        fclose(song_file);
    /* Flips the lowest bit, so a byte of 125 becomes 124 and one of 124 becomes 125. The result
       still has to load as a song, only not as the same one. */
    song_bytes[6] ^= 1; /* the step's length in milliseconds */
    /* The short circuit keeps the order: an engine is made before its song is loaded, and the song
       is loaded before the seek. The seek puts the source at frame 100000, so that a copy has a
       position other than the start to take over. */
    if (zembrol_data_load(argv[1], &other_data) != ZEMBROL_OK || song_size < 8 ||
        zembrol_engine_new(data, &same_song_source) != ZEMBROL_OK ||
        zembrol_load_song_file(same_song_source, song_path) != ZEMBROL_OK ||
        zembrol_seek(same_song_source, 100000) != ZEMBROL_OK ||
        zembrol_engine_new(data, &songless_source) != ZEMBROL_OK ||
        zembrol_engine_new(other_data, &other_data_source) != ZEMBROL_OK ||
        zembrol_load_song_file(other_data_source, song_path) != ZEMBROL_OK ||
        zembrol_engine_new(data, &other_song_source) != ZEMBROL_OK ||
        zembrol_load_song_memory(other_song_source, song_bytes, song_size) != ZEMBROL_OK) {
        fprintf(stderr, "the engines to copy positions from couldn't be made\n");
        return 2;
    }
#endif

    char what[200];
    /* A new engine for each row and state keeps settings such as the rate, the gains or the loop
       count from reaching the next row, so rows can be added or moved freely. */
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c)
        for (int s = 0; s < STATE_COUNT; ++s) {
            zembrol_engine* engine = engine_in(data, (enum state)s);
            char stale[200];
            /* Copied before the call under test, since that call may replace the text behind the
               pointer. */
            snprintf(stale, sizeof stale, "%s", zembrol_engine_error(engine));
            const zembrol_result got = cases[c].call(engine);
            const char* message = zembrol_engine_error(engine);
            snprintf(what, sizeof what, "%s (%s):", cases[c].name, state_names[s]);
            char detail[600];
            snprintf(detail, sizeof detail, "gave %d (%s), expected %d", got, zembrol_result_string(got),
                     cases[c].expected[s]);
            check(got == cases[c].expected[s], what, detail);
            snprintf(detail, sizeof detail, "left the message \"%s\"", message);
            /* A success has to leave an empty text. A failure has to leave one that is neither
               empty nor the one from engine_in, which catches a call that returns an error without
               recording it. */
            if (got == ZEMBROL_OK)
                check(message[0] == '\0', what, detail);
            else
                check(message[0] != '\0' && strcmp(message, stale) != 0, what, detail);
            zembrol_engine_free(engine);
        }

    /* A null object has no message, only a code. */
    check(zembrol_render(NULL, frames, 64, NULL, NULL) == ZEMBROL_ERROR_ARGUMENT, "render on null", "");
    check(zembrol_seek(NULL, 0) == ZEMBROL_ERROR_ARGUMENT, "seek on null", "");
    check(zembrol_engine_new(data, NULL) == ZEMBROL_ERROR_ARGUMENT, "engine into null", "");
    zembrol_engine* orphan = NULL;
    /* Even a refused creation gives back an engine, so that its message can be read. It is used
       once more below, where rendering gives a state error, and still has to be freed. */
    check(zembrol_engine_new(NULL, &orphan) == ZEMBROL_ERROR_ARGUMENT && orphan != NULL &&
              zembrol_engine_error(orphan)[0] != '\0',
          "engine without data", "");
    check(zembrol_render(orphan, frames, 64, NULL, NULL) == ZEMBROL_ERROR_STATE, "render on an engine without data",
          "");
    zembrol_engine_free(orphan);

    /* Data: a fresh message at each failure, and none after a success. */
    zembrol_data* bad = NULL;
#if ZEMBROL_VERSION_MINOR >= 1
    /* A null folder finds the data; 1.0 refused it, and a 1.0 program that
     * passed one now gets data where it got an error. */
    const char* environment = getenv("ZEMBROL_DATA");
    /* A copy, because setenv may change or invalidate the string getenv returned. Null records
       that the variable wasn't set, so that it is removed again at the end and not set to
       something empty. */
    char* kept = environment != NULL ? strdup(environment) : NULL;
    setenv("ZEMBROL_DATA", argv[1], 1);
    /* The message argument is read after the load: C leaves the order of a
     * call's arguments open, and the earlier data may be freed already. */
    zembrol_result found = zembrol_data_load(NULL, &bad);
    check(found == ZEMBROL_OK && zembrol_data_error(bad)[0] == '\0', "data from ZEMBROL_DATA",
          zembrol_data_error(bad));
    zembrol_data_free(bad);
    bad = NULL;
    /* The build tree is laid out as an install: share/zembrol/data beside lib/. */
    setenv("ZEMBROL_DATA", "/no/such/folder", 1);
    /* The variable now names a folder that doesn't exist, so success shows that the search goes on
       past it to the folder beside the library. */
    found = zembrol_data_load(NULL, &bad);
    check(found == ZEMBROL_OK && zembrol_data_error(bad)[0] == '\0', "data from beside the library",
          zembrol_data_error(bad));
    zembrol_data_free(bad);
    bad = NULL;
    if (kept != NULL)
        setenv("ZEMBROL_DATA", kept, 1);
    else
        unsetenv("ZEMBROL_DATA");
    free(kept);
#endif
    /* The && puts the load before the read of bad, which is why no separate result variable is
       needed here. The failed load fills bad with an object that holds the message. */
    check(zembrol_data_load_memory(NULL, 5, NULL, NULL, &bad) == ZEMBROL_ERROR_ARGUMENT &&
              zembrol_data_error(bad)[0] != '\0',
          "data from null bytes", "");
    zembrol_data_free(bad);
    /* The failure just above belongs to another data object, so it must not show up on this one. */
    check(zembrol_data_error(data)[0] == '\0', "data loaded", "has a message");

    /* Every code has a fixed text of its own. */
    const zembrol_result codes[] = {ZEMBROL_OK, ZEMBROL_ERROR_DATA, ZEMBROL_ERROR_SONG, ZEMBROL_ERROR_MEMORY,
                                    ZEMBROL_ERROR_ARGUMENT, ZEMBROL_ERROR_STATE};
    const size_t code_count = sizeof codes / sizeof codes[0];
    for (size_t i = 0; i < code_count; ++i) {
        const char* text = zembrol_result_string(codes[i]);
        /* "unknown result" is the text for codes the library doesn't know, so a real code that
           gives it has no text of its own. */
        check(text != NULL && text[0] != '\0' && strcmp(text, "unknown result") != 0, "result text", text);
        /* Compares with the earlier codes only, so each pair is met once: 15 comparisons for the
           six codes. */
        for (size_t j = 0; j < i; ++j)
            check(strcmp(text, zembrol_result_string(codes[j])) != 0, "result texts differ", text);
    }
    check(strcmp(zembrol_result_string((zembrol_result)99), "unknown result") == 0, "result 99", "");

    /* The header this program was built with and the library it runs
     * with: the same major version, the library no older than the header,
     * its text its number's. */
    const unsigned number = zembrol_version_number();
    char version[32];
    /* The number holds the major version from bit 16 up, the minor in bits 8 to 15 and the patch
       in the low byte: 0x010203 is 1.2.3. The shift binds tighter than the &, so the minor needs
       no brackets. */
    snprintf(version, sizeof version, "%u.%u.%u", number >> 16, number >> 8 & 0xFF, number & 0xFF);
    /* Equal major versions and a number no lower than the header's: a program built with 1.0's
       header passes with a 1.1 library, but not the other way round. */
    check(number >> 16 == ZEMBROL_VERSION_MAJOR && number >= ZEMBROL_VERSION, "version number", zembrol_version());
    check(strcmp(zembrol_version(), version) == 0, "version text", zembrol_version());
#if ZEMBROL_VERSION_MINOR >= 1
    check(number == ZEMBROL_VERSION, "version number of this header's library", zembrol_version());

    /* Track lists: the mask, or the message the programs give. */
    static const struct {
        const char* text;
        zembrol_result result;
        /* Bit 0 is m1 and bit 8 is d1. In " M2 - m5 , d8" the range sets bits 1 to 4 (0x001E) and
           d8 sets bit 15 (0x8000), together 0x801E; case and blanks don't matter. Blanks alone
           give an empty mask, but an empty entry after a comma is an error. */
        unsigned mask;
        const char* message;
    } lists[] = {
        {"m1", ZEMBROL_OK, 0x0001, ""},
        {" M2 - m5 , d8", ZEMBROL_OK, 0x801E, ""},
        {"d1-d8,m1-m8", ZEMBROL_OK, 0xFFFF, ""},
        {"m3-m3", ZEMBROL_OK, 0x0004, ""},
        {"  ", ZEMBROL_OK, 0x0000, ""},
        {"m9", ZEMBROL_ERROR_ARGUMENT, 0, "'m9' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)"},
        {"m1,", ZEMBROL_ERROR_ARGUMENT, 0, "'' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)"},
        {"m1-d2", ZEMBROL_ERROR_ARGUMENT, 0, "'m1-d2' is not a range of tracks of one kind, such as m2-m5"},
        {"m5-m2", ZEMBROL_ERROR_ARGUMENT, 0, "'m5-m2' is not a range of tracks of one kind, such as m2-m5"},
        {"track1", ZEMBROL_ERROR_ARGUMENT, 0, "'track1' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)"},
    };
    for (size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
        /* A value that no list here produces. After a refused list it must still be there, which
           shows that a failure leaves the caller's mask alone. */
        uint16_t mask = 0xABCD;
        /* Starts with text so that a success has to empty it, not merely leave it unwritten. */
        char message[200] = "stale";
        const zembrol_result got = zembrol_track_mask_parse(lists[i].text, &mask, message, sizeof message);
        const unsigned expected_mask = lists[i].result == ZEMBROL_OK ? lists[i].mask : 0xABCD;
        check(got == lists[i].result && mask == expected_mask && strcmp(message, lists[i].message) == 0,
              "track list", lists[i].text);
    }
    uint16_t mask = 0;
    /* Room for seven characters and the terminator, so the message that starts with 'nothing' is
       cut after the n, with its opening quote counted. */
    char cut[8];
    check(zembrol_track_mask_parse("nothing", &mask, cut, sizeof cut) == ZEMBROL_ERROR_ARGUMENT &&
              strcmp(cut, "'nothin") == 0,
          "track list message cut to its room", cut);
    check(zembrol_track_mask_parse(NULL, &mask, NULL, 0) == ZEMBROL_ERROR_ARGUMENT, "null track list", "");
    check(zembrol_track_mask_parse("m1", NULL, NULL, 0) == ZEMBROL_ERROR_ARGUMENT, "track list into null", "");

    /* Names: every track's, each list's own, read back through the parser. */
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        const char* name = zembrol_track_name(t);
        /* Reading the name back has to give just the track's own bit, for example 0x0100 for track
           8, so two tracks can't share a name. It also shows that the message buffer may be null. */
        check(name != NULL && zembrol_track_mask_parse(name, &mask, NULL, 0) == ZEMBROL_OK && mask == 1u << t,
              "track name", name != NULL ? name : "(null)");
        const char* sound = zembrol_drum_sound_name(t);
        /* Holds both ways: a melody track must have no drum sound, and a drum track must have one. */
        check((t < ZEMBROL_MELODY_TRACKS) == (sound == NULL), "drum sound name", name != NULL ? name : "");
    }
    check(zembrol_track_name(-1) == NULL && zembrol_track_name(16) == NULL, "track names past the tracks", "");
    /* Tracks 8 and 15 both give "bass drum", so a sound's name, unlike a track's, doesn't identify
       the track. */
    check(strcmp(zembrol_drum_sound_name(8), "bass drum") == 0 && strcmp(zembrol_drum_sound_name(13), "hand clap") == 0 &&
              strcmp(zembrol_drum_sound_name(15), "bass drum") == 0,
          "drum sound names", "");
#endif
    check(ZEMBROL_MAKE_VERSION(1, 2, 3) == 0x010203, "ZEMBROL_MAKE_VERSION", "");

#if ZEMBROL_VERSION_MINOR >= 1
    /* The engines go before the data they were made over; other_data_source is the one that uses
       other_data. */
    zembrol_engine_free(same_song_source);
    zembrol_engine_free(songless_source);
    zembrol_engine_free(other_data_source);
    zembrol_engine_free(other_song_source);
    zembrol_data_free(other_data);
#endif
    zembrol_data_free(data);
    if (failures == 0)
        printf("every call gave its documented code and a fresh message\n");
    return failures == 0 ? 0 : 1;
}

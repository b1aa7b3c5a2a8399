/* zembrol.h: the Zembrol engine as a C library.
 *
 * A song of sixteen step-sequenced tracks (eight melody tracks on
 * single-cycle waveforms, eight drum tracks on synthesised sounds) rendered
 * into signed 16-bit little-endian stereo frames at 44100 frames per second,
 * exact to the bit: the same song, loop count and data always give the same
 * bytes.
 *
 * Two kinds of object:
 *   zembrol_data    the instrument data (waveform bank, oscillator tables and
 *                   the folder the drum files are read from). Loaded once,
 *                   never changed afterwards: any number of engines, on any
 *                   number of threads, may share one.
 *   zembrol_engine  one song being rendered. Everything that changes while
 *                   rendering lives here; one engine is used by one thread at
 *                   a time.
 *
 * Every call that can fail returns a zembrol_result; the message text (the
 * same text the Zembrol programs show) is read with zembrol_data_error or
 * zembrol_engine_error and stays valid until the next call on that object.
 *
 *     zembrol_data* data;
 *     if (zembrol_data_load("data", &data) != ZEMBROL_OK) {
 *         fprintf(stderr, "%s\n", zembrol_data_error(data));
 *         zembrol_data_free(data);
 *         return 1;
 *     }
 *     zembrol_engine* engine;
 *     zembrol_engine_new(data, &engine);
 *     if (zembrol_load_song_file(engine, "song.org") != ZEMBROL_OK) ...
 *     int16_t frames[2 * 4096];
 *     int count, ended = 0;
 *     while (!ended && zembrol_render(engine, 1, frames, 4096, &count, &ended) == ZEMBROL_OK)
 *         fwrite(frames, 4, count, out);
 *     zembrol_engine_free(engine);
 *     zembrol_data_free(data);
 */
#ifndef ZEMBROL_H
#define ZEMBROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZEMBROL_API
#define ZEMBROL_API
#endif
#define ZEMBROL_SAMPLE_RATE 44100
#define ZEMBROL_CHANNELS 2
#define ZEMBROL_BITS 16
#define ZEMBROL_TRACKS 16
#define ZEMBROL_MAX_CHUNK_FRAMES 32768 /* most frames one render call gives */
#define ZEMBROL_ALL_TRACKS 0xFFFFu

typedef enum zembrol_result {
    ZEMBROL_OK = 0,
    ZEMBROL_ERROR_DATA = 1,     /* the waveform bank or a drum file failed */
    ZEMBROL_ERROR_SONG = 2,     /* the song can't be read or isn't a song */
    ZEMBROL_ERROR_MEMORY = 3,   /* an allocation failed */
    ZEMBROL_ERROR_ARGUMENT = 4, /* a null pointer, a count out of range, no song loaded */
    ZEMBROL_ERROR_STATE = 5,    /* not in this state: no song, or a loop too long to check */
} zembrol_result;

typedef struct zembrol_data zembrol_data;
typedef struct zembrol_engine zembrol_engine;

/* Loads the instrument data from a folder that holds Wave100.dat and
 * Sound/96.pxt ... Sound/9B.pxt (the drum files are read again at each song
 * load, as the programs do). *data is set even on failure, so that the
 * message can be read; free it in either case. */
zembrol_result zembrol_data_load(const char* folder, zembrol_data** data);
const char* zembrol_data_error(const zembrol_data* data);
void zembrol_data_free(zembrol_data* data);

/* A new engine over shared data, which must outlive it. *engine is set even
 * on failure (for the message); free it in either case. */
zembrol_result zembrol_engine_new(const zembrol_data* data, zembrol_engine** engine);
const char* zembrol_engine_error(const zembrol_engine* engine);
void zembrol_engine_free(zembrol_engine* engine);

/* Loads a song and makes it ready to render from its start. The file
 * variant reads the whole file first; the memory variant copies nothing it
 * needs afterwards (bytes may be freed on return). A failed load leaves the
 * engine with no song. */
zembrol_result zembrol_load_song_file(zembrol_engine* engine, const char* path);
zembrol_result zembrol_load_song_memory(zembrol_engine* engine, const void* bytes, size_t size);

typedef struct zembrol_song_info {
    uint16_t step_ms;                     /* milliseconds per step */
    int32_t loop_start;                   /* step the loop returns to */
    int32_t loop_end;                     /* step at which playback returns to loop_start */
    uint16_t note_count[ZEMBROL_TRACKS];  /* 0-7 melody tracks, 8-15 drum tracks */
    uint8_t wave_index[8];                /* melody tracks: waveform 0-99, 100+ silent */
    uint8_t one_shot[8];                  /* melody tracks: nonzero plays each note once */
} zembrol_song_info;

zembrol_result zembrol_song_info_get(const zembrol_engine* engine, zembrol_song_info* info);

/* Renders up to max_frames frames (1 to ZEMBROL_MAX_CHUNK_FRAMES) of the
 * song played with loop_count repeats of its loop section, as interleaved
 * signed 16-bit little-endian stereo into frames (4 bytes a frame). *count
 * gets the frames written; *ended becomes 1 when the song has ended (the
 * frames of that call are still to be used). Calls with any sizes, joined
 * in order, give the same bytes. Pass the same loop_count every call. */
zembrol_result zembrol_render(zembrol_engine* engine, int loop_count, void* frames,
                              int max_frames, int* count, int* ended);

/* As zembrol_render, and also gives each track's own frames before the
 * final clip: tracks[t], where not null, gets 2 * max_frames int32 values
 * (left, right) of track t alone. The tracks of the mask summed equal the
 * mix before clipping. frames may be null. */
zembrol_result zembrol_render_tracks(zembrol_engine* engine, int loop_count, void* frames,
                                     int32_t* const tracks[ZEMBROL_TRACKS], int max_frames,
                                     int* count, int* ended);

/* Which tracks are heard in the mix: bit t for track t (ZEMBROL_ALL_TRACKS
 * by default). A track left out is still played, silently, so that the
 * mask may change at any frame without disturbing the other tracks. */
zembrol_result zembrol_set_track_mask(zembrol_engine* engine, uint16_t mask);

/* The programs' progress measure: frames rendered so far, and the measure
 * of the whole export for loop_count (an estimate; the true end may differ
 * slightly). */
zembrol_result zembrol_progress(const zembrol_engine* engine, int loop_count,
                                uint32_t* frames_rendered, uint32_t* frames_total);

/* Starts the loaded song again from its beginning. */
zembrol_result zembrol_restart(zembrol_engine* engine);

const char* zembrol_version(void);

/* ---- The exact loop ------------------------------------------------------------ */

/* Since 1.0. The loop a looping player can repeat with no seam: loop_start
 * and loop_length (one pass of the loop section, as from one wrap to the
 * next) in frames of a render from the start, where the song, played on,
 * repeats [loop_start, loop_start + loop_length) sample for sample for ever.
 * loop_start is as early as the song allows: just past whatever the intro
 * leaves sounding (a held note, a drum's tail), often before the first wrap.
 * Set size to sizeof(zembrol_loop) before the call. */
typedef struct zembrol_loop {
    uint32_t size;              /* set by the caller */
    uint64_t loop_start;        /* first frame of the loop */
    uint64_t loop_length;       /* frames in the loop */
    int exact;                  /* 1: proven to repeat sample for sample */
    uint64_t differing_samples; /* exact 0: samples (one channel's value) that differ after
                                   the jump back from what the song plays there */
    int32_t largest_step;       /* exact 0: the largest of those differences (16-bit steps) */
} zembrol_loop;

/* Since 1.0. Finds the engine's loop as heard through its track mask,
 * rendering the song from its start in a state of its own: the engine's
 * position and settings are untouched. The search plays passes of the loop
 * section until the state of every voice at one wrap equals the state at
 * the wrap before (from there on the song repeats for ever); a song whose
 * state never repeats within 8 wraps gets the pass whose jump back is
 * smallest, with exact 0. most_frames caps the frames rendered (a pass of
 * a few minutes takes some milliseconds): ZEMBROL_ERROR_STATE when two
 * wraps don't fit, or no song is loaded. */
ZEMBROL_API zembrol_result zembrol_find_loop(zembrol_engine* engine, uint64_t most_frames,
                                             zembrol_loop* loop);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBROL_H */

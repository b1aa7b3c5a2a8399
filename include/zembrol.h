/* zembrol.h: the Zembrol engine as a C library, version 1.1.
 *
 * A song of sixteen step-sequenced tracks (eight melody tracks on
 * single-cycle waveforms, eight drum tracks on synthesised sounds) rendered
 * into signed 16-bit little-endian stereo frames at 44100 frames per second
 * (1.1: or floats, at any rate from 8000 to 192000), exact to the bit: the same song, loop count, fade and data always give the
 * same bytes, on every machine.
 *
 * Two kinds of object, both opaque:
 *   zembrol_data    the instrument data: the waveform bank, the oscillator
 *                   tables and the six drum files. Loaded once (from a
 *                   folder or from bytes), never changed afterwards: any
 *                   number of engines, on any number of threads, may share
 *                   one.
 *   zembrol_engine  one song being rendered. Everything that changes while
 *                   rendering lives here: the song, the loop count, the fade,
 *                   the track mask and the position.
 *
 * Threads. Functions that take no object may be called from any thread at
 * any time. A zembrol_data may be read by any number of threads at once
 * (zembrol_engine_new, loading songs into engines over it); it must outlive
 * every engine made over it. One engine is used by one thread at a time:
 * calls on the same engine from two threads need the caller's own lock.
 *
 * Results and messages. Every call that can fail returns a zembrol_result.
 * A call on an object that fails sets that object's message afresh, and a
 * call that succeeds clears it, so the message always speaks of the latest
 * call. zembrol_data_error and zembrol_engine_error read it; the text is the
 * same the Zembrol programs show, and stays valid until the next call on
 * that object. A call given a null object returns ZEMBROL_ERROR_ARGUMENT
 * and has nowhere to put a message.
 *
 * States of an engine:
 *   no song      after zembrol_engine_new, and after a failed load: calls
 *                that need a song return ZEMBROL_ERROR_STATE; the settings
 *                (loop count, fade, track mask) can be set and are kept.
 *   playing      after a successful load: the position is 0, and each
 *                render call moves it on by the frames it gives.
 *   ended        the position has reached the length: render gives no
 *                frames and says ended; zembrol_seek or a longer loop count
 *                or fade can bring the song back to playing.
 *
 * Frame counts and positions are 64-bit: a song played for ever never
 * overflows a counter.
 *
 * Each declaration says since which version it exists.
 *
 * A one-file export:
 *
 *     zembrol_data* data;
 *     zembrol_engine* engine;
 *     if (zembrol_data_load("data", &data) != ZEMBROL_OK) {
 *         fprintf(stderr, "%s\n", zembrol_data_error(data));
 *         zembrol_data_free(data);
 *         return 1;
 *     }
 *     zembrol_engine_new(data, &engine);
 *     if (zembrol_load_song_file(engine, "song.org") != ZEMBROL_OK) ...
 *     zembrol_set_loop_count(engine, 2);
 *     int16_t frames[2 * 4096];
 *     int count, ended = 0;
 *     while (!ended && zembrol_render(engine, frames, 4096, &count, &ended) == ZEMBROL_OK)
 *         fwrite(frames, 4, count, out);
 *     zembrol_engine_free(engine);
 *     zembrol_data_free(data);
 *
 * docs/api.md shows a game's audio callback and a piano roll.
 */
#ifndef ZEMBROL_H
#define ZEMBROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Since 1.0. The version of this header; zembrol_version_number() gives the
 * library's own, so that a program can tell the two apart. Within one major
 * version, a newer library serves programs built against any older header. */
#define ZEMBROL_VERSION_MAJOR 1
#define ZEMBROL_VERSION_MINOR 1
#define ZEMBROL_VERSION_PATCH 0
#define ZEMBROL_MAKE_VERSION(major, minor, patch) ((major) << 16 | (minor) << 8 | (patch))
#define ZEMBROL_VERSION \
    ZEMBROL_MAKE_VERSION(ZEMBROL_VERSION_MAJOR, ZEMBROL_VERSION_MINOR, ZEMBROL_VERSION_PATCH)

/* Since 1.0. What the library exports; nothing else of it is visible. */
#if defined(_WIN32)
#if defined(ZEMBROL_BUILDING)
#define ZEMBROL_API __declspec(dllexport)
#else
#define ZEMBROL_API
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define ZEMBROL_API __attribute__((visibility("default")))
#else
#define ZEMBROL_API
#endif

/* Since 0.1. The output format: the engine's native rate (1.1: any other
 * through zembrol_set_output_rate). */
#define ZEMBROL_SAMPLE_RATE 44100
#define ZEMBROL_CHANNELS 2
#define ZEMBROL_BITS 16
#define ZEMBROL_TRACKS 16
#define ZEMBROL_MAX_CHUNK_FRAMES 32768 /* most frames one render call gives */
#define ZEMBROL_ALL_TRACKS 0xFFFFu
/* Since 1.0. */
#define ZEMBROL_MELODY_TRACKS 8     /* tracks 0-7 are melody tracks, 8-15 drum tracks */
#define ZEMBROL_DRUM_FILES 6        /* the drum files, in the order of ZEMBROL_DRUM_FILE_NAMES */
#define ZEMBROL_DRUM_FILE_NAMES { "96", "97", "98", "99", "9A", "9B" } /* Sound/NAME.pxt */
#define ZEMBROL_LOOP_FOREVER (-1)   /* loop count of a song that never ends */
#define ZEMBROL_MAX_LOOP_COUNT 99
#define ZEMBROL_NO_VALUE 255        /* a note's key, volume or pan: none, or no change */

/* Since 0.1; ZEMBROL_ERROR_STATE since 1.0. The codes never change value. */
typedef enum zembrol_result {
    ZEMBROL_OK = 0,
    ZEMBROL_ERROR_DATA = 1,     /* the waveform bank or a drum file failed */
    ZEMBROL_ERROR_SONG = 2,     /* the song can't be read or isn't a song */
    ZEMBROL_ERROR_MEMORY = 3,   /* an allocation failed */
    ZEMBROL_ERROR_ARGUMENT = 4, /* a null pointer or a value out of range */
    ZEMBROL_ERROR_STATE = 5     /* not in this state: no song loaded, or no end to measure */
} zembrol_result;

typedef struct zembrol_data zembrol_data;
typedef struct zembrol_engine zembrol_engine;

/* Since 1.0. A fixed English text for each code ("ok", "data error", ...);
 * "unknown result" for a value that is none of them. Never null. */
ZEMBROL_API const char* zembrol_result_string(zembrol_result result);

/* Since 0.1. The library's version as text, "MAJOR.MINOR.PATCH". */
ZEMBROL_API const char* zembrol_version(void);

/* Since 1.0. The library's version as ZEMBROL_MAKE_VERSION gives it. */
ZEMBROL_API unsigned zembrol_version_number(void);

/* ---- Instrument data ---------------------------------------------------- */

/* Since 0.1 (1.1: a null folder finds the installed data). Loads the
 * instrument data from a folder that holds Wave100.dat and Sound/96.pxt ...
 * Sound/9B.pxt. A null folder looks where the Zembrol programs look, in
 * this order: the folder the environment variable ZEMBROL_DATA names (when
 * set and not empty), then the data installed beside the library (the
 * library in LIB/ or LIB/<triplet>/ of a prefix: PREFIX/share/zembrol/data);
 * the first that is a folder is read, and the message of a failure names
 * the files of the last place tried. The waveform bank is read now; the drum
 * files are read again at each song load, as the programs do, so a missing
 * drum file is reported by the load, naming the file. Only regular files are
 * read (a FIFO or a device is refused at once), and none larger than 16 MiB
 * (the bank is 25600 bytes, a drum file a few hundred bytes of text). *data is set even
 * on failure, so that the message can be read (null only when there is no
 * memory for it, with ZEMBROL_ERROR_MEMORY); free it in either case. */
ZEMBROL_API zembrol_result zembrol_data_load(const char* folder, zembrol_data** data);

/* Since 1.0. The same from bytes: the waveform bank (wave_bytes, wave_size)
 * and the six drum files in the order of ZEMBROL_DRUM_FILE_NAMES
 * (drum_bytes[i], drum_sizes[i]; a null drum_bytes[i] is a missing file,
 * reported by each song load as the folder form reports it, with the name
 * "Sound/96.pxt" ...). Everything is copied: the caller's bytes may be freed
 * on return. A song loaded into an engine over such data touches no file.
 * drum_bytes and drum_sizes may be null together: no drum files at all. */
ZEMBROL_API zembrol_result zembrol_data_load_memory(const void* wave_bytes, size_t wave_size,
                                                    const void* const* drum_bytes,
                                                    const size_t* drum_sizes, zembrol_data** data);

/* Since 0.1. The message of the latest call on data ("" after a success). */
ZEMBROL_API const char* zembrol_data_error(const zembrol_data* data);

/* Since 0.1. Frees the data (null is allowed). Every engine over it must be
 * freed first. */
ZEMBROL_API void zembrol_data_free(zembrol_data* data);

/* ---- Engines -------------------------------------------------------------- */

/* Since 0.1. A new engine over shared data, with no song, loop count 1, no
 * fade and every track heard. *engine is set even on failure (for the
 * message; null only when there is no memory for it); free it in either
 * case. */
ZEMBROL_API zembrol_result zembrol_engine_new(const zembrol_data* data, zembrol_engine** engine);

/* Since 0.1. The message of the latest call on engine ("" after a success). */
ZEMBROL_API const char* zembrol_engine_error(const zembrol_engine* engine);

/* Since 0.1. Frees the engine (null is allowed). */
ZEMBROL_API void zembrol_engine_free(zembrol_engine* engine);

/* Since 0.1. Loads a song and makes it ready to render from its start
 * (position 0); the loop count, fade and track mask stay as set. The file
 * variant reads the file first (a path that can't be read: "PATH couldn't be
 * accessed"); the memory variant copies what it needs (bytes may be freed on
 * return). A file that ends before its notes do still loads, the missing
 * bytes read as zeros (zembrol_song_info tells). A failed load leaves the
 * engine with no song. */
ZEMBROL_API zembrol_result zembrol_load_song_file(zembrol_engine* engine, const char* path);
ZEMBROL_API zembrol_result zembrol_load_song_memory(zembrol_engine* engine, const void* bytes,
                                                    size_t size);

/* ---- Settings (kept across loads) ------------------------------------------ */

/* Since 1.0. How often the loop section repeats after the first pass: 0 to
 * ZEMBROL_MAX_LOOP_COUNT, or ZEMBROL_LOOP_FOREVER (the song never ends: for
 * games). Default 1. May change at any time, between any two render calls:
 * the song then ends where the new count says (at once, if the position is
 * already past that end). */
ZEMBROL_API zembrol_result zembrol_set_loop_count(zembrol_engine* engine, int loops);
ZEMBROL_API zembrol_result zembrol_get_loop_count(const zembrol_engine* engine, int* loops);

/* Since 1.0. After the last loop the song plays on for fade_frames more
 * frames while its level falls to silence ((1 - t)^2 with t = (i + 1) /
 * fade_frames at the fade's frame i, each sample truncated toward zero), as
 * zembrol-render --fade does. 0 (the default): no fade. Ignored while the
 * loop count is ZEMBROL_LOOP_FOREVER. At most 2^40 frames (about 290 days). */
ZEMBROL_API zembrol_result zembrol_set_fade(zembrol_engine* engine, uint64_t fade_frames);
ZEMBROL_API zembrol_result zembrol_get_fade(const zembrol_engine* engine, uint64_t* fade_frames);

/* Since 0.1. Which tracks are heard in the mix: bit t for track t
 * (ZEMBROL_ALL_TRACKS by default). A track left out is still played,
 * silently, so the mask may change at any frame without a click or any
 * other change to the tracks still heard. */
ZEMBROL_API zembrol_result zembrol_set_track_mask(zembrol_engine* engine, uint16_t mask);
/* Since 1.0. */
ZEMBROL_API zembrol_result zembrol_get_track_mask(const zembrol_engine* engine, uint16_t* mask);

/* Since 1.1. The gains, beside the mask and live like it between any two
 * render calls. Track t's gain (0 to ZEMBROL_MAX_TRACK_GAIN, default 1.0)
 * scales what the track puts into the mix; the master gain (0 to
 * ZEMBROL_MAX_MASTER_GAIN, default 1.0) scales the whole mix. The
 * arithmetic, in this order, at 44100 frames per second:
 *   1. each heard track's own integer sum of a sample, times its gain,
 *      truncated toward zero (a gain of exactly 1.0 leaves it as it is);
 *   2. those summed over the heard tracks: the mix;
 *   3. the mix times the master gain, truncated toward zero (1.0: as it is);
 *   4. for zembrol_render: clipped to -32767..32767; then, in the fade,
 *      times the fade's gain and truncated toward zero. zembrol_render_float
 *      takes the same value unclipped through the same fade.
 * At another output rate the resampler runs between 3 and 4, its result
 * rounded to the nearest whole number. Every gain 1.0 gives 1.0's bytes; a
 * track of gain 0 is left out of the mix exactly as the mask leaves it out
 * (it still plays, silently). zembrol_render_tracks gives each track after
 * step 1, before the master gain. */
#define ZEMBROL_MAX_TRACK_GAIN 4.0
#define ZEMBROL_MAX_MASTER_GAIN 16.0
ZEMBROL_API zembrol_result zembrol_set_track_gain(zembrol_engine* engine, int track, double gain);
ZEMBROL_API zembrol_result zembrol_get_track_gain(const zembrol_engine* engine, int track, double* gain);
ZEMBROL_API zembrol_result zembrol_set_master_gain(zembrol_engine* engine, double gain);
ZEMBROL_API zembrol_result zembrol_get_master_gain(const zembrol_engine* engine, double* gain);

/* Since 1.1. The rate of the frames render gives, ZEMBROL_MIN_OUTPUT_RATE
 * to ZEMBROL_MAX_OUTPUT_RATE frames per second; default (and native)
 * ZEMBROL_SAMPLE_RATE, which gives exactly the bytes of 1.0. Any other rate
 * goes through the engine's own resampler (a linear-phase windowed-sinc
 * filter in plain double arithmetic, fixed in its order), which gives the
 * same bytes on every machine. Kept across loads. At the set rate every
 * frame count of this interface counts output frames, exactly: the length,
 * the fade (zembrol_set_fade's frames are output frames), zembrol_wrap_frame
 * (the first output frame at or after the wrap), the position, the step at
 * a frame, seeking (a seek renders what a render from the start gives
 * from there) and zembrol_seek_step, and the events of
 * zembrol_render_events: each comes at the first output frame at or after
 * the 44100 frame it happened at, in the call that renders that frame. A
 * tempo change comes at the output's position, which then stands at the
 * first output frame at or after that point of the new timeline.
 * zembrol_find_loop alone speaks of 44100 frames.
 * A change of rate mid-song moves the position to the first frame at the
 * new rate at or after the point of the song it stood at (as a seek there),
 * and the length, wraps and fade are counted at the new rate from then on
 * (the fade keeps its number of frames, so it lasts a different time). A
 * rate the table of the filter's phases can't hold exactly (the reduced
 * ratio to 44100 has more than 1024 output frames in it) is interpolated
 * between 512 phases: still deterministic, a little less clean.
 * The filter looks ahead: at another rate a change of mask or gain is heard
 * from the first native frame not yet in the window of the last frame
 * rendered (half the filter, some 5 ms, later than at 44100), the same
 * however the calls were sized.
 * zembrol_render_tracks gives its tracks apart only at 44100
 * (ZEMBROL_ERROR_STATE at another rate, unless every track is null). */
#define ZEMBROL_MIN_OUTPUT_RATE 8000
#define ZEMBROL_MAX_OUTPUT_RATE 192000
ZEMBROL_API zembrol_result zembrol_set_output_rate(zembrol_engine* engine, int rate);
ZEMBROL_API zembrol_result zembrol_get_output_rate(const zembrol_engine* engine, int* rate);

/* ---- Rendering -------------------------------------------------------------- */

/* Since 0.1 (1.0: no loop count argument; it is the engine's setting). Renders
 * up to max_frames frames (1 to ZEMBROL_MAX_CHUNK_FRAMES) from the position
 * on, as interleaved signed 16-bit little-endian stereo into frames (4 bytes a
 * frame), and moves the position on. *count gets the frames written (fewer
 * than asked only at the end); *ended becomes 1 when the song has ended with
 * this call (its frames are still to be used) or had ended before (count 0).
 * count and ended may be null. Calls of any sizes, joined in order, give the
 * same bytes. Needs a song (ZEMBROL_ERROR_STATE). */
ZEMBROL_API zembrol_result zembrol_render(zembrol_engine* engine, void* frames, int max_frames,
                                          int* count, int* ended);

/* Since 0.1 (1.0: no loop count argument; tracks are floats). As
 * zembrol_render, and also each track's own frames: tracks[t], where not
 * null, gets 2 * max_frames floats (left, right; 1.0 is full scale, 32768)
 * of track t alone, heard in the mix or not, faded as the mix is and not
 * clipped. Without a fade, the heard tracks summed and times 32768 are
 * exactly the mix before its clip. frames may be null. */
ZEMBROL_API zembrol_result zembrol_render_tracks(zembrol_engine* engine, void* frames,
                                                 float* const tracks[ZEMBROL_TRACKS],
                                                 int max_frames, int* count, int* ended);

/* Since 1.1. As zembrol_render, into floats: interleaved stereo, 1.0 being
 * 32768 of the 16-bit render, every gain and the fade applied but nothing
 * clipped (the headroom is the point: a mix over full scale keeps its
 * shape). Each value is a whole number of 16-bit steps over 32768; at
 * 44100 and wherever zembrol_render's sample doesn't clip, the two are
 * equal. frames gets 2 * max_frames floats. */
ZEMBROL_API zembrol_result zembrol_render_float(zembrol_engine* engine, float* frames, int max_frames,
                                                int* count, int* ended);

/* ---- Timing, computed without rendering ---------------------------------------- */

/* Since 1.0. The frames the song gives from its start at the set loop count
 * and fade, exactly: render calls from position 0 give this many frames in
 * all. ZEMBROL_ERROR_STATE while the loop count is ZEMBROL_LOOP_FOREVER. */
ZEMBROL_API zembrol_result zembrol_length(const zembrol_engine* engine, uint64_t* frames);

/* Since 1.0. The frame at which the song jumps from its loop end back to its
 * loop start for the wrap-th time (wrap 1, 2, ...): the first frame of the
 * step that plays the loop start again. Depends on the song alone, not on
 * the loop count: an export at loop count N ends at wrap N + 1, and each
 * pass of the loop runs from one wrap to the next. */
ZEMBROL_API zembrol_result zembrol_wrap_frame(const zembrol_engine* engine, int wrap,
                                              uint64_t* frame);

/* Since 1.0. The next frame render gives, counted from the song's start. */
ZEMBROL_API zembrol_result zembrol_position(const zembrol_engine* engine, uint64_t* frame);

/* Since 1.0. The song step that plays at frame (the step numbers of the
 * song's notes: after a wrap they count from the loop start again), and the
 * step playing now, at the position. */
ZEMBROL_API zembrol_result zembrol_step_at(const zembrol_engine* engine, uint64_t frame,
                                           int32_t* step);
ZEMBROL_API zembrol_result zembrol_current_step(const zembrol_engine* engine, int32_t* step);

/* Since 1.0 (1.1: any distance once the song repeats). Moves the position
 * to frame, sample-exact: rendering from there gives exactly the frames from
 * frame on of a render from the start (same loop count, fade and mask). A
 * frame at or past the length leaves the song ended. Cheap anywhere: the
 * engine keeps snapshots of its state while it renders and fast-forwards
 * from the nearest without mixing; on the way it compares the state at
 * each pass of the loop section with the passes before, and once it
 * repeats (most songs: by the second wrap) a seek goes to the same state
 * within the first repeat, so its cost does not grow with the distance. A
 * song looped for ever (ZEMBROL_LOOP_FOREVER) whose state doesn't repeat
 * within 24 passes may be sought at most 2^32 frames (27 hours) past the
 * furthest frame played (ZEMBROL_ERROR_ARGUMENT). */
ZEMBROL_API zembrol_result zembrol_seek(zembrol_engine* engine, uint64_t frame);

/* Since 0.1. Starts the loaded song again from its beginning: zembrol_seek
 * to 0. */
ZEMBROL_API zembrol_result zembrol_restart(zembrol_engine* engine);

/* Since 1.1. Puts engine where from stands: the same point of the song,
 * and from's loop count, fade, track mask, gains, tempo and output rate, so
 * that engine renders from there exactly the frames from renders; then the
 * two go on apart. Both must hold the same song (the same notes and
 * settings) and be made over the same zembrol_data (ZEMBROL_ERROR_STATE
 * otherwise, or when either has no song). It costs about what a short
 * render call does, however far into the song (at another output rate
 * than 44100 it copies the resampler's filter too): a program that splits one
 * render across threads seeks one engine from segment to segment and
 * copies its position into the engine that renders each segment, so that
 * each part of the song is run through once, not once for every thread.
 * from is read and, where it was copying the passes of a proven loop, its
 * voices are brought to where it stands (it then renders them again: the
 * same frames): a call on both engines, for one thread at a time. */
ZEMBROL_API zembrol_result zembrol_copy_position(zembrol_engine* engine, zembrol_engine* from);

/* ---- The song, for views ---------------------------------------------------------- */

/* Since 0.1 (1.0: the leading size field and the fields after one_shot).
 * Set size to sizeof(zembrol_song_info) before the call: the library fills
 * only the fields that fit in size, so the struct can grow. */
typedef struct zembrol_song_info {
    uint32_t size;                        /* set by the caller */
    uint16_t step_ms;                     /* milliseconds per step */
    int32_t loop_start;                   /* step the loop returns to */
    int32_t loop_end;                     /* step at which playback returns to loop_start */
    uint16_t note_count[ZEMBROL_TRACKS];  /* 0-7 melody tracks, 8-15 drum tracks */
    uint8_t wave_index[ZEMBROL_MELODY_TRACKS]; /* melody tracks: waveform 0-99, 100+ silent */
    uint8_t one_shot[ZEMBROL_MELODY_TRACKS];   /* melody tracks: nonzero plays each note once */
    uint16_t fine_tune[ZEMBROL_MELODY_TRACKS]; /* melody tracks: 1000 is in tune */
    uint8_t header_bytes[2];              /* the header's two bytes that playback does not use
                                             (editors keep their grid there), as the file has them */
    int version;                          /* 1 or 2: the file's format version */
    uint64_t file_bytes;                  /* bytes the file has */
    uint64_t expected_bytes;              /* bytes its header and track table call for */
    int damaged;                          /* 1: file_bytes < expected_bytes; the rest plays as silence */
} zembrol_song_info;

ZEMBROL_API zembrol_result zembrol_song_info_get(const zembrol_engine* engine,
                                                 zembrol_song_info* info);

/* Since 1.0. One note of a track, in the order the track plays them. Set
 * size to sizeof(zembrol_note) before the call, as with zembrol_song_info.
 * A field of ZEMBROL_NO_VALUE means none, or no change (a note may only set
 * the volume or the pan of the note before it). Melody keys: octave key/12
 * (0-7), note key%12 from C; drum keys: the drum's rate. */
typedef struct zembrol_note {
    uint32_t size;      /* set by the caller */
    int32_t position;   /* step at which the note takes effect */
    uint8_t key;        /* as the file has it: melody 0-95 play, 96-254 play as
                           ZEMBROL_NO_VALUE does */
    uint8_t length;     /* melody tracks: steps the note is held */
    uint8_t volume;     /* 0-254, or ZEMBROL_NO_VALUE */
    uint8_t pan;        /* 0-12 (6 centre); 13-254 play as ZEMBROL_NO_VALUE */
} zembrol_note;

/* Since 1.0. Notes of track t (0-15) in play order: index 0 to
 * note_count[t] - 1. Needs a song. */
ZEMBROL_API zembrol_result zembrol_note_get(const zembrol_engine* engine, int track, int index,
                                            zembrol_note* note);

/* ---- The exact loop ------------------------------------------------------------ */

/* Since 1.0 (1.1: passes and proven). The loop a looping player can repeat
 * with no seam: loop_start and loop_length (a whole number of passes of the
 * loop section, each as from one wrap to the next) in frames of a render
 * from the start, where the song, played on, repeats
 * [loop_start, loop_start + loop_length) sample for sample for ever. The
 * loop holds as few passes as the song allows (one, or up to 8 for a song
 * whose voices come back the same only every second or third pass), and
 * loop_start is as early as the song allows: just past whatever the intro
 * leaves sounding (a held note, a drum's tail), often before the first
 * wrap. Set size to sizeof(zembrol_loop) before the call: a record of 1.0,
 * ending at largest_step, gets one-pass loops only, as before. */
typedef struct zembrol_loop {
    uint32_t size;              /* set by the caller */
    uint64_t loop_start;        /* first frame of the loop */
    uint64_t loop_length;       /* frames in the loop: passes passes of the loop section */
    int exact;                  /* 1: repeats sample for sample (proven says how sure) */
    uint64_t differing_samples; /* exact 0: samples (one channel's value) that differ after
                                   the jump back from what the song plays there */
    int32_t largest_step;       /* exact 0: the largest of those differences (16-bit steps) */
    int32_t passes;             /* Since 1.1. Passes of the loop section in the loop, 1-8 */
    int proven;                 /* Since 1.1. exact 1: 1 when the voices' and the sequencer's
                                   state repeats, so the loop holds for ever; 0 when the
                                   frames were seen to repeat over all that was searched
                                   (searched_frames) while the state never did */
    uint64_t searched_frames;   /* Since 1.1. Frames of the song the search rendered and
                                   compared */
} zembrol_loop;

/* Since 1.0 (1.1: loops of several passes). Finds the engine's loop as heard
 * through its track mask, rendering the song from its start in a state of
 * its own: the engine's position and settings are untouched. The search
 * first steps the song without mixing, wrap by wrap, until the state of
 * every voice and of the sequencer at a wrap equals that at one of the 8
 * wraps before it (from there on the song repeats for ever), then renders
 * and compares the frames to find the loop of fewest passes and earliest
 * start. A state that never repeats within most_frames leaves the loop
 * exact if the frames repeat over all that was compared (proven 0), else
 * the one pass whose jump back is smallest, with exact 0. It renders at
 * least to the second wrap; most_frames caps the frames stepped through:
 * ZEMBROL_ERROR_STATE when two wraps don't fit, or no song is loaded. */
ZEMBROL_API zembrol_result zembrol_find_loop(zembrol_engine* engine, uint64_t most_frames,
                                             zembrol_loop* loop);

/* ---- Tempo ----------------------------------------------------------------- */

/* Since 1.1. The tempo factors zembrol_set_tempo takes. */
#define ZEMBROL_MIN_TEMPO 0.25
#define ZEMBROL_MAX_TEMPO 4.0

/* Since 1.1. Plays the song's steps factor times as fast (1.0, the default,
 * is the song's own tempo and gives exactly 1.0's bytes; 2.0 is twice as
 * fast): a step of S frames (S = 1 + step_ms * 44100 / 1000, truncated)
 * lasts round(S / factor) frames, halves away from zero, and at least one.
 * The notes keep their pitch. Kept across loads, and may change between any
 * two render calls. Every frame count then speaks of the whole song played
 * at the new factor from its start: zembrol_length, zembrol_wrap_frame,
 * zembrol_step_at and zembrol_seek count in steps of the new length. The
 * step playing when the factor changes keeps the frames it has played (as
 * many of them as the new step has, the rest of it plays at the new
 * length), and the position moves to that same place of that step on the
 * new timeline: frames rendered before the change plus frames rendered
 * after it need not add up to the new length. A seek afterwards gives
 * exactly what a render from the start at the new factor gives there.
 * ZEMBROL_ERROR_ARGUMENT for a factor outside ZEMBROL_MIN_TEMPO to
 * ZEMBROL_MAX_TEMPO (or not a number). */
ZEMBROL_API zembrol_result zembrol_set_tempo(zembrol_engine* engine, double factor);
ZEMBROL_API zembrol_result zembrol_get_tempo(const zembrol_engine* engine, double* factor);

/* ---- Events: what the frames of a render call hold ---------------------------- */

/* Since 1.1. */
typedef enum zembrol_event_type {
    ZEMBROL_EVENT_STEP = 1,        /* a step starts: step */
    ZEMBROL_EVENT_WRAP = 2,        /* the song jumps from its loop end back to step (its loop start):
                                      wraps counts this one; the step's own event follows */
    ZEMBROL_EVENT_NOTE_ON = 3,     /* a note starts on track: key, volume, pan, gain */
    ZEMBROL_EVENT_NOTE_OFF = 4,    /* a melody track's key is released (its length ran out, or a
                                      new note took over); the voice may sound on to the end of
                                      its waveform */
    ZEMBROL_EVENT_NOTE_CHANGE = 5, /* a note without a key changes the volume or pan of what track
                                      plays: key (the key held, or a drum's rate), volume, pan, gain */
    ZEMBROL_EVENT_END = 6          /* the song ends here: the call's last frame is before offset */
} zembrol_event_type;

/* Since 1.1. One event. Set size to sizeof(zembrol_event) in the array's
 * first record before the call: the library takes it as the records' size
 * (a program built against a later, larger record is served its fields that
 * this library has) and fills only the fields that fit. */
typedef struct zembrol_event {
    uint32_t size;      /* set by the caller in the first record; the library sets each */
    int32_t type;       /* a zembrol_event_type */
    int32_t offset;     /* the frame of the call's frames at which it takes effect (END: count) */
    int32_t step;       /* the song step playing there (as zembrol_step_at gives it) */
    uint64_t frame;     /* the same frame, counted from the song's start */
    int64_t wraps;      /* wraps to the loop start so far, this one included */
    uint8_t track;      /* notes: the track, 0-15 */
    uint8_t key;        /* notes: melody 0-95, drums the rate key the note gives */
    uint8_t volume;     /* notes: the volume 0-254 the note sets, or ZEMBROL_NO_VALUE (the
                           voice keeps its own) */
    uint8_t pan;        /* notes: the pan 0-12 the note sets, or ZEMBROL_NO_VALUE */
    double gain;        /* NOTE_ON, NOTE_CHANGE: the volume the voice now sounds at, 0 to 1
                           (volume / 255 * 0.796 + 0.204 when set; a melody voice starts at 1,
                           a drum at 0) */
} zembrol_event;

/* Since 1.1. The fewest records zembrol_render_events may be given: one
 * step's events and the end always fit. */
#define ZEMBROL_MIN_EVENTS 64

/* Since 1.1. As zembrol_render, and the events of the frames given, in the
 * order they take effect, into events (max_events records, at least
 * ZEMBROL_MIN_EVENTS); *event_count gets how many there were. None is ever
 * lost: when the next step's events might not fit, the call stops before
 * that step, giving fewer frames than asked without having ended (call on).
 * Within a step: WRAP, STEP, then each track's notes, tracks 0 to 15, each
 * as the sequencer takes them (a melody track's NOTE_OFF of the held key,
 * its NOTE_ON, and NOTE_OFF again for a note held no step). frames may be
 * null: then nothing is mixed and the song only moves on, as fast as a seek
 * (the events of a whole song in a moment: a MIDI writer, a game's
 * timeline). Calls of any sizes give the same events. A seek reports
 * nothing of the frames it skips. count, ended and event_count may be null. */
ZEMBROL_API zembrol_result zembrol_render_events(zembrol_engine* engine, void* frames, int max_frames,
                                                 int* count, int* ended, zembrol_event* events,
                                                 int max_events, int* event_count);

/* Since 1.1. zembrol_seek to the first frame of step in pass (pass 0 runs
 * from the song's start to the first wrap and plays steps 0 to loop_end - 1;
 * pass p, from wrap p on, plays loop_start to loop_end - 1), at the tempo in
 * force: rendering from there plays that step's start exactly as a render
 * from the start does. ZEMBROL_ERROR_ARGUMENT when the pass plays no such
 * step; otherwise as zembrol_seek (past the end: ended). */
ZEMBROL_API zembrol_result zembrol_seek_step(zembrol_engine* engine, int32_t step, int pass);

/* ---- Names, as the Zembrol programs write them -------------------------------- */

/* Since 1.1. The mask (bit t for track t) of a track list as zembrol-render
 * --mute and --solo take it: names m1-m8 (melody tracks 0-7) and d1-d8
 * (drum tracks 8-15) in either case, ranges of one kind ("m2-m5"),
 * separated by commas, spaces around each allowed; "" or only spaces is
 * no track. *mask is set only on success. On a failure
 * (ZEMBROL_ERROR_ARGUMENT), message (when not null) gets what is wrong with
 * the list, as the programs say it, cut to message_size bytes with its
 * terminating zero; on success it gets "". */
ZEMBROL_API zembrol_result zembrol_track_mask_parse(const char* text, uint16_t* mask, char* message,
                                                    size_t message_size);

/* Since 1.1. Track t's name: "m1" ... "m8", "d1" ... "d8"; null for a t
 * that is no track. */
ZEMBROL_API const char* zembrol_track_name(int track);

/* Since 1.1. The sound drum track t (8-15) plays, as the programs name it:
 * "bass drum", "snare drum", "closed hi-hat", "open hi-hat", "tom",
 * "hand clap" (tracks 14 and 15 play the bass drum); null for any other t. */
ZEMBROL_API const char* zembrol_drum_sound_name(int track);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBROL_H */

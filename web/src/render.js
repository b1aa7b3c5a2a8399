// The page's export, over the engine compiled to WebAssembly through its
// binding (web/src/binding.js, whose functions are in scope): song
// information and notes, the render itself, and the WAV file.
// Runs in the page's worker and, unchanged, under node for the tests; it
// touches neither the page nor the file system.
'use strict';

const SAMPLE_RATE = 44100;
const BYTES_PER_FRAME = 4;

// A fresh engine with the song loaded; throws with the system's message.
function loadSong(lib, bytes) {
    const engine = zembrolEngineNew(lib);
    try {
        zembrolLoadSongMemory(engine, bytes);
    } catch (error) {
        zembrolEngineFree(engine);
        throw error;
    }
    return engine;
}

// The exact length in frames at loopCount and fadeFrames; leaves them set.
function songLength(engine, loopCount, fadeFrames) {
    zembrolSetLoopCount(engine, loopCount);
    zembrolSetFade(engine, fadeFrames);
    return zembrolLength(engine);
}

// The notes of each track, for the page's step view: { position, key,
// length, volume } with key and volume null where the note sets none.
function trackNotes(engine, counts) {
    const { NO_VALUE, MELODY_TRACKS } = engine.lib.constants;
    return counts.map((count, t) => {
        const notes = [];
        for (let i = 0; i < count; ++i) {
            const note = zembrolNoteGet(engine, t, i);
            notes.push({
                // A melody key past the bank's eight octaves plays as none.
                position: note.position,
                key: note.key === NO_VALUE || (t < MELODY_TRACKS && note.key >= 96) ? null : note.key,
                length: note.length, volume: note.volume === NO_VALUE ? null : note.volume,
            });
        }
        return notes;
    });
}

// What the page shows before rendering: tempo, loop, the length of one pass
// and of one loop section, each track's sound and notes.
function inspectSong(lib, bytes) {
    const engine = loadSong(lib, bytes);
    try {
        const info = zembrolSongInfoGet(engine);
        const tracks = info.note_count.map((notes, t) => {
            const track = { index: t, drum: t >= lib.constants.MELODY_TRACKS, notes };
            if (!track.drum) {
                track.wave = info.wave_index[t];
                track.oneShot = info.one_shot[t] !== 0;
            }
            return track;
        });
        const result = { stepMs: info.step_ms, loopStart: info.loop_start, loopEnd: info.loop_end, tracks };
        trackNotes(engine, info.note_count).forEach((list, t) => { tracks[t].list = list; });
        result.framesOnce = songLength(engine, 0, 0);
        result.framesPerLoop = songLength(engine, 1, 0) - result.framesOnce;
        return result;
    } finally {
        zembrolEngineFree(engine);
    }
}

// The song's exact loop, as zembrol-render --loop-points marks it: the
// engine searches it in a state of its own, and the search may go as far as
// the command's default --max-seconds (an hour).
const LOOP_SEARCH_FRAMES = 3600 * SAMPLE_RATE;
function exactLoop(engine) {
    const loop = zembrolFindLoop(engine, LOOP_SEARCH_FRAMES);
    return { start: loop.loop_start, length: loop.loop_length, exact: loop.exact, passes: loop.passes,
             proven: loop.proven };
}

// The longest export the page makes: zembrol-render's default --max-seconds.
// The whole export is held in memory until its WAV file is made, so a
// longer one is refused before its first frame, from the length the engine
// knows beforehand.
const MAX_EXPORT_FRAMES = 3600 * SAMPLE_RATE;

// h:mm:ss, as zembrol-render says how long an export lasts.
function durationText(frames) {
    const seconds = Math.floor(frames / SAMPLE_RATE);
    const two = (n) => String(n).padStart(2, '0');
    return Math.floor(seconds / 3600) + ':' + two(Math.floor(seconds / 60) % 60) + ':' + two(seconds % 60);
}

function refuseLongExport(frames) {
    if (frames > MAX_EXPORT_FRAMES)
        throw new Error('The export would last ' + durationText(frames) + ' (h:mm:ss), longer than the page ' +
                        'exports (' + durationText(MAX_EXPORT_FRAMES) + '); choose fewer loops or a shorter ' +
                        'fade, or export it with zembrol-render --max-seconds');
}

// The whole export: the frames zembrol-render writes for this song, loop
// count and fade, the fade played by the engine itself. onProgress gets a
// fraction from 0 to 1 now and then. With markLoop (and a loop count of 1
// or more) the song's exact loop is found, and the loop count raised until
// the export holds it, as --loop-points does. Returns { chunks, frames,
// loop }, loop being { start, length } or null. An export longer than
// MAX_EXPORT_FRAMES is refused, with the message shown, before any frame.
function renderSong(lib, bytes, loopCount, fadeSeconds, onProgress, markLoop = false) {
    const m = lib.module;
    const chunkFrames = lib.constants.MAX_CHUNK_FRAMES;
    const fadeFrames = Math.round(fadeSeconds * SAMPLE_RATE);
    const chunks = [];
    const engine = loadSong(lib, bytes);
    const buffer = m._malloc(chunkFrames * BYTES_PER_FRAME);
    try {
        // Refused before the loop search too: it may take as long as an
        // hour of frames to render.
        refuseLongExport(songLength(engine, loopCount, fadeFrames));
        let loop = null;
        if (markLoop && loopCount >= 1) {
            loop = exactLoop(engine);
            while (loopCount < lib.constants.MAX_LOOP_COUNT &&
                   zembrolWrapFrame(engine, loopCount + 1) < loop.start + loop.length)
                ++loopCount;
        }
        const total = songLength(engine, loopCount, fadeFrames);
        refuseLongExport(total);
        let done = 0;
        for (;;) {
            const { count, ended } = zembrolRender(engine, buffer, chunkFrames);
            if (count > 0)
                chunks.push(m.HEAPU8.slice(buffer, buffer + count * BYTES_PER_FRAME));
            done += count;
            onProgress(total > 0 ? Math.min(1, done / total) : 1);
            if (ended)
                return { chunks, frames: done, loop };
        }
    } finally {
        m._free(buffer);
        zembrolEngineFree(engine);
    }
}

function setLe16(bytes, at, value) {
    bytes[at] = value & 0xFF;
    bytes[at + 1] = (value >>> 8) & 0xFF;
}

function setLe32(bytes, at, value) {
    setLe16(bytes, at, value & 0xFFFF);
    setLe16(bytes, at + 2, value >>> 16);
}

const SMPL_SIZE = 60;  // the sampler chunk's body with its one loop

// The song's title as the WAV's LIST/INFO chunk holds it, as zembrol-render
// writes it by default: the name, a NUL, and one more NUL to an even size.
function titleChunk(title) {
    if (!title)
        return new Uint8Array(0);
    const text = new TextEncoder().encode(title);
    const named = (text.length + 2) & ~1;
    const chunk = new Uint8Array(8 + 4 + 8 + named);
    const ascii = (at, word) => { for (let i = 0; i < word.length; ++i) chunk[at + i] = word.charCodeAt(i); };
    ascii(0, 'LIST');
    setLe32(chunk, 4, 4 + 8 + named);
    ascii(8, 'INFOINAM');
    setLe32(chunk, 16, named);
    chunk.set(text, 20);
    return chunk;
}

// The title zembrol-render gives a song file by default: its name without
// the folder and the extension.
function songTitle(fileName) {
    const base = String(fileName).replace(/^.*[\\/]/, '');
    const dot = base.lastIndexOf('.');
    return dot > 0 ? base.slice(0, dot) : base;
}

// The header of a WAV file holding `frames` s16le stereo frames at 44100
// frames per second, as zembrol-render writes it: the format, the title's
// LIST/INFO chunk when a title is given, a sampler chunk when `loop`
// ({ start, length } in frames) is given, as --loop-points writes it, and
// the data chunk's head.
function wavHeader(frames, loop = null, title = '') {
    const dataBytes = frames * BYTES_PER_FRAME;
    const named = titleChunk(title);
    const extra = named.length + (loop === null ? 0 : 8 + SMPL_SIZE);
    const header = new Uint8Array(44 + extra);
    const ascii = (at, text) => { for (let i = 0; i < text.length; ++i) header[at + i] = text.charCodeAt(i); };
    ascii(0, 'RIFF');
    setLe32(header, 4, 36 + extra + dataBytes);
    ascii(8, 'WAVEfmt ');
    setLe32(header, 16, 16);                      // format chunk size
    setLe16(header, 20, 1);                       // integer PCM
    setLe16(header, 22, 2);                       // stereo
    setLe32(header, 24, SAMPLE_RATE);
    setLe32(header, 28, SAMPLE_RATE * BYTES_PER_FRAME);
    setLe16(header, 32, BYTES_PER_FRAME);
    setLe16(header, 34, 16);                      // bits per sample
    header.set(named, 36);
    if (loop !== null) {
        const at = 36 + named.length;
        ascii(at, 'smpl');
        setLe32(header, at + 4, SMPL_SIZE);
        // Manufacturer and product 0; then the nanoseconds of a frame.
        setLe32(header, at + 16, Math.floor(1e9 / SAMPLE_RATE));
        setLe32(header, at + 20, 60);             // the sound as recorded is middle C
        setLe32(header, at + 36, 1);              // one loop
        // The loop: cue 0, forward, its first and last frame, for ever.
        setLe32(header, at + 52, loop.start);
        setLe32(header, at + 56, loop.start + loop.length - 1);
    }
    ascii(36 + extra, 'data');
    setLe32(header, 40 + extra, dataBytes);
    return header;
}

// A WAV file holds at most 4 GiB of frames: its sizes are 32-bit.
function wavFits(frames) {
    return 36 + 8 + SMPL_SIZE + 512 + frames * BYTES_PER_FRAME <= 0xFFFFFFFF;
}

// The parts of the WAV file (header, then the chunks), ready for a Blob;
// with markLoop, the exact loop the render found in a sampler chunk, where
// there is one; with a title, the song's name as the command writes it.
function wavParts(render, markLoop = false, title = '') {
    return [wavHeader(render.frames, markLoop ? render.loop : null, title), ...render.chunks];
}

if (typeof module === 'object' && module.exports)
    module.exports = {
        SAMPLE_RATE, BYTES_PER_FRAME, MAX_EXPORT_FRAMES, loadSong, songLength, inspectSong, renderSong,
        wavHeader, wavFits, wavParts, songTitle,
    };

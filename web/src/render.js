// The page's export, over the engine compiled to WebAssembly: song
// information and notes, the render itself, and the WAV file.
// Runs in the page's worker and, unchanged, under node for the tests; it
// touches neither the page nor the file system.
'use strict';

const ZEMBROL_OK = 0;
const SAMPLE_RATE = 44100;
const BYTES_PER_FRAME = 4;
const MAX_CHUNK_FRAMES = 32768;
const TRACK_COUNT = 16;
// zembrol_song_info and zembrol_note as the 32-bit module lays them out.
const SONG_INFO_SIZE = 112;
const NOTE_SIZE = 12;

// The engine's instrument data, loaded once from the files embedded in the
// module, and a few words of scratch memory for the engine's results.
function openEngine(module) {
    const scratch = module._malloc(16);
    const status = module.ccall('zembrol_data_load', 'number', ['string', 'number'], ['data', scratch]);
    const data = module.getValue(scratch, '*');
    if (status !== ZEMBROL_OK) {
        const message = module.UTF8ToString(module._zembrol_data_error(data));
        module._zembrol_data_free(data);
        module._free(scratch);
        throw new Error(message);
    }
    return { module, data, scratch };
}

// A fresh engine with the song loaded; throws with the system's message.
function loadSong(session, bytes) {
    const m = session.module;
    m._zembrol_engine_new(session.data, session.scratch);
    const engine = m.getValue(session.scratch, '*');
    const failure = () => {
        const message = m.UTF8ToString(m._zembrol_engine_error(engine));
        m._zembrol_engine_free(engine);
        return new Error(message);
    };
    if (engine === 0)
        throw new Error("Couldn't allocate memory for the engine");
    const copy = m._malloc(Math.max(bytes.length, 1));
    m.HEAPU8.set(bytes, copy);
    const status = m._zembrol_load_song_memory(engine, copy, bytes.length);
    m._free(copy);
    if (status !== ZEMBROL_OK)
        throw failure();
    return engine;
}

// Throws the engine's message when a call failed.
function expectOk(session, engine, status) {
    if (status !== ZEMBROL_OK)
        throw new Error(session.module.UTF8ToString(session.module._zembrol_engine_error(engine)));
}

// A uint64_t the engine wrote at the scratch words.
function scratchFrames(session) {
    const m = session.module;
    return (m.getValue(session.scratch, 'i32') >>> 0) + 0x100000000 * (m.getValue(session.scratch + 4, 'i32') >>> 0);
}

// The exact length in frames at loopCount and fadeFrames; leaves them set.
function songLength(session, engine, loopCount, fadeFrames) {
    const m = session.module;
    expectOk(session, engine, m._zembrol_set_loop_count(engine, loopCount));
    // 64-bit arguments reach the module as two 32-bit halves, low first.
    expectOk(session, engine, m._zembrol_set_fade(engine, fadeFrames % 0x100000000, Math.floor(fadeFrames / 0x100000000)));
    expectOk(session, engine, m._zembrol_length(engine, session.scratch));
    return scratchFrames(session);
}

function wrapFrame(session, engine, wrap) {
    expectOk(session, engine, session.module._zembrol_wrap_frame(engine, wrap, session.scratch));
    return scratchFrames(session);
}

// The notes of each track, for the page's step view: { position, key,
// length, volume } with key and volume null where the note sets none.
function trackNotes(session, engine, counts) {
    const m = session.module;
    const note = m._malloc(NOTE_SIZE);
    const view = () => new DataView(m.HEAPU8.buffer, note, NOTE_SIZE);
    try {
        return counts.map((count, t) => {
            const notes = [];
            for (let i = 0; i < count; ++i) {
                view().setUint32(0, NOTE_SIZE, true);
                expectOk(session, engine, m._zembrol_note_get(engine, t, i, note));
                const v = view();
                const key = v.getUint8(8);
                const volume = v.getUint8(10);
                notes.push({
                    // A melody key past the bank's octaves plays as none.
                    position: v.getInt32(4, true), key: key === 255 || (t < 8 && key >= 96) ? null : key,
                    length: v.getUint8(9), volume: volume === 255 ? null : volume,
                });
            }
            return notes;
        });
    } finally {
        m._free(note);
    }
}

// What the page shows before rendering: tempo, loop, the length of one pass
// and of one loop section, each track's sound and notes.
function inspectSong(session, bytes) {
    const m = session.module;
    const engine = loadSong(session, bytes);
    const info = m._malloc(SONG_INFO_SIZE);
    try {
        m.HEAPU8.fill(0, info, info + SONG_INFO_SIZE);
        new DataView(m.HEAPU8.buffer, info, 4).setUint32(0, SONG_INFO_SIZE, true);
        expectOk(session, engine, m._zembrol_song_info_get(engine, info));
        const view = new DataView(m.HEAPU8.buffer, info, SONG_INFO_SIZE);
        const tracks = [];
        for (let t = 0; t < TRACK_COUNT; ++t) {
            const track = { index: t, drum: t >= 8, notes: view.getUint16(16 + 2 * t, true) };
            if (!track.drum) {
                track.wave = view.getUint8(48 + t);
                track.oneShot = view.getUint8(56 + t) !== 0;
            }
            tracks.push(track);
        }
        const result = {
            stepMs: view.getUint16(4, true),
            loopStart: view.getInt32(8, true),
            loopEnd: view.getInt32(12, true),
            tracks,
        };
        const notes = trackNotes(session, engine, tracks.map((track) => track.notes));
        notes.forEach((list, t) => { tracks[t].list = list; });
        result.framesOnce = songLength(session, engine, 0, 0);
        result.framesPerLoop = songLength(session, engine, 1, 0) - result.framesOnce;
        return result;
    } finally {
        m._free(info);
        m._zembrol_engine_free(engine);
    }
}

// The song's exact loop, as zembrol-render --loop-points marks it: the
// engine searches it in a state of its own, and the search may go as far as
// the command's default --max-seconds (an hour).
const LOOP_SEARCH_FRAMES = 3600 * 44100;
function exactLoop(session, engine) {
    const m = session.module;
    const size = 64;  // sizeof(zembrol_loop) in the 32-bit module, with 1.1's passes and proven
    const record = m._malloc(size);
    const view = () => new DataView(m.HEAPU8.buffer, record, size);
    try {
        m.HEAPU8.fill(0, record, record + size);
        view().setUint32(0, size, true);
        // A 64-bit argument reaches the module as its low and high halves.
        expectOk(session, engine, m._zembrol_find_loop(engine, LOOP_SEARCH_FRAMES % 0x100000000,
                                                       Math.floor(LOOP_SEARCH_FRAMES / 0x100000000), record));
        const frames = (at) => view().getUint32(at, true) + view().getUint32(at + 4, true) * 0x100000000;
        return {
            start: frames(8),
            length: frames(16),
            exact: view().getInt32(24, true) !== 0,
            passes: view().getInt32(44, true),
            proven: view().getInt32(48, true) !== 0,
        };
    } finally {
        m._free(record);
    }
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
function renderSong(session, bytes, loopCount, fadeSeconds, onProgress, markLoop = false) {
    const m = session.module;
    const fadeFrames = Math.round(fadeSeconds * SAMPLE_RATE);
    const chunks = [];
    const engine = loadSong(session, bytes);
    const buffer = m._malloc(MAX_CHUNK_FRAMES * BYTES_PER_FRAME);
    const countAt = session.scratch;
    const endedAt = session.scratch + 4;
    try {
        // Refused before the loop search too: it may take as long as an
        // hour of frames to render.
        refuseLongExport(songLength(session, engine, loopCount, fadeFrames));
        let loop = null;
        if (markLoop && loopCount >= 1) {
            loop = exactLoop(session, engine);
            while (loopCount < 99 && wrapFrame(session, engine, loopCount + 1) < loop.start + loop.length)
                ++loopCount;
        }
        const total = songLength(session, engine, loopCount, fadeFrames);
        refuseLongExport(total);
        let done = 0;
        for (;;) {
            expectOk(session, engine, m._zembrol_render(engine, buffer, MAX_CHUNK_FRAMES, countAt, endedAt));
            const count = m.getValue(countAt, 'i32');
            if (count > 0)
                chunks.push(m.HEAPU8.slice(buffer, buffer + count * BYTES_PER_FRAME));
            done += count;
            onProgress(total > 0 ? Math.min(1, done / total) : 1);
            if (m.getValue(endedAt, 'i32') !== 0)
                return { chunks, frames: done, loop };
        }
    } finally {
        m._free(buffer);
        m._zembrol_engine_free(engine);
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
        SAMPLE_RATE, BYTES_PER_FRAME, MAX_EXPORT_FRAMES, openEngine, loadSong, expectOk, inspectSong, renderSong,
        wavHeader, wavFits, wavParts, songTitle,
    };

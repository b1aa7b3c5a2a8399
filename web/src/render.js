// The page's export, over the engine compiled to WebAssembly: song
// information, the render itself, the fade, and the WAV file.
// Runs in the page's worker and, unchanged, under node for the tests; it
// touches neither the page nor the file system.
'use strict';

const ZEMBROL_OK = 0;
const SAMPLE_RATE = 44100;
const BYTES_PER_FRAME = 4;
const MAX_CHUNK_FRAMES = 32768;
const TRACK_COUNT = 16;
// Loops enough that the song plays on for any fade: the fade's frames are
// taken long before the song could end on its own.
const PLAY_ON_LOOPS = 0x3FFFFFFF;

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

// The progress measure of the whole export at loopCount, in frames.
function progressTotal(session, engine, loopCount) {
    const m = session.module;
    m._zembrol_progress(engine, loopCount, session.scratch, session.scratch + 4);
    return m.getValue(session.scratch + 4, 'i32') >>> 0;
}

// What the page shows before rendering: tempo, loop, the measure of one pass
// and of one loop section, and each track's notes and sound.
function inspectSong(session, bytes) {
    const m = session.module;
    const engine = loadSong(session, bytes);
    try {
        const size = 60;  // sizeof(zembrol_song_info) in the 32-bit module
        const info = m._malloc(size);
        m._zembrol_song_info_get(engine, info);
        const view = new DataView(m.HEAPU8.buffer, info, size);
        const tracks = [];
        for (let t = 0; t < TRACK_COUNT; ++t) {
            const track = { index: t, drum: t >= 8, notes: view.getUint16(12 + 2 * t, true) };
            if (!track.drum) {
                track.wave = view.getUint8(44 + t);
                track.oneShot = view.getUint8(52 + t) !== 0;
            }
            tracks.push(track);
        }
        const result = {
            stepMs: view.getUint16(0, true),
            loopStart: view.getInt32(4, true),
            loopEnd: view.getInt32(8, true),
            tracks,
            framesOnce: progressTotal(session, engine, 0),
            framesPerLoop: progressTotal(session, engine, 1) - progressTotal(session, engine, 0),
        };
        m._free(info);
        return result;
    } finally {
        m._zembrol_engine_free(engine);
    }
}

// Renders frames of the song at loopCount until it ends or `limit` frames
// are done, handing each chunk (a fresh Uint8Array of s16le frames) to
// onChunk. Returns the frames rendered.
function renderFrames(session, engine, loopCount, limit, onChunk) {
    const m = session.module;
    const buffer = m._malloc(MAX_CHUNK_FRAMES * BYTES_PER_FRAME);
    const countAt = session.scratch;
    const endedAt = session.scratch + 4;
    let done = 0;
    try {
        for (;;) {
            const want = Math.min(MAX_CHUNK_FRAMES, limit - done);
            if (want <= 0)
                return done;
            const status = m._zembrol_render(engine, loopCount, buffer, want, countAt, endedAt);
            if (status !== ZEMBROL_OK)
                throw new Error(m.UTF8ToString(m._zembrol_engine_error(engine)));
            const count = m.getValue(countAt, 'i32');
            if (count > 0)
                onChunk(m.HEAPU8.slice(buffer, buffer + count * BYTES_PER_FRAME));
            done += count;
            if (m.getValue(endedAt, 'i32') !== 0)
                return done;
        }
    } finally {
        m._free(buffer);
    }
}

// The fade's gain for its frame index of length frames: (1 - t)^2 with
// t = (index + 1) / length, as zembrol-render's --fade has it: just under 1
// at the start, exactly 0 on the last frame, never rising.
function fadeGain(index, length) {
    if (index >= length - 1)
        return 0;
    const remaining = 1 - (index + 1) / length;
    return remaining * remaining;
}

// Scales a chunk of s16le frames in place, its first frame being frame
// firstIndex of the fade; each sample is truncated toward zero.
function fadeChunk(chunk, firstIndex, fadeFrames) {
    const samples = new Int16Array(chunk.buffer, chunk.byteOffset, chunk.byteLength / 2);
    for (let s = 0; s < samples.length; ++s)
        samples[s] = Math.trunc(samples[s] * fadeGain(firstIndex + (s >> 1), fadeFrames));
}

// The whole export: the frames zembrol-render writes for this song and loop
// count, then the fade if one is asked for. onProgress gets a fraction from
// 0 to 1 now and then. Returns { chunks, frames, plainFrames }.
function renderSong(session, bytes, loopCount, fadeSeconds, onProgress) {
    const fadeFrames = Math.round(fadeSeconds * SAMPLE_RATE);
    const chunks = [];
    const engine = loadSong(session, bytes);
    let plainFrames;
    try {
        // The measure is an estimate; the bar is clamped where it overshoots.
        const estimate = Math.max(progressTotal(session, engine, loopCount), 1);
        const work = fadeFrames > 0 ? 2 * estimate + fadeFrames : estimate;
        let done = 0;
        plainFrames = renderFrames(session, engine, loopCount, Infinity, (chunk) => {
            chunks.push(chunk);
            done += chunk.length / BYTES_PER_FRAME;
            onProgress(Math.min(1, done / work));
        });
    } finally {
        session.module._zembrol_engine_free(engine);
    }
    if (fadeFrames === 0)
        return { chunks, frames: plainFrames, plainFrames };

    // The engine can't be told to go on once the song has ended, so a second
    // one plays the song with more loops: its frames equal the first's up to
    // the plain end, and what follows is what the song plays there.
    const playOn = loadSong(session, bytes);
    try {
        let position = 0;
        const work = 2 * plainFrames + fadeFrames;
        renderFrames(session, playOn, PLAY_ON_LOOPS, plainFrames + fadeFrames, (chunk) => {
            const start = position;
            position += chunk.length / BYTES_PER_FRAME;
            onProgress(Math.min(1, (plainFrames + position) / work));
            if (position <= plainFrames)
                return;
            const skip = Math.max(0, plainFrames - start);
            const tail = chunk.subarray(skip * BYTES_PER_FRAME);
            fadeChunk(tail, start + skip - plainFrames, fadeFrames);
            chunks.push(tail);
        });
        return { chunks, frames: Math.max(plainFrames, position), plainFrames };
    } finally {
        session.module._zembrol_engine_free(playOn);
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

// The 44-byte header of a WAV file holding `frames` s16le stereo frames at
// 44100 frames per second, as zembrol-render writes it.
function wavHeader(frames) {
    const dataBytes = frames * BYTES_PER_FRAME;
    const header = new Uint8Array(44);
    const ascii = (at, text) => { for (let i = 0; i < text.length; ++i) header[at + i] = text.charCodeAt(i); };
    ascii(0, 'RIFF');
    setLe32(header, 4, 36 + dataBytes);
    ascii(8, 'WAVEfmt ');
    setLe32(header, 16, 16);                      // format chunk size
    setLe16(header, 20, 1);                       // integer PCM
    setLe16(header, 22, 2);                       // stereo
    setLe32(header, 24, SAMPLE_RATE);
    setLe32(header, 28, SAMPLE_RATE * BYTES_PER_FRAME);
    setLe16(header, 32, BYTES_PER_FRAME);
    setLe16(header, 34, 16);                      // bits per sample
    ascii(36, 'data');
    setLe32(header, 40, dataBytes);
    return header;
}

// A WAV file holds at most 4 GiB of frames: its sizes are 32-bit.
function wavFits(frames) {
    return 36 + frames * BYTES_PER_FRAME <= 0xFFFFFFFF;
}

// The parts of the WAV file (header, then the chunks), ready for a Blob.
function wavParts(render) {
    return [wavHeader(render.frames), ...render.chunks];
}

if (typeof module === 'object' && module.exports)
    module.exports = {
        SAMPLE_RATE, BYTES_PER_FRAME, openEngine, inspectSong, renderSong,
        wavHeader, wavFits, wavParts,
    };

// Zembrol for web games: songs played by an AudioWorkletNode in the game's
// own AudioContext, at its rate, or rendered into an AudioBuffer.
import createZembrolEngine from './engine.js';

const NATIVE_RATE = 44100;
const LOOP_FOREVER = -1;
const MAX_CHUNK_FRAMES = 32768;
const LOOP_SIZE = 64;                       // sizeof(zembrol_loop) in the 32-bit module, with 1.1's passes
const LOOP_SEARCH_FRAMES = 3600 * NATIVE_RATE;

// The worklet's module, once per context: a second addModule of the same
// URL would load it again for nothing.
const workletsAdded = new WeakMap();

function addWorklet(context) {
    let added = workletsAdded.get(context);
    if (added === undefined) {
        added = context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
        workletsAdded.set(context, added);
        added.catch(() => workletsAdded.delete(context));
    }
    return added;
}

async function songBytes(song) {
    if (song instanceof ArrayBuffer)
        return song.slice(0);
    if (ArrayBuffer.isView(song))
        return song.buffer.slice(song.byteOffset, song.byteOffset + song.byteLength);
    if (typeof Blob !== 'undefined' && song instanceof Blob)
        return song.arrayBuffer();
    if (typeof song === 'string' || song instanceof URL) {
        const response = await fetch(song);
        if (!response.ok)
            throw new Error("Couldn't fetch " + song + ': ' + response.status + ' ' + response.statusText);
        return response.arrayBuffer();
    }
    throw new TypeError('A song is an ArrayBuffer, a typed array, a Blob or a URL');
}

// Each of the node's methods sends one message and resolves once the
// worklet has done it (or rejects with the engine's message).
function attachControls(node, context, firstPosition) {
    let nextId = 1;
    const waiting = new Map();
    node.position = firstPosition;
    const send = (message) => new Promise((resolve, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve, reject });
        node.port.postMessage({ ...message, id });
    });
    node.port.onmessage = (event) => {
        const message = event.data;
        if (message.type === 'done' || message.type === 'failed') {
            const promise = waiting.get(message.id);
            waiting.delete(message.id);
            if (message.type === 'failed') {
                promise.reject(new Error(message.message));
                return;
            }
            if (message.position !== null)
                node.position = message.position;
            promise.resolve(message.position);
        } else if (message.type === 'position') {
            node.position = message;
            node.dispatchEvent(new CustomEvent('position', { detail: message }));
        } else if (message.type === 'events') {
            for (const detail of message.events)
                node.dispatchEvent(new CustomEvent(detail.type, { detail }));
        }
    };
    Object.assign(node, {
        play: () => send({ type: 'play' }),
        pause: () => send({ type: 'pause' }),
        seek: (seconds) => send({ type: 'seek', frame: Math.round(seconds * context.sampleRate) }),
        seekFrame: (frame) => send({ type: 'seek', frame }),
        seekStep: (step, pass = 0) => send({ type: 'seekStep', step, pass }),
        setLoops: (loops) => send({ type: 'loops', loops }),
        setFade: (seconds) => send({ type: 'fade', seconds }),
        mute: (tracks, on = true) => send({ type: 'mute', tracks, on }),
        solo: (tracks, on = true) => send({ type: 'solo', tracks, on }),
        setHeard: (mask) => send({ type: 'heard', mask }),
        setGain: (track, gain) => send({ type: 'gain', track, gain }),
        setMasterGain: (gain) => send({ type: 'gain', track: null, gain }),
        setTempo: (factor) => send({ type: 'tempo', factor }),
        dispose: () => {
            node.disconnect();
            return send({ type: 'dispose' });
        },
    });
    return node;
}

export async function createZembrolNode(context, options = {}) {
    const { song, ...settings } = options;
    if (song === undefined)
        throw new TypeError('createZembrolNode needs a song');
    const [bytes] = await Promise.all([songBytes(song), addWorklet(context)]);
    const node = new AudioWorkletNode(context, 'zembrol', {
        numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
        processorOptions: { ...settings, song: bytes },
    });
    const position = await new Promise((resolve, reject) => {
        node.port.onmessage = (event) => {
            if (event.data.type === 'ready')
                resolve(event.data.position);
            else if (event.data.type === 'error')
                reject(new Error(event.data.message));
        };
        node.onprocessorerror = () => reject(new Error('The Zembrol worklet failed'));
    });
    return attachControls(node, context, position);
}

// The engine for renders on the game's own thread: started at the first.
let enginePromise = null;

function openEngine() {
    if (enginePromise === null)
        enginePromise = createZembrolEngine().then((m) => {
            const scratch = m._malloc(16);
            const status = m.ccall('zembrol_data_load', 'number', ['string', 'number'], ['data', scratch]);
            const data = m.getValue(scratch, '*');
            if (status !== 0)
                throw new Error(m.UTF8ToString(m._zembrol_data_error(data)));
            return { m, data, scratch };
        });
    return enginePromise;
}

function frames64(view, at) {
    return view.getUint32(at, true) + 0x100000000 * view.getUint32(at + 4, true);
}

export async function renderToAudioBuffer(context, song, options = {}) {
    const bytes = new Uint8Array(await songBytes(song));
    const { m, data, scratch } = await openEngine();
    const rate = context.sampleRate;
    if (m._zembrol_engine_new(data, scratch) !== 0)
        throw new Error(m.UTF8ToString(m._zembrol_engine_error(m.getValue(scratch, '*'))));
    const engine = m.getValue(scratch, '*');
    const check = (status) => {
        if (status !== 0)
            throw new Error(m.UTF8ToString(m._zembrol_engine_error(engine)));
    };
    const copy = m._malloc(Math.max(bytes.length, 1));
    const floats = m._malloc(MAX_CHUNK_FRAMES * 8);
    const record = m._malloc(LOOP_SIZE);
    try {
        m.HEAPU8.set(bytes, copy);
        check(m._zembrol_load_song_memory(engine, copy, bytes.length));
        let loops = options.loops === undefined ? 1 : options.loops;
        if (!(Number.isInteger(loops) && loops >= 0))
            throw new Error('An AudioBuffer holds a whole number of loops, from 0');
        if (options.mask !== undefined)
            check(m._zembrol_set_track_mask(engine, options.mask));
        if (options.gains !== undefined)
            Array.from(options.gains).forEach((gain, track) => check(m._zembrol_set_track_gain(engine, track, gain)));
        if (options.gain !== undefined)
            check(m._zembrol_set_master_gain(engine, options.gain));
        if (options.tempo !== undefined)
            check(m._zembrol_set_tempo(engine, options.tempo));
        // The exact loop, searched at 44100 through the mask: the buffer is
        // made long enough to hold it whole, so that a source looping
        // [loopStart, loopEnd) plays on as the song does.
        let loop = null;
        if (loops >= 1) {
            m.HEAPU8.fill(0, record, record + LOOP_SIZE);
            new DataView(m.HEAPU8.buffer).setUint32(record, LOOP_SIZE, true);
            check(m._zembrol_find_loop(engine, LOOP_SEARCH_FRAMES % 0x100000000,
                                       Math.floor(LOOP_SEARCH_FRAMES / 0x100000000), record));
            const view = new DataView(m.HEAPU8.buffer, record, LOOP_SIZE);
            loop = {
                start: frames64(view, 8), length: frames64(view, 16), exact: view.getInt32(24, true) !== 0,
                passes: view.getInt32(44, true),
            };
            const wrapAt = (wrap) => {
                check(m._zembrol_wrap_frame(engine, wrap, scratch));
                return frames64(new DataView(m.HEAPU8.buffer), scratch);
            };
            while (loops < 99 && wrapAt(loops + 1) < loop.start + loop.length)
                ++loops;
        }
        check(m._zembrol_set_output_rate(engine, rate));
        check(m._zembrol_set_loop_count(engine, loops));
        check(m._zembrol_set_fade(engine, 0, 0));
        check(m._zembrol_length(engine, scratch));
        const length = frames64(new DataView(m.HEAPU8.buffer), scratch);
        const buffer = context.createBuffer(2, Math.max(length, 1), rate);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        for (let done = 0; done < length;) {
            check(m._zembrol_render_float(engine, floats, MAX_CHUNK_FRAMES, scratch, scratch + 4));
            const count = m.getValue(scratch, 'i32');
            const samples = new Float32Array(m.HEAPU8.buffer, floats, count * 2);
            for (let i = 0; i < count; ++i) {
                left[done + i] = samples[2 * i];
                right[done + i] = samples[2 * i + 1];
            }
            done += count;
            if (count === 0)
                break;
        }
        const result = { buffer, loops, loopStart: 0, loopEnd: 0, exact: false, passes: 0 };
        if (loop !== null) {
            result.loopStart = loop.start / NATIVE_RATE;
            result.loopEnd = (loop.start + loop.length) / NATIVE_RATE;
            result.exact = loop.exact;
            result.passes = loop.passes;
        }
        return result;
    } finally {
        m._free(copy);
        m._free(floats);
        m._free(record);
        m._zembrol_engine_free(engine);
    }
}

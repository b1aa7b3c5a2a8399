// Zembrol for web games: songs played by an AudioWorkletNode in the game's
// own AudioContext, at its rate, or rendered into an AudioBuffer.
import createZembrolEngine from './engine.js';
import {
    zembrolOpen, zembrolEngineNew, zembrolEngineFree, zembrolLoadSongMemory, zembrolSetLoopCount, zembrolSetFade,
    zembrolSetTrackMask, zembrolSetTrackGain, zembrolSetMasterGain, zembrolSetOutputRate, zembrolSetTempo,
    zembrolLength, zembrolWrapFrame, zembrolFindLoop, zembrolRenderFloat,
} from './binding.js';

const NATIVE_RATE = 44100;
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
let libPromise = null;

function openLib() {
    if (libPromise === null)
        libPromise = createZembrolEngine().then(zembrolOpen);
    return libPromise;
}

export async function renderToAudioBuffer(context, song, options = {}) {
    const bytes = new Uint8Array(await songBytes(song));
    const lib = await openLib();
    const m = lib.module;
    const rate = context.sampleRate;
    const chunkFrames = lib.constants.MAX_CHUNK_FRAMES;
    const engine = zembrolEngineNew(lib);
    const floats = m._malloc(chunkFrames * 8);
    try {
        zembrolLoadSongMemory(engine, bytes);
        let loops = options.loops === undefined ? 1 : options.loops;
        if (!(Number.isInteger(loops) && loops >= 0))
            throw new Error('An AudioBuffer holds a whole number of loops, from 0');
        if (options.mask !== undefined)
            zembrolSetTrackMask(engine, options.mask);
        if (options.gains !== undefined)
            Array.from(options.gains).forEach((gain, track) => zembrolSetTrackGain(engine, track, gain));
        if (options.gain !== undefined)
            zembrolSetMasterGain(engine, options.gain);
        if (options.tempo !== undefined)
            zembrolSetTempo(engine, options.tempo);
        // The exact loop, searched at 44100 through the mask: the buffer is
        // made long enough to hold it whole, so that a source looping
        // [loopStart, loopEnd) plays on as the song does.
        let loop = null;
        if (loops >= 1) {
            loop = zembrolFindLoop(engine, LOOP_SEARCH_FRAMES);
            while (loops < lib.constants.MAX_LOOP_COUNT &&
                   zembrolWrapFrame(engine, loops + 1) < loop.loop_start + loop.loop_length)
                ++loops;
        }
        zembrolSetOutputRate(engine, rate);
        zembrolSetLoopCount(engine, loops);
        zembrolSetFade(engine, 0);
        const length = zembrolLength(engine);
        const buffer = context.createBuffer(2, Math.max(length, 1), rate);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        for (let done = 0; done < length;) {
            const { count } = zembrolRenderFloat(engine, floats, chunkFrames);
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
            result.loopStart = loop.loop_start / NATIVE_RATE;
            result.loopEnd = (loop.loop_start + loop.loop_length) / NATIVE_RATE;
            result.exact = loop.exact;
            result.passes = loop.passes;
        }
        return result;
    } finally {
        m._free(floats);
        zembrolEngineFree(engine);
    }
}

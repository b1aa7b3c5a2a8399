// The package's processor: runs on the audio thread of the game's context
// and renders the song at the context's rate, straight into its output, in
// the thread's own pieces. Loaded by createZembrolNode through
// new URL('./worklet.js', import.meta.url); the engine with its WebAssembly
// and instrument data comes with it, and the page's binding of the engine's
// C interface (binding.js).
//
// Two engines play the same song in step. The one that sounds renders float
// frames at the context's rate through the engine's resampler; the other
// only runs the song's timeline at the engine's own 44100 (no frame is
// mixed) to say where steps and wraps happen. Its frames are taken to the
// context's rate as the engine takes a wrap there: the first output frame
// at or after it. It plays for ever and unfaded, so that it goes through
// the same steps as the sounding engine up to that one's end, whatever its
// loop count and fade.
import createZembrolEngine from './engine.js';
import {
    zembrolOpen, zembrolEngineNew, zembrolEngineFree, zembrolLoadSongMemory, zembrolSetLoopCount, zembrolSetFade,
    zembrolSetTrackMask, zembrolSetTrackGain, zembrolSetMasterGain, zembrolSetOutputRate, zembrolSetTempo,
    zembrolPosition, zembrolCurrentStep, zembrolSeek, zembrolSeekStep, zembrolRenderFloat, zembrolEventsNew,
    zembrolEventsFree, zembrolRenderEvents, zembrolTrackMaskParse,
} from './binding.js';

const NATIVE_RATE = 44100;
const MAX_EVENTS = 256;
const REPORT_EVERY = 8;               // pieces between position reports: about 20 ms at 48000

function newEngine(lib, bytes) {
    const engine = zembrolEngineNew(lib);
    try {
        zembrolLoadSongMemory(engine, bytes);
    } catch (error) {
        zembrolEngineFree(engine);
        throw error;
    }
    return engine;
}

// The track mask of a list of tracks: one track's index, or names as
// zembrol-render --mute takes them ("m1,d2-d4").
function tracksMask(player, tracks) {
    const count = player.lib.constants.TRACKS;
    if (typeof tracks === 'number') {
        if (!(Number.isInteger(tracks) && tracks >= 0 && tracks < count))
            throw new Error('No track ' + tracks + ': tracks are 0 to ' + (count - 1));
        return 1 << tracks;
    }
    return zembrolTrackMaskParse(player.lib, tracks);
}

// One engine module and one instrument data set for every node of the
// context: the worklet's scope is the context's, and each node needs only
// its own two engines.
let shared = null;

function sharedLib() {
    if (shared === null)
        shared = createZembrolEngine().then(zembrolOpen);
    return shared;
}

function createPlayer(lib, options) {
    const bytes = new Uint8Array(options.song);
    const sound = newEngine(lib, bytes);
    let timeline = null;
    try {
        timeline = newEngine(lib, bytes);
    } catch (error) {
        zembrolEngineFree(sound);
        throw error;
    }
    const player = {
        lib, sound, timeline,
        rate: options.sampleRate,
        floats: 0,           // the engine's float frames of one piece, made for the piece's size
        capacity: 0,
        events: zembrolEventsNew(lib, MAX_EVENTS),
        playing: options.autoplay !== false,
        gain: options.autoplay !== false ? 1 : 0,   // ramps over a piece at pause and resume
        ended: false,
        muted: 0,
        solo: 0,
        heard: lib.constants.ALL_TRACKS,
        pieces: 0,
    };
    try {
        setUp(player, options);
    } catch (error) {
        freePlayer(player);
        throw error;
    }
    return player;
}

function freePlayer(player) {
    zembrolEngineFree(player.sound);
    zembrolEngineFree(player.timeline);
    player.lib.module._free(player.floats);
    zembrolEventsFree(player.lib, player.events);
}

function setUp(player, options) {
    zembrolSetOutputRate(player.sound, player.rate);
    zembrolSetLoopCount(player.timeline, player.lib.constants.LOOP_FOREVER);
    setLoops(player, options.loops === undefined ? 1 : options.loops);
    if (options.fade !== undefined)
        setFade(player, options.fade);
    if (options.mask !== undefined)
        player.heard = heardMask(player, options.mask);
    applyMask(player);
    if (options.gains !== undefined)
        Array.from(options.gains).forEach((gain, track) => setGain(player, track, gain));
    if (options.gain !== undefined)
        zembrolSetMasterGain(player.sound, options.gain);
    if (options.tempo !== undefined)
        setTempo(player, options.tempo);
}

function setLoops(player, loops) {
    const forever = player.lib.constants.LOOP_FOREVER;
    const count = loops === Infinity || loops === forever ? forever : loops;
    if (!(Number.isInteger(count) && count >= forever))
        throw new Error('The loop count is a whole number from 0, or Infinity for ever');
    zembrolSetLoopCount(player.sound, count);
    player.ended = false;
}

// Seconds of fade at the end (after the last loop), in frames of the context.
function setFade(player, seconds) {
    const frames = Math.round(seconds * player.rate);
    zembrolSetFade(player.sound, frames);
    player.ended = false;
}

// The tracks heard: a bit mask (bit t for track t), or names.
function heardMask(player, mask) {
    if (typeof mask === 'string')
        return tracksMask(player, mask);
    if (!(Number.isInteger(mask) && mask >= 0 && mask <= 0xFFFF))
        throw new Error('A mask is a bit for each track heard, 0 to 0xFFFF, or a list of tracks');
    return mask;
}

function applyMask(player) {
    const chosen = player.solo !== 0 ? player.solo : player.heard;
    zembrolSetTrackMask(player.sound, chosen & ~player.muted & 0xFFFF);
}

function setGain(player, track, gain) {
    zembrolSetTrackGain(player.sound, track, gain);
}

function position(player) {
    return zembrolPosition(player.sound);
}

// The first native frame whose output frame (the first one at or after it)
// is at or past frame: the timeline engine stands there when the sounding
// engine stands at frame.
function nativeFrom(player, frame) {
    if (frame === 0)
        return 0;
    return Math.floor(((frame - 1) * NATIVE_RATE) / player.rate) + 1;
}

function outputAt(player, native) {
    return Math.ceil((native * player.rate) / NATIVE_RATE);
}

// After anything that moves the sounding engine by itself (a seek, a
// tempo), the timeline goes to the same place.
function follow(player) {
    const native = nativeFrom(player, position(player));
    zembrolSeek(player.timeline, native);
    player.ended = false;
}

function seekFrame(player, frame) {
    if (!(Number.isInteger(frame) && frame >= 0))
        throw new Error('A seek goes to a frame from 0 on');
    zembrolSeek(player.sound, frame);
    follow(player);
}

function seekStep(player, step, pass) {
    zembrolSeekStep(player.sound, step, pass);
    follow(player);
}

function setTempo(player, factor) {
    zembrolSetTempo(player.sound, factor);
    zembrolSetTempo(player.timeline, factor);
    follow(player);
}

// The timeline's events up to (not including) output frame end, as
// { type, frame, offset, step, wraps } with frame at the context's rate and
// offset from the piece's first frame, start.
function timelineEvents(player, start, end) {
    const found = [];
    const target = nativeFrom(player, end);
    for (;;) {
        const at = zembrolPosition(player.timeline);
        if (at >= target)
            return found;
        const { events } = zembrolRenderEvents(player.timeline, 0,
                                               Math.min(target - at, player.lib.constants.MAX_CHUNK_FRAMES),
                                               player.events);
        for (const event of events) {
            if (event.type !== 'step' && event.type !== 'wrap')
                continue;
            const frame = outputAt(player, event.frame);
            found.push({
                type: event.type === 'step' ? 'step' : 'loop', frame, offset: frame - start,
                step: event.step, wraps: event.wraps,
            });
        }
    }
}

// One piece into left and right; returns its events (the end among them).
function render(player, left, right) {
    const frames = left.length;
    const target = player.playing ? 1 : 0;
    if (player.ended || (player.gain === 0 && target === 0)) {
        left.fill(0);
        right.fill(0);
        return [];
    }
    const m = player.lib.module;
    if (frames > player.capacity) {
        m._free(player.floats);
        player.floats = m._malloc(frames * 8);
        player.capacity = frames;
    }
    const start = position(player);
    const { count, ended } = zembrolRenderFloat(player.sound, player.floats, frames);
    const samples = new Float32Array(m.HEAPU8.buffer, player.floats, count * 2);
    if (player.gain === target) {
        for (let i = 0; i < count; ++i) {
            left[i] = samples[2 * i];
            right[i] = samples[2 * i + 1];
        }
    } else {
        const step = (target - player.gain) / frames;
        let gain = player.gain;
        for (let i = 0; i < count; ++i) {
            gain += step;
            left[i] = gain * samples[2 * i];
            right[i] = gain * samples[2 * i + 1];
        }
        player.gain = target;
    }
    left.fill(0, count);
    right.fill(0, count);
    const events = timelineEvents(player, start, start + count);
    if (ended) {
        player.ended = true;
        events.push({ type: 'end', frame: start + count, offset: count });
    }
    return events;
}

function report(player) {
    const step = zembrolCurrentStep(player.sound);
    const frame = position(player);
    return { type: 'position', frame, seconds: frame / player.rate, step, playing: player.playing && !player.ended };
}

// Messages in: { type, ... } for each of the node's methods.
function receive(player, message) {
    switch (message.type) {
    case 'play':
        player.playing = true;
        break;
    case 'pause':
        player.playing = false;
        break;
    case 'seek':
        seekFrame(player, message.frame);
        break;
    case 'seekStep':
        seekStep(player, message.step, message.pass);
        break;
    case 'loops':
        setLoops(player, message.loops);
        break;
    case 'fade':
        setFade(player, message.seconds);
        break;
    case 'mute': {
        const mask = tracksMask(player, message.tracks);
        player.muted = message.on ? player.muted | mask : player.muted & ~mask;
        applyMask(player);
        break;
    }
    case 'solo': {
        const mask = tracksMask(player, message.tracks);
        player.solo = message.on ? player.solo | mask : player.solo & ~mask;
        applyMask(player);
        break;
    }
    case 'heard':
        player.heard = heardMask(player, message.mask);
        player.muted = 0;
        player.solo = 0;
        applyMask(player);
        break;
    case 'gain':
        if (message.track === null)
            zembrolSetMasterGain(player.sound, message.gain);
        else
            setGain(player, message.track, message.gain);
        break;
    case 'tempo':
        setTempo(player, message.factor);
        break;
    default:
        throw new Error('No such message: ' + message.type);
    }
}

class ZembrolProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        this.player = null;
        this.disposed = false;
        const settings = { ...options.processorOptions, sampleRate };
        this.port.onmessage = (event) => {
            if (this.player === null)
                return;
            const message = event.data;
            if (message.type === 'dispose') {
                freePlayer(this.player);
                this.player = null;
                this.disposed = true;
                this.port.postMessage({ type: 'done', id: message.id, position: null });
                return;
            }
            try {
                receive(this.player, message);
                this.port.postMessage({ type: 'done', id: message.id, position: report(this.player) });
            } catch (error) {
                this.port.postMessage({ type: 'failed', id: message.id, message: error.message || String(error) });
            }
        };
        sharedLib().then((lib) => {
            this.player = createPlayer(lib, settings);
            this.port.postMessage({ type: 'ready', position: report(this.player) });
        }).catch((error) => {
            // A node without a song has nothing to play: it stops.
            this.disposed = true;
            this.port.postMessage({ type: 'error', message: error.message || String(error) });
        });
    }

    process(inputs, outputs) {
        const player = this.player;
        const output = outputs[0];
        if (player === null) {
            output.forEach((channel) => channel.fill(0));
            return !this.disposed;
        }
        const wasPlaying = player.playing && !player.ended;
        const events = render(player, output[0], output[1]);
        if (events.length > 0)
            this.port.postMessage({
                type: 'events', contextFrame: currentFrame,
                events: events.map((e) => ({ ...e, time: (currentFrame + e.offset) / sampleRate })),
            });
        player.pieces += 1;
        if (wasPlaying && (player.pieces % REPORT_EVERY === 0 || player.ended || !player.playing))
            this.port.postMessage({ ...report(player), time: currentTime });
        return true;
    }
}

registerProcessor('zembrol', ZembrolProcessor);

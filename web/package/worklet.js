// The package's processor: runs on the audio thread of the game's context
// and renders the song at the context's rate, straight into its output, in
// the thread's own pieces. Loaded by createZembrolNode through
// new URL('./worklet.js', import.meta.url); the engine with its WebAssembly
// and instrument data comes with it.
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

const NATIVE_RATE = 44100;
const TRACKS = 16;
const EVENT_SIZE = 48;                // sizeof(zembrol_event) in the 32-bit module
const MAX_EVENTS = 256;
const EVENT_STEP = 1;
const EVENT_WRAP = 2;
const LOOP_FOREVER = -1;
const REPORT_EVERY = 8;               // pieces between position reports: about 20 ms at 48000

// 64-bit arguments reach the module as two 32-bit halves, low first.
const low = (value) => value % 0x100000000;
const high = (value) => Math.floor(value / 0x100000000);

function fail(m, engine) {
    return new Error(m.UTF8ToString(m._zembrol_engine_error(engine)));
}

function check(m, engine, status) {
    if (status !== 0)
        throw fail(m, engine);
}

function newEngine(m, data, scratch, bytes) {
    if (m._zembrol_engine_new(data, scratch) !== 0)
        throw fail(m, m.getValue(scratch, '*'));
    const engine = m.getValue(scratch, '*');
    const copy = m._malloc(Math.max(bytes.length, 1));
    m.HEAPU8.set(bytes, copy);
    const status = m._zembrol_load_song_memory(engine, copy, bytes.length);
    m._free(copy);
    if (status !== 0) {
        const error = fail(m, engine);
        m._zembrol_engine_free(engine);
        throw error;
    }
    return engine;
}

function scratchU64(m, at) {
    return (m.getValue(at, 'i32') >>> 0) + 0x100000000 * (m.getValue(at + 4, 'i32') >>> 0);
}

// The track mask of a list of tracks: one track's index, or names as
// zembrol-render --mute takes them ("m1,d2-d4").
function tracksMask(player, tracks) {
    if (typeof tracks === 'number') {
        if (!(Number.isInteger(tracks) && tracks >= 0 && tracks < TRACKS))
            throw new Error('No track ' + tracks + ': tracks are 0 to 15');
        return 1 << tracks;
    }
    const m = player.m;
    const text = m._malloc(tracks.length * 4 + 1);
    const message = m._malloc(256);
    try {
        m.stringToUTF8(tracks, text, tracks.length * 4 + 1);
        if (m._zembrol_track_mask_parse(text, player.scratch, message, 256) !== 0)
            throw new Error(m.UTF8ToString(message));
        return m.getValue(player.scratch, 'i16') & 0xFFFF;
    } finally {
        m._free(text);
        m._free(message);
    }
}

// One engine module and one instrument data set for every node of the
// context: the worklet's scope is the context's, and each node needs only
// its own two engines.
let shared = null;

function sharedEngine() {
    if (shared === null)
        shared = createZembrolEngine().then((m) => {
            const scratch = m._malloc(16);
            const status = m.ccall('zembrol_data_load', 'number', ['string', 'number'], ['data', scratch]);
            const data = m.getValue(scratch, '*');
            m._free(scratch);
            if (status !== 0)
                throw new Error(m.UTF8ToString(m._zembrol_data_error(data)));
            return { m, data };
        });
    return shared;
}

function createPlayer({ m, data }, options) {
    const scratch = m._malloc(16);
    const bytes = new Uint8Array(options.song);
    let sound = 0;
    let timeline = 0;
    try {
        sound = newEngine(m, data, scratch, bytes);
        timeline = newEngine(m, data, scratch, bytes);
    } catch (error) {
        if (sound !== 0)
            m._zembrol_engine_free(sound);
        m._free(scratch);
        throw error;
    }
    const player = {
        m, scratch, sound, timeline,
        rate: options.sampleRate,
        floats: 0,           // the engine's float frames of one piece, made for the piece's size
        capacity: 0,
        events: m._malloc(MAX_EVENTS * EVENT_SIZE),
        playing: options.autoplay !== false,
        gain: options.autoplay !== false ? 1 : 0,   // ramps over a piece at pause and resume
        ended: false,
        muted: 0,
        solo: 0,
        heard: 0xFFFF,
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
    const m = player.m;
    m._zembrol_engine_free(player.sound);
    m._zembrol_engine_free(player.timeline);
    m._free(player.floats);
    m._free(player.events);
    m._free(player.scratch);
}

function setUp(player, options) {
    const m = player.m;
    check(m, player.sound, m._zembrol_set_output_rate(player.sound, player.rate));
    check(m, player.timeline, m._zembrol_set_loop_count(player.timeline, LOOP_FOREVER));
    setLoops(player, options.loops === undefined ? 1 : options.loops);
    if (options.fade !== undefined)
        setFade(player, options.fade);
    if (options.mask !== undefined)
        player.heard = heardMask(player, options.mask);
    applyMask(player);
    if (options.gains !== undefined)
        Array.from(options.gains).forEach((gain, track) => setGain(player, track, gain));
    if (options.gain !== undefined)
        check(m, player.sound, m._zembrol_set_master_gain(player.sound, options.gain));
    if (options.tempo !== undefined)
        setTempo(player, options.tempo);
}

function setLoops(player, loops) {
    const count = loops === Infinity || loops === LOOP_FOREVER ? LOOP_FOREVER : loops;
    if (!(Number.isInteger(count) && count >= LOOP_FOREVER))
        throw new Error('The loop count is a whole number from 0, or Infinity for ever');
    check(player.m, player.sound, player.m._zembrol_set_loop_count(player.sound, count));
    player.ended = false;
}

// Seconds of fade at the end (after the last loop), in frames of the context.
function setFade(player, seconds) {
    const frames = Math.round(seconds * player.rate);
    check(player.m, player.sound, player.m._zembrol_set_fade(player.sound, low(frames), high(frames)));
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
    check(player.m, player.sound, player.m._zembrol_set_track_mask(player.sound, chosen & ~player.muted & 0xFFFF));
}

function setGain(player, track, gain) {
    check(player.m, player.sound, player.m._zembrol_set_track_gain(player.sound, track, gain));
}

function position(player) {
    check(player.m, player.sound, player.m._zembrol_position(player.sound, player.scratch));
    return scratchU64(player.m, player.scratch);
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
    check(player.m, player.timeline, player.m._zembrol_seek(player.timeline, low(native), high(native)));
    player.ended = false;
}

function seekFrame(player, frame) {
    if (!(Number.isInteger(frame) && frame >= 0))
        throw new Error('A seek goes to a frame from 0 on');
    check(player.m, player.sound, player.m._zembrol_seek(player.sound, low(frame), high(frame)));
    follow(player);
}

function seekStep(player, step, pass) {
    check(player.m, player.sound, player.m._zembrol_seek_step(player.sound, step, pass));
    follow(player);
}

function setTempo(player, factor) {
    check(player.m, player.sound, player.m._zembrol_set_tempo(player.sound, factor));
    check(player.m, player.timeline, player.m._zembrol_set_tempo(player.timeline, factor));
    follow(player);
}

// The timeline's events up to (not including) output frame end, as
// { type, frame, offset, step, wraps } with frame at the context's rate and
// offset from the piece's first frame, start.
function timelineEvents(player, start, end) {
    const m = player.m;
    const found = [];
    const target = nativeFrom(player, end);
    for (;;) {
        check(m, player.timeline, m._zembrol_position(player.timeline, player.scratch));
        const at = scratchU64(m, player.scratch);
        if (at >= target)
            return found;
        new DataView(m.HEAPU8.buffer).setUint32(player.events, EVENT_SIZE, true);
        check(m, player.timeline, m._zembrol_render_events(player.timeline, 0, Math.min(target - at, 32768),
                                                           player.scratch, 0, player.events, MAX_EVENTS,
                                                           player.scratch + 4));
        const count = m.getValue(player.scratch + 4, 'i32');
        const view = new DataView(m.HEAPU8.buffer, player.events, MAX_EVENTS * EVENT_SIZE);
        for (let i = 0; i < count; ++i) {
            const record = i * EVENT_SIZE;
            const type = view.getInt32(record + 4, true);
            if (type !== EVENT_STEP && type !== EVENT_WRAP)
                continue;
            const native = view.getUint32(record + 16, true) + 0x100000000 * view.getUint32(record + 20, true);
            const frame = outputAt(player, native);
            found.push({
                type: type === EVENT_STEP ? 'step' : 'loop', frame, offset: frame - start,
                step: view.getInt32(record + 12, true),
                wraps: view.getUint32(record + 24, true) + 0x100000000 * view.getInt32(record + 28, true),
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
    const m = player.m;
    if (frames > player.capacity) {
        m._free(player.floats);
        player.floats = m._malloc(frames * 8);
        player.capacity = frames;
    }
    const start = position(player);
    check(m, player.sound, m._zembrol_render_float(player.sound, player.floats, frames, player.scratch,
                                                   player.scratch + 4));
    const count = m.getValue(player.scratch, 'i32');
    const ended = m.getValue(player.scratch + 4, 'i32') !== 0;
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
    const m = player.m;
    check(m, player.sound, m._zembrol_current_step(player.sound, player.scratch));
    const step = m.getValue(player.scratch, 'i32');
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
            check(player.m, player.sound, player.m._zembrol_set_master_gain(player.sound, message.gain));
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
        sharedEngine().then((engine) => {
            this.player = createPlayer(engine, settings);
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

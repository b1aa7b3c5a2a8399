// The page's player: runs in the AudioWorklet, on the audio thread, and
// renders the song in the thread's own 128-frame pieces straight into the
// output, so that sound starts with the next piece after Play. The engine
// loops for ever here; the loop count only chooses the export.
//
// Messages in:  { type: 'song', bytes }     load a song, paused at its start
//               { type: 'play' } { type: 'pause' }
//               { type: 'seek', frame }     sample-exact, playing or paused
//               { type: 'mask', mask }      the tracks heard, from the next piece on
// Messages out: { type: 'ready' }           the engine is up
//               { type: 'loaded', id } / { type: 'error', message }
//               { type: 'position', frame, step, playing, levels, contextTime }
//               { type: 'captured', position, mask, frames }   in the test mode only
//               { type: 'sounded', contextTime }  test mode: the first sound after Play
//
// The engine's buffers are made once; while playing, what goes out is a
// small report every few pieces, and frames only in the test mode.
'use strict';

const PLAYER_QUANTUM = 128;            // frames the audio thread asks for at a time
const REPORT_EVERY = 4;                // pieces between position reports: about 12 ms
const CAPTURE_FRAMES = 16384;          // frames of one capture message

function playerCreate(capture) {
    return {
        lib: null,           // the module through its binding (web/src/binding.js)
        engine: null,
        loaded: false,
        mix: 0,              // PLAYER_QUANTUM s16 stereo frames
        tracks: null,        // each track's PLAYER_QUANTUM float stereo frames
        playing: false,
        gain: 0,             // 0 silent to 1 full: pause and play ramp over one piece
        mask: 0xFFFF,        // the tracks heard, a bit each
        levels: null,        // Float32Array: peak of each track since the last report
        pieces: 0,
        capture,             // the test mode: frames go back to the page too
        captureAt: 0,        // song frame of the capture's first frame
        captureMask: 0xFFFF,
        captureFrames: null, // Int16Array being filled, or null
        captureCount: 0,
        listening: false,    // the test mode: a Play waits for its first sound
    };
}

function playerStart(player, module) {
    const lib = zembrolOpen(module);
    player.lib = lib;
    player.engine = zembrolEngineNew(lib);
    zembrolSetLoopCount(player.engine, lib.constants.LOOP_FOREVER);
    player.mix = module._malloc(PLAYER_QUANTUM * 4);
    player.tracks = zembrolTrackBuffersNew(lib, PLAYER_QUANTUM);
    player.levels = new Float32Array(lib.constants.TRACKS);
}

// Loads a song paused at its start; the mask the page set stays.
function playerLoad(player, bytes) {
    playerFlushCapture(player);
    player.playing = false;
    player.gain = 0;
    player.loaded = false;
    zembrolLoadSongMemory(player.engine, bytes);
    player.loaded = true;
}

function playerPosition(player) {
    return zembrolPosition(player.engine);
}

function playerStep(player) {
    return zembrolCurrentStep(player.engine);
}

// Before a song there is nowhere to go.
function playerSeek(player, frame) {
    playerFlushCapture(player);
    if (player.loaded)
        zembrolSeek(player.engine, frame);
}

function playerSetMask(player, mask) {
    if (mask === player.mask)
        return;
    playerFlushCapture(player);
    player.mask = mask;
    zembrolSetTrackMask(player.engine, mask);
}

function playerFlushCapture(player) {
    if (player.captureFrames === null || player.captureCount === 0)
        return null;
    const message = {
        type: 'captured', position: player.captureAt, mask: player.captureMask,
        frames: player.captureFrames.slice(0, player.captureCount * 2),
    };
    player.captureFrames = null;
    player.captureCount = 0;
    return message;
}

function playerKeepCapture(player, position, samples) {
    const messages = [];
    if (player.captureFrames !== null &&
        (player.captureAt + player.captureCount !== position || player.captureMask !== player.mask))
        messages.push(playerFlushCapture(player));
    if (player.captureFrames === null) {
        player.captureFrames = new Int16Array(CAPTURE_FRAMES * 2);
        player.captureAt = position;
        player.captureMask = player.mask;
    }
    player.captureFrames.set(samples, player.captureCount * 2);
    player.captureCount += samples.length / 2;
    if (player.captureCount + PLAYER_QUANTUM > CAPTURE_FRAMES)
        messages.push(playerFlushCapture(player));
    return messages;
}

// One piece: the song's frames into left and right, with the gain ramping
// toward 1 while playing and toward 0 after a pause, so that neither
// clicks. Returns the capture messages due (test mode).
function playerRender(player, left, right) {
    const frames = left.length;
    const target = player.playing ? 1 : 0;
    if (!player.loaded || (player.gain === 0 && target === 0)) {
        left.fill(0);
        right.fill(0);
        return [];
    }
    const position = playerPosition(player);
    const { count } = zembrolRenderTracks(player.engine, player.mix, player.tracks, frames);
    const buffer = player.lib.module.HEAPU8.buffer;
    const samples = new Int16Array(buffer, player.mix, count * 2);
    const step = (target - player.gain) / frames;
    let gain = player.gain;
    for (let i = 0; i < count; ++i) {
        gain += step;
        left[i] = gain * samples[2 * i] / 32768;
        right[i] = gain * samples[2 * i + 1] / 32768;
    }
    left.fill(0, count);
    right.fill(0, count);
    player.gain = target;
    const floats = new Float32Array(buffer, player.tracks.buffers, player.levels.length * PLAYER_QUANTUM * 2);
    for (let t = 0; t < player.levels.length; ++t) {
        let peak = player.levels[t];
        const from = t * PLAYER_QUANTUM * 2;
        for (let i = from; i < from + count * 2; ++i) {
            const level = Math.abs(floats[i]);
            if (level > peak)
                peak = level;
        }
        player.levels[t] = peak;
    }
    return player.capture ? playerKeepCapture(player, position, samples) : [];
}

function playerReport(player, contextTime) {
    const levels = Array.from(player.levels);
    player.levels.fill(0);
    return {
        type: 'position', frame: playerPosition(player), step: playerStep(player),
        playing: player.playing, levels, contextTime,
    };
}

// The processor exists only in a worklet; under node the tests drive the
// functions above.
if (typeof AudioWorkletProcessor === 'function') {
    class ZembrolPlayer extends AudioWorkletProcessor {
        constructor(options) {
            super();
            const capture = Boolean(options.processorOptions && options.processorOptions.capture);
            this.player = playerCreate(capture);
            this.port.onmessage = (event) => this.receive(event.data);
            createZembrolEngine().then((module) => {
                playerStart(this.player, module);
                this.port.postMessage({ type: 'ready' });
            }).catch((error) => this.port.postMessage({ type: 'error', message: error.message || String(error) }));
        }

        receive(message) {
            const player = this.player;
            try {
                if (message.type === 'song') {
                    playerLoad(player, message.bytes);
                    this.port.postMessage({ type: 'loaded', id: message.id });
                } else if (message.type === 'play') {
                    player.playing = player.loaded;
                    player.listening = player.capture;
                } else if (message.type === 'pause') {
                    player.playing = false;
                } else if (message.type === 'seek') {
                    playerSeek(player, message.frame);
                } else if (message.type === 'mask') {
                    playerSetMask(player, message.mask);
                }
                this.post(playerFlushCapture(player));
                if (player.loaded)
                    this.port.postMessage(playerReport(player, currentTime));
            } catch (error) {
                this.port.postMessage({ type: 'error', id: message.id, message: error.message || String(error) });
            }
        }

        post(message) {
            if (message !== null)
                this.port.postMessage(message, [message.frames.buffer]);
        }

        process(inputs, outputs) {
            const player = this.player;
            const output = outputs[0];
            if (player.lib === null)
                return true;
            const sounding = player.loaded && (player.gain > 0 || player.playing);
            for (const message of playerRender(player, output[0], output[1]))
                this.post(message);
            if (player.listening) {
                const first = output[0].findIndex((sample, i) => sample !== 0 || output[1][i] !== 0);
                if (first >= 0) {
                    player.listening = false;
                    this.port.postMessage({ type: 'sounded', contextTime: currentTime + first / sampleRate });
                }
            }
            if (!sounding)
                return true;
            // A pause reports where the song stopped, after its ramp down.
            player.pieces += 1;
            if (!player.playing)
                this.post(playerFlushCapture(player));
            if (player.pieces % REPORT_EVERY === 0 || !player.playing)
                this.port.postMessage(playerReport(player, currentTime));
            return true;
        }
    }

    registerProcessor('zembrol-player', ZembrolPlayer);
}

if (typeof module === 'object' && module.exports)
    module.exports = {
        PLAYER_QUANTUM, playerCreate, playerStart, playerLoad, playerRender, playerSeek, playerSetMask,
        playerPosition, playerStep, playerFlushCapture,
    };

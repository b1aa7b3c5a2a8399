// The package's test page: the scratch game project's installed copy of
// zembrol, imported by its bare name through the page's import map, as a
// game's bundle would. package_test.js drives these in headless Chromium.
import { createZembrolNode, renderToAudioBuffer } from 'zembrol';

// What the offline context played, as the 16-bit frames the float frames
// stand for (clipped to the 16-bit range), base64; and how many float
// samples were no whole number of 16-bit steps, or went past the range.
function played(buffer, frames = buffer.length) {
    const left = buffer.getChannelData(0);
    const right = buffer.getChannelData(1);
    const bytes = new Uint8Array(frames * 4);
    const view = new DataView(bytes.buffer);
    let fractional = 0;
    let beyond = 0;
    for (let i = 0; i < frames; ++i) {
        for (const [channel, samples] of [[0, left], [1, right]]) {
            const value = samples[i] * 32768;
            if (!Number.isInteger(value))
                fractional += 1;
            if (Math.abs(value) > 32767)
                beyond += 1;
            view.setInt16(4 * i + 2 * channel, Math.max(-32767, Math.min(32767, Math.round(value))), true);
        }
    }
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return { frames: btoa(text), fractional, beyond, length: buffer.length };
}

async function song(name) {
    const response = await fetch('/songs/' + name);
    return response.arrayBuffer();
}

// Plays a song in an OfflineAudioContext of frames frames at rate, calling
// the node's methods at context frames (multiples of 128, where the
// context can suspend); gives what it played and the events it heard.
window.playSong = async ({ rate, name, frames, options = {}, calls = [] }) => {
    // One piece more than is asked for: the last is the round trip's.
    const context = new OfflineAudioContext(2, frames + 128, rate);
    const node = await createZembrolNode(context, { song: await song(name), ...options });
    node.connect(context.destination);
    const events = [];
    for (const type of ['step', 'loop', 'end'])
        node.addEventListener(type, (event) => events.push(event.detail));
    const positions = [];
    node.addEventListener('position', (event) => positions.push(event.detail));
    const answers = [];
    for (const call of calls)
        context.suspend(call.at / rate).then(async () => {
            try {
                // JSON, which brings the arguments here, has no Infinity.
                const args = call.args.map((arg) => (arg === 'Infinity' ? Infinity : arg));
                answers.push(await node[call.method](...args));
            } catch (error) {
                answers.push({ error: error.message });
            }
            context.resume();
        });
    // The worklet's messages cross to this thread on their own time: a
    // round trip in the last piece, once the song has ended, comes back
    // after every event it sent before.
    const last = Math.ceil(frames / 128) * 128;
    context.suspend(last / rate).then(async () => {
        await node.pause();
        context.resume();
    });
    const buffer = await context.startRendering();
    return { ...played(buffer, frames), events, answers, positions: positions.length };
};

window.failedCall = async ({ name, method, args }) => {
    const context = new OfflineAudioContext(2, 128, 44100);
    const node = await createZembrolNode(context, { song: await song(name) });
    try {
        await node[method](...args);
        return null;
    } catch (error) {
        return error.message;
    }
};

window.failedSong = async (bytes) => {
    const context = new OfflineAudioContext(2, 128, 44100);
    try {
        await createZembrolNode(context, { song: new Uint8Array(bytes) });
        return null;
    } catch (error) {
        return error.message;
    }
};

window.renderBuffer = async ({ rate, name, options }) => {
    const context = new OfflineAudioContext(2, 128, rate);
    const bytes = await song(name);
    const started = performance.now();
    const result = await renderToAudioBuffer(context, bytes, options);
    const ms = performance.now() - started;
    return {
        ms,
        ...played(result.buffer), loops: result.loops, loopStart: result.loopStart, loopEnd: result.loopEnd,
        exact: result.exact, passes: result.passes, rate: result.buffer.sampleRate,
    };
};

// Two nodes of one song in one context (one engine module between them),
// one with the drums muted and one with the drums alone; the second is
// disposed of at frame disposeAt.
window.playTwo = async ({ name, frames, disposeAt }) => {
    const context = new OfflineAudioContext(2, frames, 44100);
    const bytes = await song(name);
    const melody = await createZembrolNode(context, { song: bytes, mask: 'm1-m8' });
    const drums = await createZembrolNode(context, { song: bytes, mask: 'd1-d8' });
    melody.connect(context.destination);
    drums.connect(context.destination);
    context.suspend(disposeAt / 44100).then(async () => {
        await drums.dispose();
        context.resume();
    });
    return played(await context.startRendering());
};

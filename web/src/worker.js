// The page's worker: owns the engine and does every render, so that the page
// never waits on one. One job at a time, in the order they come; the page
// ends the worker and starts a new one to cancel a job.
//
// Messages in:  { type: 'inspect', id, bytes }
//               { type: 'render', id, bytes, loops, fadeSeconds, markLoop }
// Messages out: { type: 'info', id, info }
//               { type: 'progress', id, fraction }
//               { type: 'rendered', id, wav, frames, loop, renderMs }
//                 loop: the { start, length } marked in the WAV, or null
//               { type: 'error', id, message }    the system's message text
'use strict';

let libPromise = null;

function openLib() {
    if (libPromise === null)
        libPromise = createZembrolEngine().then(zembrolOpen);
    return libPromise;
}

function progressReporter(id) {
    let shown = -1;
    return (fraction) => {
        // The bar has 256 columns: nothing finer is worth a message.
        const column = Math.floor(fraction * 256);
        if (column !== shown) {
            shown = column;
            self.postMessage({ type: 'progress', id, fraction });
        }
    };
}

function runRender(lib, job) {
    const started = performance.now();
    const render = renderSong(lib, job.bytes, job.loops, job.fadeSeconds, progressReporter(job.id), job.markLoop);
    const renderMs = performance.now() - started;
    if (!wavFits(render.frames))
        throw new Error('The export is too long for a WAV file');
    const loop = job.markLoop ? render.loop : null;
    const wav = new Blob(wavParts(render, loop !== null, songTitle(job.name)), { type: 'audio/wav' });
    self.postMessage({
        type: 'rendered', id: job.id, wav, frames: render.frames, loop, renderMs,
    });
}

self.onmessage = async (event) => {
    const job = event.data;
    try {
        const lib = await openLib();
        if (job.type === 'inspect')
            self.postMessage({ type: 'info', id: job.id, info: inspectSong(lib, job.bytes) });
        else if (job.type === 'render')
            runRender(lib, job);
    } catch (error) {
        self.postMessage({ type: 'error', id: job.id, message: error.message || String(error) });
    }
};

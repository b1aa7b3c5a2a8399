// The web page's engine (WebAssembly, built by scripts/build-web) under
// node: how long it takes to start, and how many times faster than real
// time it renders a song through the page's own export code. The figure to
// set beside build/bin/bench_render's for the same song.
// Usage: node bench/bench_web.js [SONG.org] [LOOPS]   (from the project folder)
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const song = process.argv[2] || path.join(root, 'examples', 'dense.org');
const loops = Number(process.argv[3] || 1);
const createEngine = require(path.join(root, 'build-web', 'zembrol-engine.js'));
// The export runs beside the binding, whose functions are in its scope, as
// in the page's worker.
const binding = require(path.join(root, 'web', 'src', 'binding.js'));
Object.assign(globalThis, binding);
const render = require(path.join(root, 'web', 'src', 'render.js'));

const seconds = (since) => Number(process.hrtime.bigint() - since) / 1e9;
// CPU time of the whole process (the render runs on the main thread; node's
// helper threads count too, so this errs on the slow side).
const cpuSeconds = (since) => {
    const used = process.cpuUsage(since);
    return (used.user + used.system) / 1e6;
};

async function main() {
    const bytes = fs.readFileSync(song);
    const started = process.hrtime.bigint();
    const lib = binding.zembrolOpen(await createEngine());
    const startUp = seconds(started);
    const runs = [];
    for (let run = 0; run < 3; ++run) {
        const since = process.hrtime.bigint();
        const cpuSince = process.cpuUsage();
        const result = render.renderSong(lib, bytes, loops, 0, () => {});
        runs.push({ frames: result.frames, time: seconds(since), cpu: cpuSeconds(cpuSince) });
    }
    runs.sort((a, b) => a.cpu - b.cpu);
    const best = runs[0];
    // The engine alone: the same song rendered through the C interface
    // into one buffer of the module and dropped there, as the command
    // writes to /dev/null. The export above also keeps every frame in
    // fresh memory for the file, which costs what the machine's page
    // faults cost (on a virtual machine, a tenth of a second for 30 MiB).
    const engineRuns = [];
    for (let run = 0; run < 3; ++run) {
        const cpuSince = process.cpuUsage();
        engineRuns.push({ frames: renderDropped(lib, bytes, loops), cpu: cpuSeconds(cpuSince) });
    }
    engineRuns.sort((a, b) => a.cpu - b.cpu);
    const engineBest = engineRuns[0];
    const audio = best.frames / render.SAMPLE_RATE;
    console.log(path.basename(song) + ' at ' + loops + ' loops: ' + audio.toFixed(1) + ' s of audio');
    console.log('start-up (compile the module, load the data): ' + (startUp * 1000).toFixed(0) + ' ms');
    console.log('render CPU time, best of ' + runs.length + ': ' + best.cpu.toFixed(3) + ' s, ' +
                (audio / best.cpu).toFixed(0) + ' times real time (wall ' + best.time.toFixed(3) + ' s)');
    console.log('engine alone, frames dropped, best of ' + engineRuns.length + ': ' + engineBest.cpu.toFixed(3) +
                ' s, ' + (engineBest.frames / render.SAMPLE_RATE / engineBest.cpu).toFixed(0) + ' times real time');
}

// Renders the song at loops through the module's C interface, each piece
// into the same buffer; returns the frames rendered.
function renderDropped(lib, bytes, loops) {
    const m = lib.module;
    const chunkFrames = 32768;
    const engine = render.loadSong(lib, bytes);
    const buffer = m._malloc(chunkFrames * render.BYTES_PER_FRAME);
    try {
        binding.zembrolSetLoopCount(engine, loops);
        let frames = 0;
        for (;;) {
            const { count, ended } = binding.zembrolRender(engine, buffer, chunkFrames);
            frames += count;
            if (ended)
                return frames;
        }
    } finally {
        m._free(buffer);
        binding.zembrolEngineFree(engine);
    }
}

main();

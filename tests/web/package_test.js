// The npm package, as a game gets it: packed with npm pack, installed from
// the tarball into a scratch project with no registry, its exports map and
// its declarations (tsc --noEmit) checked there, and that installed copy
// used in headless Chromium through an import map. There, in an
// OfflineAudioContext:
//   at 44100 the node plays exactly zembrol-render's frames, and goes on
//   exactly through seeks, mutes, gains, loop counts, tempo and a pause;
//   at 48000 it plays the frames of the engine's golden hashes;
//   its step, loop and end events come at the frames the engine reports;
//   renderToAudioBuffer gives the command's frames and its exact loop.
// The worklet renders float frames: each one is a whole number v of 16-bit
// steps over 32768, and where no fade is playing the command's sample is v
// clipped to -32767..32767. Every case here plays without a fade, and every
// float sample is checked to be whole.
//
// Usage: node package_test.js SOURCE_DIR PACKAGE_DIR ENGINE_JS RENDER_BIN
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const puppeteer = require('puppeteer-core');
const support = require('./support.js');

const [sourceDir, packageDir, engineFile, renderBin] = process.argv.slice(2);
const { binding } = support.pageScripts(sourceDir);
const WHOLE_TEST_MS = 240000;
const NATIVE = 44100;
const checks = support.checker();
const check = checks.check;

function run(command, args, options) {
    const result = spawnSync(command, args, { encoding: 'utf8', ...options });
    if (result.error)
        throw result.error;
    return result;
}

// The tarball, and the scratch project it is installed into offline: npm
// is pointed at a registry that isn't there, so that only the file can
// serve.
function installPackage(scratch) {
    const version = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8')).version;
    const env = { ...process.env, npm_config_registry: 'http://127.0.0.1:9/', npm_config_cache: path.join(scratch, 'npm-cache'),
                  npm_config_update_notifier: 'false' };
    const packed = run('npm', ['pack', packageDir, '--pack-destination', scratch, '--loglevel=error'], { cwd: scratch, env });
    const tarball = path.join(scratch, 'zembrol-' + version + '.tgz');
    check(packed.status === 0 && fs.existsSync(tarball), 'npm pack makes zembrol-' + version + '.tgz ' + packed.stderr);
    const listed = run('tar', ['tzf', tarball]).stdout.split('\n').filter(Boolean).sort();
    const wanted = ['package/LICENSE', 'package/README.md', 'package/binding.js', 'package/engine.js', 'package/index.d.ts',
                    'package/index.js', 'package/package.json', 'package/worklet.js'];
    check(JSON.stringify(listed) === JSON.stringify(wanted), 'the tarball holds the package and nothing else: ' + listed.join(' '));

    const game = path.join(scratch, 'game');
    fs.mkdirSync(game);
    fs.writeFileSync(path.join(game, 'package.json'),
                     JSON.stringify({ name: 'scratch-game', private: true, type: 'module' }, null, 2));
    const installed = run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', tarball],
                          { cwd: game, env });
    check(installed.status === 0, 'npm install of the tarball, offline ' + installed.stderr);

    // The exports map: the two entries resolve inside the installed copy,
    // and the module loads (nothing of it runs before a call).
    const probe = run('node', ['--input-type=module', '-e', [
        "import * as zembrol from 'zembrol';",
        "import { createRequire } from 'module';",
        "const require = createRequire(import.meta.url);",
        "console.log(JSON.stringify({ names: Object.keys(zembrol).sort(), main: require.resolve('zembrol'),",
        "  worklet: require.resolve('zembrol/worklet') }));",
        "try { require.resolve('zembrol/engine.js'); console.log('open'); } catch (error) { console.log(error.code); }",
    ].join('\n')], { cwd: game });
    const [line, hidden] = probe.stdout.trim().split('\n');
    const answer = probe.status === 0 ? JSON.parse(line) : null;
    const inGame = path.join(game, 'node_modules', 'zembrol');
    check(answer !== null && answer.names.join() === 'createZembrolNode,renderToAudioBuffer' &&
          answer.main === path.join(inGame, 'index.js') && answer.worklet === path.join(inGame, 'worklet.js'),
          'the scratch project imports zembrol and resolves zembrol/worklet in its node_modules ' +
          (answer === null ? probe.stderr : ''));
    check(hidden === 'ERR_PACKAGE_PATH_NOT_EXPORTED', 'what the exports map leaves out is not reachable: ' + hidden);
    return game;
}

// A game's TypeScript against the installed declarations: the right use
// checks clean, and each wrong use is refused for its own reason.
function checkTypes(game) {
    fs.writeFileSync(path.join(game, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16', target: 'es2020',
                           lib: ['es2020', 'dom'] },
        files: ['game.ts'],
    }));
    fs.writeFileSync(path.join(game, 'game.ts'), [
        "import { createZembrolNode, renderToAudioBuffer, ZembrolEventDetail } from 'zembrol';",
        'export async function start(context: AudioContext, song: ArrayBuffer): Promise<number> {',
        '    const node = await createZembrolNode(context, { song, loops: Infinity, mask: "m1-m8", gains: [1, 0.5] });',
        '    node.connect(context.destination);',
        '    node.addEventListener("step", (event) => { const detail: ZembrolEventDetail = event.detail; void detail.frame; });',
        '    node.addEventListener("position", (event) => void event.detail.seconds);',
        '    await node.seek(2.5); await node.seekStep(64, 1); await node.mute("d1"); await node.setTempo(1.25);',
        '    const { buffer, loopStart, loopEnd } = await renderToAudioBuffer(context, song, { loops: 2 });',
        '    const source = new AudioBufferSourceNode(context, { buffer, loop: true, loopStart, loopEnd });',
        '    source.connect(context.destination);',
        '    return node.position.frame;',
        '}',
        '',
    ].join('\n'));
    const clean = run('tsc', ['-p', 'tsconfig.json'], { cwd: game });
    check(clean.status === 0, 'tsc --noEmit: a game using the package checks clean ' + clean.stdout);
    const wrong = [
        ['createZembrolNode(context, { loops: 1 })', 'TS2345'],         // no song
        ['(await createZembrolNode(context, { song })).seek("2")', 'TS2345'],
        ['(await createZembrolNode(context, { song })).position.frame = 1', 'TS2540'],
        ['renderToAudioBuffer(context, song).then((r) => r.loopStart.length)', 'TS2339'],
    ];
    for (const [line, code] of wrong) {
        fs.writeFileSync(path.join(game, 'game.ts'), [
            "import { createZembrolNode, renderToAudioBuffer } from 'zembrol';",
            'export async function start(context: AudioContext, song: ArrayBuffer) {',
            '    ' + line + ';',
            '}',
            '',
        ].join('\n'));
        const refused = run('tsc', ['-p', 'tsconfig.json'], { cwd: game });
        check(refused.status !== 0 && refused.stdout.includes(code), 'tsc refuses ' + line + ' (' + code + ') ' +
              refused.stdout.trim().split('\n')[0]);
    }
}

// The game's folder and the example songs over http on this machine: the
// page is a secure context there, as a game's is.
function serve(game, scratch) {
    const types = { '.js': 'text/javascript', '.html': 'text/html', '.org': 'application/octet-stream' };
    const files = {
        '/index.html': path.join(scratch, 'index.html'),
        '/package_page.js': path.join(__dirname, 'package_page.js'),
    };
    fs.writeFileSync(path.join(scratch, 'index.html'), [
        '<!doctype html><meta charset="utf-8"><title>zembrol in a game</title>',
        '<script type="importmap">{ "imports": { "zembrol": "/node_modules/zembrol/index.js" } }</script>',
        '<script type="module" src="/package_page.js"></script>',
        '',
    ].join('\n'));
    const server = http.createServer((request, response) => {
        const url = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        let file = files[url];
        if (file === undefined && url.startsWith('/node_modules/'))
            file = path.join(game, url);
        if (file === undefined && url.startsWith('/songs/'))
            file = path.join(sourceDir, 'examples', path.basename(url));
        if (file === undefined || !fs.existsSync(file)) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        response.end(fs.readFileSync(file));
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The engine under node, at the engine's own and other rates: what the
// events and lengths must be. Its renders are the page's engine's, which the
// web engine test holds to the command's.
function nodeEngine(module) {
    const lib = binding.zembrolOpen(module);
    const m = lib.module;
    return {
        open(name, { rate = NATIVE, loops = 1, tempo = 1, fade = 0 } = {}) {
            const engine = binding.zembrolEngineNew(lib);
            binding.zembrolLoadSongMemory(engine, fs.readFileSync(path.join(sourceDir, 'examples', name)));
            binding.zembrolSetOutputRate(engine, rate);
            binding.zembrolSetLoopCount(engine, loops);
            binding.zembrolSetTempo(engine, tempo);
            binding.zembrolSetFade(engine, fade);
            return {
                length: () => binding.zembrolLength(engine),
                wrap: (wrap) => binding.zembrolWrapFrame(engine, wrap),
                stepAt: (frame) => binding.zembrolStepAt(engine, frame),
                tempo: (factor) => binding.zembrolSetTempo(engine, factor),
                seek: (frame) => binding.zembrolSeek(engine, frame),
                // Frames (16-bit, as the command writes them) and the step,
                // loop and end events of the next count frames.
                play(count) {
                    const events = binding.zembrolEventsNew(lib, 256);
                    const frames = m._malloc(4096 * 4);
                    const out = [];
                    const found = [];
                    let done = 0;
                    for (;;) {
                        const rendered = binding.zembrolRenderEvents(engine, frames, Math.min(4096, count - done), events);
                        out.push(Buffer.from(m.HEAPU8.slice(frames, frames + rendered.count * 4)));
                        for (const { type, frame, step, wraps } of rendered.events) {
                            if (type === 'step' || type === 'wrap')
                                found.push({ type: type === 'step' ? 'step' : 'loop', frame, step, wraps });
                            else if (type === 'end')
                                found.push({ type: 'end', frame });
                        }
                        done += rendered.count;
                        if (rendered.count === 0 || done >= count || rendered.ended)
                            break;
                    }
                    binding.zembrolEventsFree(lib, events);
                    m._free(frames);
                    return { frames: Buffer.concat(out), events: found };
                },
                free: () => binding.zembrolEngineFree(engine),
            };
        },
    };
}

const eventText = (event) => event === undefined ? 'none'
    : JSON.stringify({ type: event.type, frame: event.frame, step: event.step, wraps: event.wraps });

// '' when the lists agree; otherwise where they first differ.
function eventDifference(heard, expected) {
    for (let i = 0; i < Math.max(heard.length, expected.length); ++i)
        if (eventText(heard[i]) !== eventText(expected[i]))
            return 'event ' + i + ': ' + eventText(heard[i]) + ' where the engine has ' + eventText(expected[i]);
    return '';
}

function frames(result) {
    return Buffer.from(result.frames, 'base64');
}

function whole(result, label) {
    check(result.fractional === 0, label + ': every float sample is a whole number of 16-bit steps (' +
          result.fractional + ' are not)');
}

const goldenHashes = () => fs.readFileSync(path.join(sourceDir, 'tests', 'golden', 'exports.sha256'), 'utf8')
    .split('\n').filter((line) => /^[0-9a-f]{64} /.test(line)).map((line) => line.split(/\s+/))
    .map(([hash, song, loops, rate]) => ({ hash, song, loops: Number(loops), rate: rate === undefined ? NATIVE : Number(rate) }));

let scratchDir = null;

async function runCases(page, engines, scratch) {
    const call = (name, args) => page.evaluate((n, a) => window[n](a), name, args);
    const native = (song, loops, options = []) => support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch, 0, options);
    const tail = 1024;

    // At 44100: the command's frames, then silence; the events the engine
    // gives for the same frames, each heard at its own frame of the context.
    // With a fade the 16-bit frames are clipped before it and the floats
    // are not: the fade's row is a song that never goes past the range.
    for (const [song, loops, fade] of [['oneshot.org', 1, 0], ['version1.org', 0, 0], ['version1.org', 0, 2]]) {
        const expected = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch, fade);
        const length = expected.length / 4;
        const result = await call('playSong', { rate: NATIVE, name: song, frames: length + tail, options: { loops, fade } });
        const label = song + ' at ' + loops + ' loops' + (fade > 0 ? ', a ' + fade + ' s fade' : '') + ', 44100';
        whole(result, label);
        if (fade > 0)
            check(result.beyond === 0, label + ': no sample past the 16-bit range');
        const got = frames(result);
        check(support.sameFrames(got.subarray(0, expected.length), expected, label), label + ": zembrol-render's frames");
        check(got.subarray(expected.length).every((b) => b === 0), label + ': silence after the end');
        const reference = engines.open(song, { loops, fade: fade * NATIVE }).play(length + tail).events;
        const difference = eventDifference(result.events, reference);
        check(difference === '', label + ': the events at the frames the engine reports ' + difference);
        check(result.events.every((e) => Math.abs(e.time * NATIVE - e.frame) < 1e-6),
              label + ': each event timed at its frame of the context');
        check(result.positions > 0, label + ': position reports');
    }

    // At 48000: the golden hashes of the engine's resampled frames; the end
    // where the engine's length at 48000 is, each loop event at the
    // engine's wrap frame there, each step event where the engine's step at
    // a frame changes to it.
    const resampled = goldenHashes().filter((line) => line.rate !== NATIVE);
    const played48000 = {};
    check(resampled.length > 0, 'there are golden hashes at other rates');
    for (const golden of resampled) {
        const song = path.basename(golden.song);
        const label = song + ' at ' + golden.loops + ' loops, ' + golden.rate;
        const engine = engines.open(song, { rate: golden.rate, loops: golden.loops });
        const length = engine.length();
        const result = await call('playSong', { rate: golden.rate, name: song, frames: length + tail, options: { loops: golden.loops } });
        whole(result, label);
        const got = frames(result);
        if (golden.rate === 48000)
            played48000[song] = got.subarray(0, length * 4);
        const hash = crypto.createHash('sha256').update(got.subarray(0, length * 4)).digest('hex');
        check(hash === golden.hash, label + ': the golden hash (' + hash + ')');
        check(got.subarray(length * 4).every((b) => b === 0), label + ': silence after the end');
        const ends = result.events.filter((e) => e.type === 'end');
        check(ends.length === 1 && ends[0].frame === length, label + ': the end at the engine\'s length ' + length);
        const loopsHeard = result.events.filter((e) => e.type === 'loop');
        check(loopsHeard.length === golden.loops && loopsHeard.every((e) => e.frame === engine.wrap(e.wraps)),
              label + ': each loop event at the engine\'s wrap frame');
        const steps = result.events.filter((e) => e.type === 'step');
        const nativeSteps = engines.open(song, { loops: golden.loops }).play(2 ** 31).events.filter((e) => e.type === 'step');
        check(steps.length === nativeSteps.length && steps.every((e, i) => e.step === nativeSteps[i].step) &&
              steps.every((e) => engine.stepAt(e.frame) === e.step && (e.frame === 0 || engine.stepAt(e.frame - 1) !== e.step)),
              label + ': each step event at the first frame the engine gives to that step');
        check(result.events.every((e) => Math.abs(e.time * golden.rate - e.frame) < 1e-6), label + ': each event timed at its frame');
        engine.free();
    }
    // Loops at 48000: each wrap's event at the engine's wrap frame there.
    {
        const song = 'oneshot.org';
        const engine = engines.open(song, { rate: 48000, loops: 2 });
        const length = engine.length();
        const result = await call('playSong', { rate: 48000, name: song, frames: length + tail, options: { loops: 2 } });
        const heard = result.events.filter((e) => e.type === 'loop');
        const wraps = [engine.wrap(1), engine.wrap(2)];
        check(heard.length === 2 && heard.every((e, i) => e.frame === wraps[i] && e.wraps === i + 1) &&
              result.events[result.events.length - 1].frame === length,
              song + ' at 2 loops, 48000: the loop events at the engine\'s wrap frames ' + wraps.join(', ') +
              ' (heard at ' + heard.map((e) => e.frame).join(', ') + '), the end at its length');
        engine.free();
    }
    await runControls(call, native, engines, played48000);
    await runBuffers(call, resampled);

    // A file that is no song, and calls out of range: the system's messages.
    const broken = path.join(scratch, 'broken.org');
    fs.writeFileSync(broken, 'Org-03 is no version of the format');
    const expected = support.nativeMessage(renderBin, sourceDir, broken, scratch);
    const message = await page.evaluate((bytes) => window.failedSong(bytes), Array.from(fs.readFileSync(broken)));
    check(message === expected, 'a broken song rejects with "' + expected + '" (got "' + message + '")');
    for (const [method, args, wanted] of [['setTempo', [8], /tempo/i], ['mute', ['m9'], /m9/], ['mute', [16], /16/],
                                          ['setLoops', [1.5], /loop count/], ['seekFrame', [-1], /frame/],
                                          ['setGain', [3, 5], /gain/i], ['setHeard', [0x10000], /mask/]]) {
        const refused = await call('failedCall', { name: 'oneshot.org', method, args });
        check(refused !== null && wanted.test(refused), method + '(' + args.join(', ') + ') rejects: ' + refused);
    }
}

// Segments of what the node played against a reference: [from, to) of the
// output equals reference from at on.
function sameSegments(got, segments, label) {
    for (const { from, to, reference, at } of segments) {
        const part = label + ', frames ' + from + ' to ' + to;
        if (!support.sameFrames(got.subarray(from * 4, to * 4), reference.subarray(at * 4, (at + to - from) * 4), part))
            return false;
    }
    return true;
}

// The node's methods, each called at a piece's start while the context
// plays: from there on the node plays what the engine gives after the same
// change.
async function runControls(call, native, engines, played48000) {
    const song = 'oneshot.org';
    const plain = native(song, 1);
    const length = plain.length / 4;
    const engine = engines.open(song);
    const wrap = engine.wrap(1);
    const loopStep = engine.stepAt(wrap);
    engine.free();

    // Seeks: to a frame, then to the loop's start in its first pass.
    {
        const result = await call('playSong', { rate: NATIVE, name: song, frames: 89600 + length - wrap, options: { loops: 1 },
                                                calls: [{ at: 44800, method: 'seekFrame', args: [300000] },
                                                        { at: 89600, method: 'seekStep', args: [loopStep, 1] }] });
        const ok = sameSegments(frames(result), [
            { from: 0, to: 44800, reference: plain, at: 0 },
            { from: 44800, to: 89600, reference: plain, at: 300000 },
            { from: 89600, to: 89600 + length - wrap, reference: plain, at: wrap },
        ], 'seeks');
        check(ok && result.answers[0].frame === 300000 && result.answers[1].frame === wrap,
              song + ': seekFrame(300000), then seekStep(' + loopStep + ', 1) to the first wrap, play on exactly');
        // The events of the frames played, at their frames of the song, heard
        // at their frames of the context.
        const reference = engines.open(song);
        const expected = [];
        for (const [from, at, count] of [[0, 0, 44800], [44800, 300000, 44800], [89600, wrap, length - wrap + 1]]) {
            reference.seek(at);
            expected.push(...reference.play(count).events.map((e) => ({ ...e, heard: from + e.frame - at })));
        }
        reference.free();
        const difference = eventDifference(result.events, expected);
        check(difference === '' && result.events.every((e, i) => Math.abs(e.time * NATIVE - expected[i].heard) < 1e-6),
              song + ': after each seek, the events the engine gives from there, each at its frame ' + difference);
    }
    // Mute, a gain of 0 (heard as a mute) and solo, live.
    {
        const drumsMuted = native(song, 1, ['--mute', 'd1-d8']);
        const alsoM1 = native(song, 1, ['--mute', 'm1,d1-d8']);
        const soloM2 = native(song, 1, ['--solo', 'm2']);
        const drumsAlone = native(song, 1, ['--solo', 'd1-d8']);
        const result = await call('playSong', { rate: NATIVE, name: song, frames: 4 * 76800, options: { loops: 1 },
                                                calls: [{ at: 76800, method: 'mute', args: ['d1-d8'] },
                                                        { at: 2 * 76800, method: 'setGain', args: [0, 0] },
                                                        { at: 2 * 76800 + 25600, method: 'solo', args: [1] },
                                                        { at: 3 * 76800, method: 'setHeard', args: [0xFF00] }] });
        check(sameSegments(frames(result), [
            { from: 0, to: 76800, reference: plain, at: 0 },
            { from: 76800, to: 2 * 76800, reference: drumsMuted, at: 76800 },
            { from: 2 * 76800, to: 2 * 76800 + 25600, reference: alsoM1, at: 2 * 76800 },
            { from: 2 * 76800 + 25600, to: 3 * 76800, reference: soloM2, at: 2 * 76800 + 25600 },
            { from: 3 * 76800, to: 4 * 76800, reference: drumsAlone, at: 3 * 76800 },
        ], 'mask'), song + ": mute('d1-d8'), setGain(0, 0), solo(1), setHeard(0xFF00): the command's --mute and --solo " +
              'frames from each on');
    }
    // Once, then for ever: the frames of two loops and on, with no end.
    {
        const twice = native(song, 2);
        const loopsOne = length;
        const result = await call('playSong', { rate: NATIVE, name: song, frames: loopsOne + 51200, options: { loops: 0 },
                                                calls: [{ at: 12800, method: 'setLoops', args: ['Infinity'] }] });
        check(sameSegments(frames(result), [{ from: 0, to: loopsOne + 51200, reference: twice, at: 0 }], 'for ever') &&
              result.events.filter((e) => e.type === 'loop').length === 2 && !result.events.some((e) => e.type === 'end'),
              song + ': setLoops(Infinity) plays on past every end, each wrap a loop event');
    }
    // A pause ramps down over one piece and holds the song; play ramps up
    // over one piece and goes on from where the song stood.
    {
        const result = await call('playSong', { rate: NATIVE, name: song, frames: 128000, options: { loops: 1 },
                                                calls: [{ at: 25600, method: 'pause', args: [] },
                                                        { at: 51200, method: 'play', args: [] }] });
        const got = frames(result);
        check(sameSegments(got, [{ from: 0, to: 25600, reference: plain, at: 0 },
                                 { from: 51328, to: 128000, reference: plain, at: 25600 + 256 }], 'pause') &&
              got.subarray((25600 + 128) * 4, 51200 * 4).every((b) => b === 0),
              song + ': pause() is silence from the next piece, play() goes on from where the song stood');
    }
    // The tempo, live: what the engine gives at 1.5 from the same frame on,
    // with its events, though the node's events come from a second engine.
    {
        const reference = engines.open(song, { loops: 1 });
        const before = reference.play(38400);
        reference.tempo(1.5);
        const after = reference.play(2 ** 31);
        reference.free();
        const expected = Buffer.concat([before.frames, after.frames]);
        const total = expected.length / 4;
        const result = await call('playSong', { rate: NATIVE, name: song, frames: total + 1024, options: { loops: 1 },
                                                calls: [{ at: 38400, method: 'setTempo', args: [1.5] }] });
        const difference = eventDifference(result.events, [...before.events, ...after.events]);
        check(support.sameFrames(frames(result).subarray(0, total * 4), expected, 'tempo') && difference === '',
              song + ": setTempo(1.5) mid-song: the engine's frames and events at that tempo " + difference);
    }
    // Two nodes in one context add up to the whole mix (their floats are
    // whole numbers of 16-bit steps, and the context adds them exactly);
    // once one is disposed of, the other plays on alone.
    {
        const melody = native(song, 1, ['--solo', 'm1-m8']);
        const result = await call('playTwo', { name: song, frames: 2 * 51200, disposeAt: 51200 });
        whole(result, 'two nodes');
        check(sameSegments(frames(result), [{ from: 0, to: 51200, reference: plain, at: 0 },
                                            { from: 51200, to: 2 * 51200, reference: melody, at: 51200 }], 'two nodes'),
              song + ': the melody node and the drum node sum to the whole mix; after dispose() the melody alone');
    }
    // At 48000 a seek in seconds lands on the frame nearest them.
    {
        const whole = played48000[song];
        const result = await call('playSong', { rate: 48000, name: song, frames: 12800 + 48000,
                                                calls: [{ at: 12800, method: 'seek', args: [10] }], options: { loops: 0 } });
        check(whole !== undefined && sameSegments(frames(result), [{ from: 0, to: 12800, reference: whole, at: 0 },
                                                                   { from: 12800, to: 60800, reference: whole, at: 480000 }], 'seek 48000'),
              song + ': seek(10) at 48000 plays the golden frames from frame 480000');
    }
}

// renderToAudioBuffer: the command's --loop-points export and its loop at
// 44100; the golden frames at another rate, where loops 0 has no loop.
async function runBuffers(call, resampled) {
    const song = 'oneshot.org';
    const expected = support.wavFrames(support.nativeWav(renderBin, sourceDir, path.join('examples', song), 1, scratchDir, 0,
                                                         ['--loop-points']));
    const marks = JSON.parse(fs.readFileSync(path.join(scratchDir, 'native-' + song + '-1-0--loop-points.loop.json'), 'utf8'));
    const result = await call('renderBuffer', { rate: NATIVE, name: song, options: { loops: 1 } });
    console.log('       renderToAudioBuffer: ' + song + ', ' + result.length + ' frames at 44100 with its loop search in ' +
                result.ms.toFixed(0) + ' ms');
    whole(result, 'renderToAudioBuffer');
    check(support.sameFrames(frames(result), expected, 'renderToAudioBuffer') &&
          Math.abs(result.loopStart * NATIVE - marks.loop_start_frame) < 1e-6 &&
          Math.abs(result.loopEnd * NATIVE - (marks.loop_start_frame + marks.loop_length_frames)) < 1e-6 &&
          result.exact === marks.exact && result.passes === marks.passes,
          song + ": renderToAudioBuffer at 44100: the --loop-points export's frames and loop (" +
          result.loopStart + ' s to ' + result.loopEnd + ' s)');
    const golden = resampled.find((line) => line.rate === 48000);
    const at48000 = await call('renderBuffer', { rate: 48000, name: path.basename(golden.song), options: { loops: golden.loops } });
    console.log('       renderToAudioBuffer: ' + path.basename(golden.song) + ', ' + at48000.length + ' frames at 48000 in ' +
                at48000.ms.toFixed(0) + ' ms');
    const hash = crypto.createHash('sha256').update(frames(at48000)).digest('hex');
    check(hash === golden.hash && at48000.rate === 48000 && at48000.loopStart === 0 && at48000.loopEnd === 0,
          path.basename(golden.song) + ': renderToAudioBuffer at 48000, ' + golden.loops + " loops: the golden hash, no loop");
}

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zembrol-package-'));
    scratchDir = scratch;
    let browser = null;
    let server = null;
    const deadline = setTimeout(() => {
        check(false, 'the package test ran out of time');
        process.exit(checks.summary());
    }, WHOLE_TEST_MS);
    try {
        const game = installPackage(scratch);
        checkTypes(game);
        server = await serve(game, scratch);
        browser = await puppeteer.launch({
            executablePath: '/usr/bin/chromium',
            headless: true,
            userDataDir: path.join(scratch, 'profile'),
            protocolTimeout: 60000,
            args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                   '--disable-component-update', '--disable-sync'],
        });
        const page = await browser.newPage();
        const errors = [];
        page.on('pageerror', (error) => errors.push(String(error)));
        await page.goto('http://127.0.0.1:' + server.address().port + '/index.html');
        await page.waitForFunction(() => typeof window.playSong === 'function', { timeout: 20000 });
        const engines = nodeEngine(await require(path.resolve(engineFile))());
        await runCases(page, engines, scratch);
        check(errors.length === 0, 'no error on the page ' + errors.join('; '));
    } catch (error) {
        check(false, 'package test: ' + (error.stack || error));
    } finally {
        clearTimeout(deadline);
        if (browser !== null)
            await browser.close();
        if (server !== null)
            server.close();
        fs.rmSync(scratch, { recursive: true, force: true });
    }
    process.exit(checks.summary());
}

main();

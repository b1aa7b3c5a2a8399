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
    const wanted = ['package/LICENSE', 'package/README.md', 'package/engine.js', 'package/index.d.ts', 'package/index.js',
                    'package/package.json', 'package/worklet.js'];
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
          probe.stdout + probe.stderr);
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
    const m = module;
    const scratch = m._malloc(64);
    m.ccall('zembrol_data_load', 'number', ['string', 'number'], ['data', scratch]);
    const data = m.getValue(scratch, '*');
    const u64 = (at) => (m.getValue(at, 'i32') >>> 0) + 0x100000000 * (m.getValue(at + 4, 'i32') >>> 0);
    const ok = (engine, status) => {
        if (status !== 0)
            throw new Error(m.UTF8ToString(m._zembrol_engine_error(engine)));
    };
    return {
        open(name, { rate = NATIVE, loops = 1, tempo = 1 } = {}) {
            const bytes = fs.readFileSync(path.join(sourceDir, 'examples', name));
            m._zembrol_engine_new(data, scratch);
            const engine = m.getValue(scratch, '*');
            const copy = m._malloc(bytes.length);
            m.HEAPU8.set(bytes, copy);
            ok(engine, m._zembrol_load_song_memory(engine, copy, bytes.length));
            m._free(copy);
            ok(engine, m._zembrol_set_output_rate(engine, rate));
            ok(engine, m._zembrol_set_loop_count(engine, loops));
            ok(engine, m._zembrol_set_tempo(engine, tempo));
            return {
                length() { ok(engine, m._zembrol_length(engine, scratch)); return u64(scratch); },
                wrap(wrap) { ok(engine, m._zembrol_wrap_frame(engine, wrap, scratch)); return u64(scratch); },
                stepAt(frame) { ok(engine, m._zembrol_step_at(engine, frame % 0x100000000, Math.floor(frame / 0x100000000), scratch)); return m.getValue(scratch, 'i32'); },
                tempo(factor) { ok(engine, m._zembrol_set_tempo(engine, factor)); },
                // Frames (16-bit, as the command writes them) and the step,
                // loop and end events of the next count frames.
                play(count) {
                    const size = 48;
                    const events = m._malloc(256 * size);
                    const frames = m._malloc(4096 * 4);
                    const out = [];
                    const found = [];
                    let done = 0;
                    for (;;) {
                        m.HEAPU8.fill(0, events, events + size);
                        new DataView(m.HEAPU8.buffer).setUint32(events, size, true);
                        ok(engine, m._zembrol_render_events(engine, frames, Math.min(4096, count - done), scratch, scratch + 4,
                                                            events, 256, scratch + 8));
                        const got = m.getValue(scratch, 'i32');
                        out.push(Buffer.from(m.HEAPU8.slice(frames, frames + got * 4)));
                        const view = new DataView(m.HEAPU8.buffer, events, 256 * size);
                        for (let i = 0; i < m.getValue(scratch + 8, 'i32'); ++i) {
                            const type = view.getInt32(i * size + 4, true);
                            const frame = view.getUint32(i * size + 16, true) + 0x100000000 * view.getUint32(i * size + 20, true);
                            const wraps = view.getUint32(i * size + 24, true);
                            if (type === 1)
                                found.push({ type: 'step', frame, step: view.getInt32(i * size + 12, true), wraps });
                            else if (type === 2)
                                found.push({ type: 'loop', frame, step: view.getInt32(i * size + 12, true), wraps });
                            else if (type === 6)
                                found.push({ type: 'end', frame });
                        }
                        done += got;
                        if (got === 0 || done >= count || m.getValue(scratch + 4, 'i32') !== 0)
                            break;
                    }
                    m._free(events);
                    m._free(frames);
                    return { frames: Buffer.concat(out), events: found };
                },
                free() { m._zembrol_engine_free(engine); },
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

async function runCases(page, engines, scratch) {
    const call = (name, args) => page.evaluate((n, a) => window[n](a), name, args);
    const native = (song, loops, options = []) => support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch, 0, options);
    const tail = 1024;

    // At 44100: the command's frames, then silence; the events the engine
    // gives for the same frames, each heard at its own frame of the context.
    for (const [song, loops] of [['oneshot.org', 1], ['version1.org', 0]]) {
        const expected = native(song, loops);
        const length = expected.length / 4;
        const result = await call('playSong', { rate: NATIVE, name: song, frames: length + tail, options: { loops } });
        const label = song + ' at ' + loops + ' loops, 44100';
        whole(result, label);
        const got = frames(result);
        check(support.sameFrames(got.subarray(0, expected.length), expected, label), label + ": zembrol-render's frames");
        check(got.subarray(expected.length).every((b) => b === 0), label + ': silence after the end');
        const reference = engines.open(song, { loops }).play(length + tail).events;
        const difference = eventDifference(result.events, reference);
        check(difference === '', label + ': the events at the frames the engine reports ' + difference);
        check(result.events.every((e) => Math.abs(e.time * NATIVE - e.frame) < 1e-6),
              label + ': each event timed at its frame of the context');
        check(result.events.filter((e) => e.type === 'loop').length === loops && result.positions > 0,
              label + ': a loop event for each loop, and position reports');
    }

    // At 48000: the golden hashes of the engine's resampled frames; the end
    // where the engine's length at 48000 is, each loop event at the
    // engine's wrap frame there, each step event where the engine's step at
    // a frame changes to it.
    const resampled = goldenHashes().filter((line) => line.rate !== NATIVE);
    check(resampled.length > 0, 'there are golden hashes at other rates');
    for (const golden of resampled) {
        const song = path.basename(golden.song);
        const label = song + ' at ' + golden.loops + ' loops, ' + golden.rate;
        const engine = engines.open(song, { rate: golden.rate, loops: golden.loops });
        const length = engine.length();
        const result = await call('playSong', { rate: golden.rate, name: song, frames: length + tail, options: { loops: golden.loops } });
        whole(result, label);
        const got = frames(result);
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
}

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zembrol-package-'));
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

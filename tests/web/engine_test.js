// The engine compiled to WebAssembly, run under node through the page's own
// export code (web/src/render.js): every example song at two loop counts
// gives the frames zembrol-render writes, and so does a fade; the WAV file
// holds them; broken songs give the command's message.
//
// Usage: node engine_test.js SOURCE_DIR ENGINE_JS RENDER_BIN
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const support = require('./support.js');

const [sourceDir, engineFile, renderBin] = process.argv.slice(2);
const render = require(path.join(sourceDir, 'web', 'src', 'render.js'));
const createEngine = require(path.resolve(engineFile));

const LOOP_COUNTS = [0, 2];
const concat = (parts) => Buffer.concat(parts.map((part) => Buffer.from(part.buffer, part.byteOffset, part.byteLength)));

function checkExamples(session, scratch, check) {
    const songs = fs.readdirSync(path.join(sourceDir, 'examples')).filter((name) => name.endsWith('.org')).sort();
    check(songs.length > 0, 'there are example songs');
    for (const song of songs) {
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        for (const loops of LOOP_COUNTS) {
            const label = song + ' at ' + loops + (loops === 1 ? ' loop' : ' loops');
            const native = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch);
            const started = process.hrtime.bigint();
            const result = render.renderSong(session, bytes, loops, 0, () => {});
            const seconds = Number(process.hrtime.bigint() - started) / 1e9;
            console.log(label + ': ' + result.frames + ' frames in ' + seconds.toFixed(2) + ' s, ' +
                        (result.frames / 44100 / seconds).toFixed(0) + ' times real time');
            check(support.sameFrames(concat(result.chunks), native, label), label + ': the native frames');
        }
    }
}

// The WAV file the page offers, read back by its header.
function checkWav(session, scratch, check) {
    const bytes = fs.readFileSync(path.join(sourceDir, 'examples', 'demo.org'));
    const native = support.nativeExport(renderBin, sourceDir, path.join('examples', 'demo.org'), 1, scratch);
    const result = render.renderSong(session, bytes, 1, 0, () => {});
    const wav = concat(render.wavParts(result));
    check(wav.length === 44 + native.length, 'demo.org WAV: a 44-byte header before the frames');
    check(support.sameFrames(support.wavFrames(wav), native, 'demo.org WAV'), 'demo.org WAV: the native frames');
}

// The fade: what zembrol-render --fade writes, the plain export first.
function checkFade(session, scratch, check) {
    const cases = [
        { song: 'demo.org', loops: 1, fade: 3 },
        { song: 'oneshot.org', loops: 0, fade: 0.5 },  // a fade that is no whole number of seconds
    ];
    for (const { song, loops, fade } of cases) {
        const label = song + ' at ' + loops + ' loops with a ' + fade + ' s fade';
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        const native = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch, fade);
        const plain = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch);
        const result = render.renderSong(session, bytes, loops, fade, () => {});
        check(result.plainFrames === plain.length / 4, label + ': the fade starts where the plain export ends');
        check(support.sameFrames(concat(result.chunks), native, label), label + ': the native frames');
    }
}

// Files that are no song: the message the command gives, word for word.
function checkBrokenSongs(session, scratch, check) {
    const cases = [
        { name: 'empty', bytes: Buffer.alloc(0) },
        { name: 'five bytes of the magic', bytes: Buffer.from('Org-0') },
        { name: 'an unknown version', bytes: Buffer.from('Org-03 and then some bytes') },
        { name: 'a picture', bytes: fs.readFileSync(path.join(sourceDir, 'data', 'Back.png')) },
    ];
    for (const { name, bytes } of cases) {
        const file = path.join(scratch, 'broken.org');
        fs.writeFileSync(file, bytes);
        const expected = support.nativeMessage(renderBin, sourceDir, file, scratch);
        let message = null;
        try {
            render.inspectSong(session, bytes);
        } catch (error) {
            message = error.message;
        }
        check(message === expected, 'broken song, ' + name + ': "' + message + '" as the command says "' + expected + '"');
    }
}

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zembrol-wasm-'));
    const checks = support.checker();
    try {
        const session = render.openEngine(await createEngine());
        checkExamples(session, scratch, checks.check);
        checkWav(session, scratch, checks.check);
        checkFade(session, scratch, checks.check);
        checkBrokenSongs(session, scratch, checks.check);
    } catch (error) {
        checks.check(false, 'engine test: ' + (error.stack || error));
    } finally {
        fs.rmSync(scratch, { recursive: true, force: true });
    }
    process.exit(checks.summary());
}

main();

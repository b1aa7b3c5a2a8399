// The engine compiled to WebAssembly, run under node through the page's own
// export code (web/src/render.js): every example song at two loop counts
// gives the frames zembrol-render writes; the WAV and FLAC files hold them;
// the fade keeps the plain export and then fades what the song plays on;
// broken songs give the command's message.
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

// The files the page offers, read back: the WAV by its header, the FLAC by
// the flac tool.
function checkFiles(session, scratch, check) {
    const bytes = fs.readFileSync(path.join(sourceDir, 'examples', 'demo.org'));
    const native = support.nativeExport(renderBin, sourceDir, path.join('examples', 'demo.org'), 1, scratch);
    const result = render.renderSong(session, bytes, 1, 0, () => {});
    const wav = concat(render.wavParts(result));
    check(wav.length === 44 + native.length, 'demo.org WAV: a 44-byte header before the frames');
    check(support.sameFrames(support.wavFrames(wav), native, 'demo.org WAV'), 'demo.org WAV: the native frames');
    const flac = concat(render.flacParts(session, result, () => {}));
    check(support.sameFrames(support.decodeFlac(flac, scratch), native, 'demo.org FLAC'),
          'demo.org FLAC: decodes to the native frames');
}

// The fade: the plain export unchanged, then what a longer export plays
// after it, scaled down frame by frame to silence.
function checkFade(session, scratch, check) {
    const song = path.join('examples', 'demo.org');
    const bytes = fs.readFileSync(path.join(sourceDir, song));
    const fadeSeconds = 3;
    const fadeFrames = fadeSeconds * 44100;
    const plain = support.nativeExport(renderBin, sourceDir, song, 1, scratch);
    const longer = support.nativeExport(renderBin, sourceDir, song, 9, scratch);
    check(longer.length >= plain.length + fadeFrames * 4, 'fade: the longer export reaches past the fade');
    const result = render.renderSong(session, bytes, 1, fadeSeconds, () => {});
    const frames = concat(result.chunks);
    check(result.plainFrames === plain.length / 4 && result.frames === result.plainFrames + fadeFrames,
          'fade: the plain frames and then ' + fadeFrames + ' more (' + result.frames + ')');
    check(support.sameFrames(frames.subarray(0, plain.length), plain, 'fade start'),
          'fade: the plain export comes first, unchanged');
    // The curve as the export command defines it: (1 - t)^2, t = (i + 1) / n.
    const expected = Buffer.alloc(fadeFrames * 4);
    for (let i = 0; i < fadeFrames * 2; ++i) {
        const t = ((i >> 1) + 1) / fadeFrames;
        const sample = longer.readInt16LE(plain.length + 2 * i);
        expected.writeInt16LE(Math.trunc(sample * ((1 - t) * (1 - t))), 2 * i);
    }
    check(support.sameFrames(frames.subarray(plain.length), expected, 'fade tail'),
          'fade: the tail is the longer export scaled by the fade curve');
    check(frames.subarray(frames.length - 4).every((byte) => byte === 0), 'fade: the last frame is silence');
    let falling = true;
    for (let i = 1; i < fadeFrames; ++i)
        falling = falling && render.fadeGain(i, fadeFrames) <= render.fadeGain(i - 1, fadeFrames);
    check(falling && render.fadeGain(0, fadeFrames) < 1, 'fade: the gain starts below 1 and never rises');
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
        checkFiles(session, scratch, checks.check);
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

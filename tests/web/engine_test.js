// The engine compiled to WebAssembly, run under node through the page's own
// code: the export (web/src/render.js) gives for every example song at two
// loop counts the frames zembrol-render writes, and so does a fade; the WAV
// file holds them; the song's lengths and notes are the file's; broken songs
// give the command's message. The player (web/src/player.js), driven in the
// audio thread's 128-frame pieces, plays the export's frames through seeks
// and mask changes. Both go through the binding (web/src/binding.js), whose
// records and 64-bit frame counts this holds to the file and the command.
//
// Usage: node engine_test.js SOURCE_DIR ENGINE_JS RENDER_BIN
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const support = require('./support.js');

const [sourceDir, engineFile, renderBin] = process.argv.slice(2);
const { binding, render, player } = support.pageScripts(sourceDir);
const createEngine = require(path.resolve(engineFile));

const LOOP_COUNTS = [0, 2];
const concat = (parts) => Buffer.concat(parts.map((part) => Buffer.from(part.buffer, part.byteOffset, part.byteLength)));

function checkExamples(lib, scratch, check) {
    const songs = fs.readdirSync(path.join(sourceDir, 'examples')).filter((name) => name.endsWith('.org')).sort();
    check(songs.length > 0, 'there are example songs');
    for (const song of songs) {
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        for (const loops of LOOP_COUNTS) {
            const label = song + ' at ' + loops + (loops === 1 ? ' loop' : ' loops');
            const native = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch);
            const started = process.hrtime.bigint();
            const result = render.renderSong(lib, bytes, loops, 0, () => {});
            const seconds = Number(process.hrtime.bigint() - started) / 1e9;
            console.log(label + ': ' + result.frames + ' frames in ' + seconds.toFixed(2) + ' s, ' +
                        (result.frames / 44100 / seconds).toFixed(0) + ' times real time');
            check(support.sameFrames(concat(result.chunks), native, label), label + ': the native frames');
        }
    }
}

// The WAV files the page offers are the command's, byte for byte: plain,
// and with the loop marked for samplers (at loop count 0 there is no loop
// to mark, and the page writes the plain file).
function checkWav(lib, scratch, check) {
    const cases = [
        { song: 'demo.org', loops: 1, fade: 0, mark: false },
        { song: 'demo.org', loops: 1, fade: 0, mark: true },
        { song: 'dense.org', loops: 2, fade: 3, mark: true },
        { song: 'oneshot.org', loops: 0, fade: 0, mark: true },
    ];
    for (const { song, loops, fade, mark } of cases) {
        const label = song + ' WAV at ' + loops + ' loops' + (fade > 0 ? ', fade ' + fade : '') + (mark ? ', loop marked' : '');
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        const options = mark && loops > 0 ? ['--loop-points'] : [];
        const native = support.nativeWav(renderBin, sourceDir, path.join('examples', song), loops, scratch, fade, options);
        const wav = concat(render.wavParts(render.renderSong(lib, bytes, loops, fade, () => {}, mark), mark,
                                           render.songTitle(song)));
        check(wav.equals(native), label + ': the bytes zembrol-render ' + options.join(' ') + ' writes (' +
              wav.length + ' of ' + native.length + ' bytes)');
    }
}

// The fade: what zembrol-render --fade writes, the plain export first.
function checkFade(lib, scratch, check) {
    const cases = [
        { song: 'demo.org', loops: 1, fade: 3 },
        { song: 'oneshot.org', loops: 0, fade: 0.5 },  // a fade that is no whole number of seconds
    ];
    for (const { song, loops, fade } of cases) {
        const label = song + ' at ' + loops + ' loops with a ' + fade + ' s fade';
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        const native = support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch, fade);
        const result = render.renderSong(lib, bytes, loops, fade, () => {});
        check(result.frames === native.length / 4, label + ': the frame count the command writes');
        check(support.sameFrames(concat(result.chunks), native, label), label + ': the native frames');
    }
}

// What the page shows of each song: the lengths the command's exports
// have, and every note as the file holds it.
function checkSongInfo(lib, scratch, check) {
    for (const song of ['demo.org', 'dense.org', 'oneshot.org']) {
        const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
        const info = render.inspectSong(lib, bytes);
        const frames = (loops) => support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops, scratch).length / 4;
        check(info.framesOnce === frames(0) && info.framesPerLoop === frames(1) - frames(0),
              song + ': once through ' + info.framesOnce + ' frames and ' + info.framesPerLoop + ' a loop, as exported');
        const fromFile = support.songNotes(bytes);
        check(JSON.stringify(info.tracks.map((track) => track.list)) === JSON.stringify(fromFile),
              song + ': every note of every track as the file has it');
        check(info.stepMs === bytes.readUInt16LE(6) && info.loopStart === bytes.readInt32LE(10) &&
              info.loopEnd === bytes.readInt32LE(14), song + ': tempo and loop as the file has them');
        // The track table: six bytes a track, its waveform and one-shot flag
        // after the fine tune.
        const sounds = (tracks) => JSON.stringify(tracks.filter((track) => !track.drum).map((track) => [track.wave, track.oneShot]));
        check(sounds(info.tracks) === sounds(Array.from({ length: 8 }, (_, t) => (
                  { drum: false, wave: bytes[18 + 6 * t + 2], oneShot: bytes[18 + 6 * t + 3] !== 0 }))),
              song + ': each melody track\'s waveform and one-shot flag as the file has them');
    }
}

// The player as the worklet runs it, in 128-frame pieces: from the start,
// after seeks to a table of frames around the loop's wraps, and across
// track mask changes, every frame it plays is the native export's through
// the same mask. Its output is those frames at full scale once the first
// piece has ramped up.
async function checkPlayer(scratch, check) {
    const song = 'dense.org';
    const bytes = fs.readFileSync(path.join(sourceDir, 'examples', song));
    const loops = 3;
    const references = new Map();
    const reference = (mask) => {
        if (!references.has(mask))
            references.set(mask, support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops,
                                                      scratch, 0, support.soloOption(mask)));
        return references.get(mask);
    };
    const wrap = (n) => support.nativeExport(renderBin, sourceDir, path.join('examples', song), n - 1, scratch).length / 4;
    const state = player.playerCreate(true);
    player.playerStart(state, await createEngine());
    player.playerLoad(state, bytes);
    state.playing = true;
    const pieces = [];
    const left = new Float32Array(player.PLAYER_QUANTUM);
    const right = new Float32Array(player.PLAYER_QUANTUM);
    let outputExact = true;
    const play = (frames) => {
        for (let done = 0; done < frames; done += player.PLAYER_QUANTUM) {
            const ramping = state.gain !== 1;
            pieces.push(...player.playerRender(state, left, right));
            const expected = reference(state.mask);
            const at = (player.playerPosition(state) - player.PLAYER_QUANTUM) * 4;
            for (let i = 0; i < left.length && !ramping; ++i)
                outputExact = outputExact && left[i] === expected.readInt16LE(at + 4 * i) / 32768 &&
                    right[i] === expected.readInt16LE(at + 4 * i + 2) / 32768;
        }
        const last = player.playerFlushCapture(state);
        if (last !== null)
            pieces.push(last);
    };
    play(10 * 44100);
    const opening = pieces.slice();
    // The meters' levels, the peak of each track's own output, against the
    // peak of the command's export of that track alone (16-bit, so within
    // a step).
    const openingFrames = player.playerPosition(state);
    const levelsRight = Array.from(state.levels).every((level, t) => {
        const alone = support.nativeExport(renderBin, sourceDir, path.join('examples', song), 0, scratch, 0,
                                           support.soloOption(1 << t));
        let peak = 0;
        for (let i = 0; i < openingFrames * 2; ++i)
            peak = Math.max(peak, Math.abs(alone.readInt16LE(2 * i)));
        return Math.abs(level * 32768 - peak) <= 1;
    });
    check(levelsRight && state.levels.some((level) => level > 0), 'player: each track\'s level over the first 10 s is the peak of the track alone (' +
          Array.from(state.levels, (level) => Math.round(level * 32768)).join(' ') + ')');
    check(opening[0].position === 0 &&
          opening.every((piece, i) => i === 0 || piece.position === opening[i - 1].position + opening[i - 1].frames.length / 2) &&
          opening.reduce((sum, piece) => sum + piece.frames.length / 2, 0) >= 10 * 44100,
          'player: the first 10 s played in one run from frame 0');
    // Seeks to the frames where sounds held across a wrap matter most.
    const wraps = [wrap(1), wrap(2), wrap(3)];
    const seeks = [0, 12345, wraps[0] - 1, wraps[0], wraps[0] + 1, wraps[1] - 200, wraps[2] + 77, 3 * 44100 + 5];
    for (const frame of seeks) {
        player.playerSeek(state, frame);
        check(player.playerPosition(state) === frame, 'player: seeks to frame ' + frame);
        play(3000);
    }
    // A track muted, then one heard alone, then all again, mid-song.
    for (const mask of [0xFFFF & ~(1 << 8), 1 << 0, 0xFFFF & ~(1 << 1) & ~(1 << 9), 0xFFFF]) {
        player.playerSetMask(state, mask);
        play(20000);
    }
    check(support.samePlayedFrames(pieces, reference, 'player'),
          'player: every frame played, through ' + seeks.length + ' seeks and 4 mask changes, is the export\'s');
    check(outputExact, 'player: the output is the played frames at full scale');
}

// Files that are no song: the message the command gives, word for word.
function checkBrokenSongs(lib, scratch, check) {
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
            render.inspectSong(lib, bytes);
        } catch (error) {
            message = error.message;
        }
        check(message === expected, 'broken song, ' + name + ': "' + message + '" as the command says "' + expected + '"');
    }
}

// Exports longer than an hour, the command's default --max-seconds, are
// refused before a frame is rendered (the page holds every frame until the
// WAV is made): by the song's length, the loops, the fade, and with the loop
// search asked for. The page says how long the export would be, as the
// command does.
function checkLongExports(lib, scratch, check) {
    const day = support.timedSong(1000, 86400, 800);
    const cases = [
        { name: 'a 6.5 KB song of a day', bytes: day, loops: 0, fade: 0, mark: false },
        { name: 'that song, its loop marked', bytes: day, loops: 1, fade: 0, mark: true },
        { name: 'a second past the hour', bytes: support.timedSong(1000, 3601, 4), loops: 0, fade: 0, mark: false },
        { name: 'an hour\'s loops', bytes: support.timedSong(1000, 1800, 4), loops: 2, fade: 0, mark: true },
        { name: 'a fade of an hour', bytes: fs.readFileSync(path.join(sourceDir, 'examples', 'demo.org')),
          loops: 0, fade: 3600, mark: false },
    ];
    for (const { name, bytes, loops, fade, mark } of cases) {
        const file = path.join(scratch, 'long.org');
        fs.writeFileSync(file, bytes);
        const options = ['--loops', String(loops), ...(fade > 0 ? ['--fade', String(fade)] : [])];
        const expected = support.nativeMessage(renderBin, sourceDir, file, scratch, options)
            .match(/would last (\S+)/);
        let message = null, progressCalls = 0;
        try {
            render.renderSong(lib, bytes, loops, fade, () => ++progressCalls, mark);
        } catch (error) {
            message = error.message;
        }
        const said = message === null ? null : message.match(/would last (\S+) \(h:mm:ss\), longer than the page exports \(1:00:00\)/);
        check(expected !== null && said !== null && said[1] === expected[1] && progressCalls === 0,
              'long export, ' + name + ': refused before a frame, "' + message + '", lasting as the command says (' +
              (expected && expected[1]) + ')');
    }
}

// The golden hashes of the examples resampled to other rates: the engine's
// own resampler gives in WebAssembly the bytes it gives natively.
function checkResampledGoldens(lib, check) {
    const m = lib.module;
    const lines = fs.readFileSync(path.join(sourceDir, 'tests', 'golden', 'exports.sha256'), 'utf8').split('\n');
    let checked = 0;
    for (const line of lines) {
        const [hash, song, loops, rate] = line.trim().split(/\s+/);
        if (line.startsWith('#') || rate === undefined)
            continue;
        const label = song + ' at ' + loops + ' loops at ' + rate + ' Hz';
        const engine = render.loadSong(lib, fs.readFileSync(path.join(sourceDir, song)));
        const buffer = m._malloc(32768 * 4);
        const digest = require('crypto').createHash('sha256');
        try {
            binding.zembrolSetLoopCount(engine, Number(loops));
            binding.zembrolSetOutputRate(engine, Number(rate));
            for (;;) {
                const { count, ended } = binding.zembrolRender(engine, buffer, 32768);
                digest.update(m.HEAPU8.subarray(buffer, buffer + count * 4));
                if (ended)
                    break;
            }
        } finally {
            m._free(buffer);
            binding.zembrolEngineFree(engine);
        }
        check(digest.digest('hex') === hash, label + ': the golden hash');
        ++checked;
    }
    check(checked > 0, 'there are resampled golden hashes');
}

// Frame counts past 32 bits cross the boundary whole, as one BigInt each
// way: a fade of that many frames lengthens the export by exactly as many,
// and a seek there, in a song looping for ever, is where the position then
// stands.
function checkWideFrames(lib, check) {
    const engine = render.loadSong(lib, fs.readFileSync(path.join(sourceDir, 'examples', 'demo.org')));
    try {
        const plain = render.songLength(engine, 0, 0);
        for (const frames of [2 ** 32 - 1, 2 ** 32, 2 ** 32 + 4411, 2 ** 40]) {
            const faded = render.songLength(engine, 0, frames);
            check(faded - plain === frames, 'a fade of ' + frames + ' frames lengthens the export by as many (' +
                  (faded - plain) + ')');
        }
        binding.zembrolSetLoopCount(engine, lib.constants.LOOP_FOREVER);
        for (const frame of [2 ** 32 + 12345, 3 * 2 ** 33 + 1]) {
            binding.zembrolSeek(engine, frame);
            const at = binding.zembrolPosition(engine);
            check(at === frame, 'a seek to frame ' + frame + ' stands there (' + at + ')');
        }
    } finally {
        binding.zembrolEngineFree(engine);
    }
}

async function main() {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zembrol-wasm-'));
    const checks = support.checker();
    try {
        const lib = binding.zembrolOpen(await createEngine());
        checkExamples(lib, scratch, checks.check);
        checkResampledGoldens(lib, checks.check);
        checkWideFrames(lib, checks.check);
        checkWav(lib, scratch, checks.check);
        checkFade(lib, scratch, checks.check);
        checkSongInfo(lib, scratch, checks.check);
        await checkPlayer(scratch, checks.check);
        checkBrokenSongs(lib, scratch, checks.check);
        checkLongExports(lib, scratch, checks.check);
    } catch (error) {
        checks.check(false, 'engine test: ' + (error.stack || error));
    } finally {
        fs.rmSync(scratch, { recursive: true, force: true });
    }
    process.exit(checks.summary());
}

main();

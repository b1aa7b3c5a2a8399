// What the web tests share: the native command as the reference, reading
// WAV files back, comparing frames, counting checks.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');

// Counts checks and prints each failure; summary() prints the closing line
// and gives the exit status.
function checker() {
    let passed = 0;
    let failed = 0;
    return {
        check(ok, what) {
            if (ok) {
                passed += 1;
                console.log('ok     ' + what);
            } else {
                failed += 1;
                console.log('FAILED ' + what);
            }
            return ok;
        },
        summary() {
            console.log(passed + ' passed, ' + failed + ' failed');
            return failed === 0 && passed > 0 ? 0 : 1;
        },
    };
}

// The raw frames zembrol-render writes for the song (a path from the
// project folder, where data/ is), loop count and fade in seconds, and
// other options (--mute d1 ...).
function nativeExport(renderBin, sourceDir, song, loops, scratch, fadeSeconds = 0, options = []) {
    const output = path.join(scratch, 'native-' + path.basename(song) + '-' + loops + '-' + fadeSeconds +
                             options.join('') + '.raw');
    const fade = fadeSeconds > 0 ? ['--fade', String(fadeSeconds)] : [];
    const run = spawnSync(renderBin, [song, '--loops', String(loops), ...fade, ...options, '--output', output],
                          { cwd: sourceDir, encoding: 'utf8' });
    if (run.status !== 0)
        throw new Error('zembrol-render ' + song + ' failed: ' + run.stderr);
    return fs.readFileSync(output);
}

// The whole WAV file zembrol-render writes for the song, loop count, fade
// and options (--loop-points ...).
function nativeWav(renderBin, sourceDir, song, loops, scratch, fadeSeconds = 0, options = []) {
    const output = path.join(scratch, 'native-' + path.basename(song) + '-' + loops + '-' + fadeSeconds +
                             options.join('') + '.wav');
    const fade = fadeSeconds > 0 ? ['--fade', String(fadeSeconds)] : [];
    const run = spawnSync(renderBin, [song, '--loops', String(loops), ...fade, ...options, '--output', output],
                          { cwd: sourceDir, encoding: 'utf8' });
    if (run.status !== 0)
        throw new Error('zembrol-render ' + song + ' failed: ' + run.stderr);
    return fs.readFileSync(output);
}

// The message zembrol-render gives for a song it can't load or export
// with these options: the last line it prints on standard error.
function nativeMessage(renderBin, sourceDir, song, scratch, options = []) {
    const run = spawnSync(renderBin, [song, ...options, '--output', path.join(scratch, 'never.raw')],
                          { cwd: sourceDir, encoding: 'utf8' });
    if (run.status === 0)
        throw new Error('zembrol-render took ' + song);
    const lines = run.stderr.split('\n').filter((line) => line.length > 0);
    return lines[lines.length - 1];
}

// The frames of a WAV file of 16-bit stereo at 44100 frames per second;
// throws when the file says anything else.
function wavFrames(file) {
    const text = (at) => file.toString('latin1', at, at + 4);
    if (text(0) !== 'RIFF' || text(8) !== 'WAVE')
        throw new Error('not a WAV file');
    if (file.readUInt32LE(4) !== file.length - 8)
        throw new Error('the RIFF size is not the file size');
    let at = 12;
    let format = null;
    while (at + 8 <= file.length) {
        const id = text(at);
        const size = file.readUInt32LE(at + 4);
        const body = file.subarray(at + 8, at + 8 + size);
        if (id === 'fmt ')
            format = {
                tag: body.readUInt16LE(0), channels: body.readUInt16LE(2), rate: body.readUInt32LE(4),
                byteRate: body.readUInt32LE(8), align: body.readUInt16LE(12), bits: body.readUInt16LE(14),
            };
        if (id === 'data') {
            const wanted = { tag: 1, channels: 2, rate: 44100, byteRate: 176400, align: 4, bits: 16 };
            if (JSON.stringify(format) !== JSON.stringify(wanted))
                throw new Error('WAV format ' + JSON.stringify(format));
            if (body.length !== size)
                throw new Error('the data chunk runs past the file');
            return body;
        }
        at += 8 + size + (size & 1);
    }
    throw new Error('no data chunk');
}

// True when both hold the same s16le stereo frames; otherwise says where
// they first differ.
function sameFrames(actual, expected, label) {
    actual = Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength);
    expected = Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength);
    const common = Math.min(actual.length, expected.length);
    for (let i = 0; i < common; ++i) {
        if (actual[i] !== expected[i]) {
            const sample = i >> 1;
            console.log(label + ': first difference at frame ' + (sample >> 1) + ', ' +
                        (sample & 1 ? 'right' : 'left') + ' channel: ' + actual.readInt16LE(sample * 2) +
                        ' where the native export has ' + expected.readInt16LE(sample * 2));
            return false;
        }
    }
    if (actual.length !== expected.length) {
        console.log(label + ': ' + actual.length / 4 + ' frames where the native export has ' + expected.length / 4);
        return false;
    }
    return true;
}

// The note count of each of the 16 tracks, read straight from a song file's
// track table (after the 6-byte magic and 12 bytes of tempo and loop, 6
// bytes a track, the count last).
function noteCounts(song) {
    return Array.from({ length: 16 }, (_, t) => song.readUInt16LE(18 + 6 * t + 4));
}

// The notes of each track, read straight from a song file: after the
// track table, each track's positions (32-bit), then its keys, lengths,
// volumes and pans (a byte each). 255 (none) reads as null, as the page
// lists them.
function songNotes(song) {
    const counts = noteCounts(song);
    let at = 114;
    return counts.map((count) => {
        const notes = [];
        for (let i = 0; i < count; ++i) {
            const key = song[at + 4 * count + i];
            const volume = song[at + 4 * count + 2 * count + i];
            notes.push({
                position: song.readInt32LE(at + 4 * i), key: key === 255 ? null : key,
                length: song[at + 4 * count + count + i], volume: volume === 255 ? null : volume,
            });
        }
        at += 8 * count;
        return notes;
    });
}

// The tracks of a mask heard in the mix, as zembrol-render's --solo takes
// them (m1-m8, d1-d8); none for every track.
function soloOption(mask) {
    if (mask === 0xFFFF)
        return [];
    const names = [];
    for (let t = 0; t < 16; ++t)
        if (mask >> t & 1)
            names.push(t < 8 ? 'm' + (t + 1) : 'd' + (t - 7));
    return ['--solo', names.join(',')];
}

// Checks frames the player played, each piece { position, mask, frames }
// against reference(mask), the native export heard through that mask: the
// player's mask changes only which tracks are heard, never what they play,
// so a piece equals the reference at its position whatever came before.
function samePlayedFrames(pieces, reference, label) {
    for (const piece of pieces) {
        const expected = reference(piece.mask);
        const bytes = Buffer.from(piece.frames.buffer, piece.frames.byteOffset, piece.frames.byteLength);
        const from = piece.position * 4;
        if (from + bytes.length > expected.length) {
            console.log(label + ': a piece at frame ' + piece.position + ' runs past the reference');
            return false;
        }
        if (!sameFrames(bytes, expected.subarray(from, from + bytes.length),
                        label + ', piece at frame ' + piece.position + ' (mask ' + piece.mask.toString(16) + ')'))
            return false;
    }
    return pieces.length > 0;
}

// The pixels of a PNG file as the browser's screenshots are (8-bit RGB or
// RGBA, not interlaced): { width, height, rgb(x, y) } with rgb as [r, g, b].
function readPng(file) {
    if (file.readUInt32BE(0) !== 0x89504E47)
        throw new Error('not a PNG file');
    let at = 8;
    let header = null;
    const data = [];
    while (at < file.length) {
        const size = file.readUInt32BE(at);
        const type = file.toString('latin1', at + 4, at + 8);
        const body = file.subarray(at + 8, at + 8 + size);
        if (type === 'IHDR')
            header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], color: body[9], interlace: body[12] };
        else if (type === 'IDAT')
            data.push(body);
        at += 12 + size;
    }
    if (header === null || header.depth !== 8 || (header.color !== 2 && header.color !== 6) || header.interlace !== 0)
        throw new Error('a PNG of a kind this reader does not know: ' + JSON.stringify(header));
    const channels = header.color === 6 ? 4 : 3;
    const stride = header.width * channels;
    const raw = zlib.inflateSync(Buffer.concat(data));
    const pixels = Buffer.alloc(stride * header.height);
    for (let y = 0; y < header.height; ++y) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; ++i) {
            const a = i >= channels ? pixels[y * stride + i - channels] : 0;
            const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
            const c = i >= channels && y > 0 ? pixels[(y - 1) * stride + i - channels] : 0;
            let predicted = 0;
            if (filter === 1) predicted = a;
            else if (filter === 2) predicted = b;
            else if (filter === 3) predicted = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c;
                const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            pixels[y * stride + i] = (line[i] + predicted) & 0xFF;
        }
    }
    return {
        width: header.width,
        height: header.height,
        rgb: (x, y) => Array.from(pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)),
    };
}

// A song of stepMs-long steps, once through in loopEnd steps, with notes
// (a key every step) on its first track: a few kilobytes however long.
function timedSong(stepMs, loopEnd, noteCount) {
    const song = Buffer.alloc(114 + 8 * noteCount);
    song.write('Org-02', 0, 'latin1');
    song.writeUInt16LE(stepMs, 6);
    song[8] = 4;
    song[9] = 4;
    song.writeInt32LE(0, 10);
    song.writeInt32LE(loopEnd, 14);
    for (let t = 0; t < 16; ++t) {
        song.writeUInt16LE(1000, 18 + 6 * t);
        song.writeUInt16LE(t === 0 ? noteCount : 0, 18 + 6 * t + 4);
    }
    for (let i = 0; i < noteCount; ++i) {
        song.writeInt32LE(i, 114 + 4 * i);
        song[114 + 4 * noteCount + i] = 45;                   // key
        song[114 + 5 * noteCount + i] = 1;                    // length
        song[114 + 6 * noteCount + i] = 200;                  // volume
        song[114 + 7 * noteCount + i] = 6;                    // pan
    }
    return song;
}

// The page's worker and worklet scripts as the page runs them: each beside
// the binding, whose functions are in its scope (node's global scope here).
function pageScripts(sourceDir) {
    const source = (name) => path.join(sourceDir, 'web', 'src', name);
    const binding = require(source('binding.js'));
    Object.assign(globalThis, binding);
    return { binding, render: require(source('render.js')), player: require(source('player.js')) };
}

module.exports = {
    pageScripts,
    timedSong,
    readPng,
    checker, noteCounts, songNotes, soloOption, nativeExport, nativeWav, nativeMessage, wavFrames, sameFrames,
    samePlayedFrames,
};

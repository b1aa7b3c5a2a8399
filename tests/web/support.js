// What the web tests share: the native command as the reference, reading
// WAV files back, comparing frames, counting checks.
'use strict';
const fs = require('fs');
const path = require('path');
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
// project folder, where data/ is), loop count and fade in seconds.
function nativeExport(renderBin, sourceDir, song, loops, scratch, fadeSeconds = 0) {
    const output = path.join(scratch, 'native-' + path.basename(song) + '-' + loops + '-' + fadeSeconds + '.raw');
    const fade = fadeSeconds > 0 ? ['--fade', String(fadeSeconds)] : [];
    const run = spawnSync(renderBin, [song, '--loops', String(loops), ...fade, '--output', output],
                          { cwd: sourceDir, encoding: 'utf8' });
    if (run.status !== 0)
        throw new Error('zembrol-render ' + song + ' failed: ' + run.stderr);
    return fs.readFileSync(output);
}

// The message zembrol-render gives for a song it can't load: the last line
// it prints on standard error.
function nativeMessage(renderBin, sourceDir, song, scratch) {
    const run = spawnSync(renderBin, [song, '--output', path.join(scratch, 'never.raw')],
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

module.exports = { checker, noteCounts, nativeExport, nativeMessage, wavFrames, sameFrames };

// The web page in a real browser (the system's Chromium, headless), used as
// a person would: a song dropped on the page, a digit key pressed, the
// render awaited, the WAV downloaded. It must hold the frames zembrol-render
// writes for the same song, loop count and fade. A broken song must show
// the system's message. Once from a local static server
// (scripts/serve-web) and once from file://. A screenshot of each screen is
// kept in the artifacts folder.
//
// Then the player, in the page's test mode (?test=capture), where the
// worklet sends back every frame it plays with the position and track mask
// it played them at: played from Play, sought by key, click and a table of
// frames, with tracks muted and heard alone by clicks, every frame must be
// the command's export heard through the same tracks. A screenshot must
// show the playhead at the step the worklet reports and the muted lanes
// dark; at a phone's width nothing wraps or overflows; every control shows
// its keyboard focus.
//
// Usage: node browser_test.js SOURCE_DIR RENDER_BIN ARTIFACTS_DIR
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const puppeteer = require('puppeteer-core');
const support = require('./support.js');

const [sourceDir, renderBin, artifactsDir] = process.argv.slice(2);
const distDir = path.join(sourceDir, 'web', 'dist');
const RENDER_TIMEOUT_MS = 120000;
const WHOLE_TEST_MS = 540000;

// Each pass loads the page from one origin, renders one song with one digit
// and a fade (in seconds) and downloads the WAV. Then a broken song comes
// through the file button or by a drop.
const passes = [
    { origin: 'http', song: 'dense.org', digit: 2, fade: 0, markLoop: true, broken: 'picked' },
    { origin: 'file', song: 'demo.org', digit: 0, fade: 2, markLoop: false, broken: 'dropped' },
];

// Starts scripts/serve-web on a free port; resolves with the server process
// and its address once it says where it listens.
function startServer() {
    const server = spawn(path.join(sourceDir, 'scripts', 'serve-web'), ['0'],
                         { stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((resolve, reject) => {
        let heard = '';
        const timer = setTimeout(() => reject(new Error('serve-web did not start')), 20000);
        server.on('exit', (code) => reject(new Error('serve-web ended with status ' + code)));
        server.stdout.on('data', (data) => {
            heard += data;
            const match = /port (\d+)/.exec(heard);
            if (match) {
                clearTimeout(timer);
                resolve({ server, url: 'http://127.0.0.1:' + match[1] + '/' });
            }
        });
    });
}

// Drops a file on the page through the browser's own drag and drop, as a
// file dragged from the desktop arrives.
async function dropFile(page, file) {
    const cdp = await page.createCDPSession();
    const data = { items: [], files: [file], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await cdp.send('Input.dispatchDragEvent', { type, x: 300, y: 200, data });
    await cdp.detach();
}

async function waitForScreen(page, screen, timeout) {
    await page.waitForSelector('body[data-screen="' + screen + '"]', { timeout });
}

// Waits until the browser has saved the file; downloads land under their
// own name once complete.
async function waitForDownload(folder, name, timeout) {
    const file = path.join(folder, name);
    const until = Date.now() + timeout;
    while (Date.now() < until) {
        if (fs.existsSync(file) && !fs.existsSync(file + '.crdownload'))
            return fs.readFileSync(file);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(name + ' was not downloaded');
}

async function screenshot(page, name) {
    await page.screenshot({ path: path.join(artifactsDir, name + '.png'), fullPage: true });
}

async function runPass(browser, pass, origin, scratch, check) {
    const label = pass.origin + ' ' + pass.song + ' ' + pass.digit + (pass.fade > 0 ? ' fade ' + pass.fade : '') +
        (pass.markLoop ? ' loop marked' : '');
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 1000 });
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const downloads = fs.mkdtempSync(path.join(scratch, 'downloads-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

    await page.goto(origin);
    await waitForScreen(page, 'waiting', 10000);
    await screenshot(page, pass.origin + '-1-waiting');

    await dropFile(page, path.join(sourceDir, 'examples', pass.song));
    await waitForScreen(page, 'choosing', 20000);
    const shown = await page.evaluate(() => ({
        name: document.getElementById('song-name').textContent,
        length: document.getElementById('song-length').textContent,
        tracks: Array.from(document.querySelectorAll('#track-list .track'),
                           (row) => row.querySelector('.name').firstChild.textContent + ' ' + row.dataset.notes),
    }));
    check(shown.name === pass.song, label + ': the page names the song (' + shown.name + ')');
    check(/^Length: \d+:\d\d once through/.test(shown.length), label + ': the page shows the length (' + shown.length + ')');
    const notes = support.noteCounts(fs.readFileSync(path.join(sourceDir, 'examples', pass.song)));
    const names = notes.map((count, t) => (t < 8 ? 'Melody ' + (t + 1) : 'Drums ' + (t - 7)) + ' ' + count);
    check(JSON.stringify(shown.tracks) === JSON.stringify(names),
          label + ': the page lists the tracks in order with their notes as the song file has them (' +
          shown.tracks.join(', ') + ')');
    await screenshot(page, pass.origin + '-2-choosing');

    // The player from this origin: Space plays, the position moves on as
    // the worklet reports it, Space pauses.
    await page.waitForSelector('body[data-player="loaded"]', { timeout: 20000 });
    await page.keyboard.press('Space');
    const moved = await page.waitForFunction(() => Number(document.body.dataset.position) >= 2 * 44100,
                                             { timeout: 15000 }).then(() => true, () => false);
    await screenshot(page, pass.origin + '-2-playing');
    await page.keyboard.press('Space');
    check(moved, label + ': Space plays the song, the position passing 2 s');

    await page.select('#fade', String(pass.fade));
    if (pass.markLoop)
        await page.click('#loop-points');
    await page.keyboard.press(String(pass.digit));
    await waitForScreen(page, 'exporting', 10000).catch(() => {});
    await screenshot(page, pass.origin + '-3-exporting');
    await waitForScreen(page, 'finished', RENDER_TIMEOUT_MS);
    // Let the figure's jump settle before the picture.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await screenshot(page, pass.origin + '-4-finished');

    const native = support.nativeExport(renderBin, sourceDir, path.join('examples', pass.song), pass.digit,
                                        scratch, pass.fade);
    const result = await page.evaluate(() => ({
        frames: Number(document.body.dataset.frames),
        renderMs: Number(document.body.dataset.renderMs),
    }));
    const seconds = result.frames / 44100;
    console.log(label + ': ' + result.frames + ' frames rendered in ' + (result.renderMs / 1000).toFixed(2) +
                ' s in the browser, ' + (seconds / (result.renderMs / 1000)).toFixed(0) + ' times real time');
    check(result.frames === native.length / 4, label + ': the page reports the native frame count');

    await page.click('#download-wav');
    const base = pass.song.replace(/\.org$/, '');
    const wav = await waitForDownload(downloads, base + '.wav', 30000);
    check(support.sameFrames(support.wavFrames(wav), native, label + ': WAV'), label + ': the WAV holds the native frames');
    const options = pass.markLoop ? ['--loop-points'] : [];
    const nativeWav = support.nativeWav(renderBin, sourceDir, path.join('examples', pass.song), pass.digit, scratch,
                                        pass.fade, options);
    check(wav.equals(nativeWav), label + ': the WAV is the file zembrol-render ' + options.join(' ') + ' writes, byte for byte');

    // A song of a day: refused before its first frame, so the page stays
    // small, with the export's length on the page as the command says it.
    const day = path.join(scratch, 'day.org');
    fs.writeFileSync(day, support.timedSong(1000, 86400, 800));
    const fadeOption = pass.fade > 0 ? ['--fade', String(pass.fade)] : [];
    const lasts = support.nativeMessage(renderBin, sourceDir, day, scratch, ['--loops', '0', ...fadeOption])
        .match(/would last (\S+)/)[1];
    await dropFile(page, day);
    await waitForScreen(page, 'choosing', 20000);
    await page.keyboard.press('0');
    await page.waitForSelector('#error:not([hidden])', { timeout: 20000 });
    const refused = await page.$eval('#error-text', (element) => element.textContent);
    check(refused.startsWith('The export would last ' + lasts + ' (h:mm:ss), longer than the page exports (1:00:00)'),
          label + ': a song of a day is refused before rendering (shown: "' + refused + '")');

    // A file that is no song: the system's message, in the page.
    const broken = path.join(scratch, 'broken.org');
    fs.writeFileSync(broken, 'Org-03 is no version of the format');
    const expected = support.nativeMessage(renderBin, sourceDir, broken, scratch);
    if (pass.broken === 'picked') {
        const picker = await page.$('#picker');
        await picker.uploadFile(broken);
    } else {
        await dropFile(page, broken);
    }
    await page.waitForSelector('#error:not([hidden])', { timeout: 20000 });
    const message = await page.$eval('#error-text', (element) => element.textContent);
    check(message === expected, label + ': a broken song ' + pass.broken + ' shows "' + expected +
          '" (shown: "' + message + '")');
    await screenshot(page, pass.origin + '-5-error');

    check(pageErrors.length === 0, label + ': no script error in the page (' + pageErrors.join('; ') + ')');
    await page.close();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until test() in the page gives a truthy value, and gives it.
async function until(page, test, arg, timeout, what) {
    const ends = Date.now() + timeout;
    for (;;) {
        const value = await page.evaluate(test, arg);
        if (value)
            return value;
        if (Date.now() > ends)
            throw new Error('waited in vain for ' + what);
        await sleep(100);
    }
}

// The frames the worklet played so far, as { position, mask, frames }.
async function playedPieces(page) {
    const pieces = await page.evaluate(() => zembrolTest.playback.captured.map((piece) => {
        const bytes = new Uint8Array(piece.frames.buffer, piece.frames.byteOffset, piece.frames.byteLength);
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return { position: piece.position, mask: piece.mask, frames: btoa(text) };
    }));
    return pieces.map((piece) => ({ ...piece, frames: Buffer.from(piece.frames, 'base64') }));
}

const playedFrames = (page) => page.evaluate(() => zembrolTest.playback.captured.length);

// Plays until a piece at `position` (any, when null) has come back after
// `count` pieces had.
async function waitForPiece(page, count, position, what) {
    return until(page, ([count, position]) => zembrolTest.playback.captured.slice(count)
        .some((piece) => position === null || piece.position === position), [count, position], 10000, what);
}

async function runPlayer(browser, origin, scratch, check) {
    const song = 'dense.org';
    const label = 'player, ' + song;
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 1000 });
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(origin + '?test=capture');
    await waitForScreen(page, 'waiting', 10000);
    await dropFile(page, path.join(sourceDir, 'examples', song));
    await page.waitForSelector('body[data-player="loaded"]', { timeout: 20000 });

    // Space plays; the first 10 s come back as played, in one run from 0.
    await page.keyboard.press('Space');
    const tenSeconds = 10 * 44100;
    await until(page, (frames) => zembrolTest.playback.captured.reduce(
        (sum, piece) => piece.position === sum && piece.mask === 0xFFFF ? sum + piece.frames.length / 2 : sum, 0) >= frames,
        tenSeconds, 30000, 'ten seconds played');
    const opening = await playedPieces(page);
    const references = new Map();
    const loops = 3;
    const reference = (mask) => {
        if (!references.has(mask))
            references.set(mask, support.nativeExport(renderBin, sourceDir, path.join('examples', song), loops,
                                                      scratch, 0, support.soloOption(mask)));
        return references.get(mask);
    };
    const firstRun = [];
    for (const piece of opening) {
        const next = firstRun.length === 0 ? 0 : firstRun[firstRun.length - 1].position + firstRun[firstRun.length - 1].frames.length / 4;
        if (piece.position !== next)
            break;
        firstRun.push(piece);
    }
    const firstFrames = Buffer.concat(firstRun.map((piece) => piece.frames)).subarray(0, tenSeconds * 4);
    check(firstFrames.length === tenSeconds * 4 &&
          support.sameFrames(firstFrames, reference(0xFFFF).subarray(0, tenSeconds * 4), label + ', first 10 s'),
          label + ': the first 10 s after Play are the export\'s frames');

    // Seeks while playing: a table of frames around the loop's first wraps,
    // then the keys and a click in the view.
    const wrap = (n) => support.nativeExport(renderBin, sourceDir, path.join('examples', song), n - 1, scratch).length / 4;
    const seeks = [wrap(1) - 1, wrap(1), wrap(1) + 1, 54321, wrap(2) + 4410];
    for (const frame of seeks) {
        const count = await playedFrames(page);
        await page.evaluate((frame) => zembrolTest.seekTo(frame), frame);
        await waitForPiece(page, count, frame, 'a piece from frame ' + frame);
    }
    let count = await playedFrames(page);
    await page.keyboard.press('Home');
    await waitForPiece(page, count, 0, 'a piece from frame 0 after Home');
    await sleep(300);
    count = await playedFrames(page);
    const before = await page.evaluate(() => zembrolTest.playback.frame);
    await page.keyboard.press('ArrowRight');
    const forward = await until(page, (count) => zembrolTest.playback.captured.slice(count + 1)
        .find((piece) => piece.position >= 5 * 44100), count, 10000, 'a piece 5 s on after the right arrow');
    check(forward.position >= before + 5 * 44100 && forward.position < before + 5 * 44100 + 44100,
          label + ': the right arrow moves 5 s on (from about ' + before + ' to ' + forward.position + ')');
    // A click in the view, paused, so that the view holds still meanwhile.
    await page.keyboard.press('Space');
    await page.waitForSelector('body[data-playing="false"]');
    await sleep(200);
    const view = await page.evaluate(() => {
        const canvas = document.getElementById('roll-view');
        const box = canvas.getBoundingClientRect();
        return { left: box.left, top: box.top, viewStart: Number(canvas.dataset.viewStart) };
    });
    const clickedStep = view.viewStart + 17;  // the middle of the step's 6 pixels
    const clickedFrame = await page.evaluate((step) => zembrolTest.stepFrame(step), clickedStep);
    await page.mouse.click(view.left + 17 * 6 + 3, view.top + 50);
    count = await playedFrames(page);
    await page.keyboard.press('Space');
    await waitForPiece(page, count, clickedFrame, 'a piece from the clicked step');

    // Tracks by their names: Drums 1 muted, Melody 1 alone by Alt-click,
    // then all but Drums 1 again, then all.
    const nameOf = (t) => '#track-list .track[data-track="' + t + '"] .name';
    const clicks = [
        { what: 'Drums 1 muted', click: () => page.click(nameOf(8)), mask: 0xFFFF & ~(1 << 8) },
        { what: 'Melody 1 alone', click: async () => {
            await page.keyboard.down('Alt');
            await page.click(nameOf(0));
            await page.keyboard.up('Alt');
        }, mask: 1 },
        { what: 'Melody 2 alone by its S', click: async () => {
            await page.keyboard.down('Alt');
            await page.click(nameOf(0));
            await page.keyboard.up('Alt');
            await page.click('#track-list .track[data-track="1"] .solo');
        }, mask: 2 & ~(1 << 8) },
        { what: 'all again', click: async () => {
            await page.click('#track-list .track[data-track="1"] .solo');
            await page.click(nameOf(8));
        }, mask: 0xFFFF },
    ];
    for (const step of clicks) {
        count = await playedFrames(page);
        await step.click();
        const heard = await until(page, ([count, mask]) => zembrolTest.playback.captured.slice(count)
            .find((piece) => piece.mask === mask), [count, step.mask], 10000, step.what);
        check(heard.mask === step.mask, label + ': ' + step.what + ' (mask ' + step.mask.toString(16) + ')');
        await sleep(300);
    }
    await page.keyboard.press('Space');
    await page.waitForSelector('body[data-playing="false"]');
    await sleep(300);
    const pieces = await playedPieces(page);
    const played = pieces.reduce((sum, piece) => sum + piece.frames.length / 4, 0);
    check(support.samePlayedFrames(pieces, reference, label),
          label + ': all ' + played + ' frames played in ' + pieces.length + ' pieces are the export\'s through their tracks');

    await checkPlayhead(page, label, check);
    await checkPhoneWidth(page, label, check);
    await checkFocus(page, label, check);
    check(pageErrors.length === 0, label + ': no script error in the page (' + pageErrors.join('; ') + ')');
    await page.close();
}

// Paused at a known step with two tracks muted, the screenshot has the
// playhead's colour exactly in the columns the layout gives for the step
// the worklet reports, and the muted lanes, and only they, dark.
async function checkPlayhead(page, label, check) {
    const step = 300;
    const muted = [1, 9];
    for (const t of muted)
        await page.click('#track-list .track[data-track="' + t + '"] .name');
    await page.evaluate((step) => zembrolTest.seekTo(zembrolTest.stepFrame(step) + 10), step);
    await page.waitForSelector('#roll-view[data-step="' + step + '"]', { timeout: 5000 });
    await sleep(200);
    const box = await page.evaluate(() => {
        const canvas = document.getElementById('roll-view');
        const rect = canvas.getBoundingClientRect();
        return { x: rect.left, y: rect.top, width: rect.width, height: rect.height,
                 viewStart: Number(canvas.dataset.viewStart), step: zembrolTest.playback.step };
    });
    const file = path.join(artifactsDir, 'player-playhead.png');
    await page.screenshot({ path: file, clip: { x: box.x, y: box.y, width: box.width, height: box.height } });
    const png = support.readPng(fs.readFileSync(file));
    const expected = (box.step - box.viewStart) * 6;
    const columns = [];
    for (let x = 0; x < png.width; ++x)
        if (JSON.stringify(png.rgb(x, 5)) === JSON.stringify([255, 63, 164]))
            columns.push(x);
    check(box.step === step && JSON.stringify(columns) === JSON.stringify([expected, expected + 1]),
          label + ': the playhead is drawn at x ' + columns.join(',') + ', where step ' + box.step +
          ' the worklet reports lies in the view from step ' + box.viewStart);
    const dark = [];
    for (let t = 0; t < 16; ++t) {
        const row = [];
        for (let x = 0; x < png.width; ++x)
            row.push(png.rgb(x, t * 30 + 15).join(','));
        row.sort();
        if (row[row.length >> 1] === '21,19,31')
            dark.push(t);
    }
    const pressed = await page.evaluate(() => Array.from(document.querySelectorAll('#track-list .name'),
        (name, t) => name.getAttribute('aria-pressed') === 'true' ? t : -1).filter((t) => t >= 0));
    check(JSON.stringify(dark) === JSON.stringify(muted) && JSON.stringify(pressed) === JSON.stringify(muted),
          label + ': the muted tracks ' + muted.join(', ') + ' show dark lanes (' + dark.join(', ') +
          ') and pressed names (' + pressed.join(', ') + ')');
    for (const t of muted)
        await page.click('#track-list .track[data-track="' + t + '"] .name');
}

// At a phone's width: no track's name or sound breaks or is cut, and the
// page needs no sideways scrolling.
async function checkPhoneWidth(page, label, check) {
    await page.setViewport({ width: 360, height: 800 });
    await sleep(300);
    const layout = await page.evaluate(() => ({
        pageWidth: document.documentElement.scrollWidth,
        rows: Array.from(document.querySelectorAll('#track-list .track'), (row) => {
            const name = row.querySelector('.name');
            return { height: row.getBoundingClientRect().height, fits: name.scrollWidth <= name.clientWidth,
                     text: name.textContent };
        }),
        view: document.getElementById('roll-view').getBoundingClientRect().width,
    }));
    const bad = layout.rows.filter((row) => row.height !== 30 || !row.fits).map((row) => row.text);
    check(layout.pageWidth <= 360 && bad.length === 0 && layout.view >= 120,
          label + ': at 360 pixels wide the page is ' + layout.pageWidth + ' wide, the view ' + layout.view +
          ', and no track row breaks or is cut (' + bad.join('; ') + ')');
    await screenshot(page, 'player-phone');
    await page.setViewport({ width: 900, height: 1000 });
}

// Tab through the controls from the top: each one takes the focus in
// turn and shows it with an outline.
async function checkFocus(page, label, check) {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const unseen = [];
    const reached = new Set();
    for (let i = 0; i < 45; ++i) {
        await page.keyboard.press('Tab');
        const focus = await page.evaluate(() => {
            const element = document.activeElement;
            if (element === null || element === document.body)
                return null;
            const style = getComputedStyle(element);
            const within = element.closest('.button');
            const outline = within !== null ? getComputedStyle(within) : style;
            return { id: element.id || element.className || element.tagName,
                     shown: outline.outlineStyle !== 'none' && parseFloat(outline.outlineWidth) >= 2 };
        });
        if (focus === null)
            continue;
        reached.add(focus.id);
        if (!focus.shown)
            unseen.push(focus.id);
    }
    const wanted = ['play', 'name', 'solo', 'roll-view', 'fade'];
    check(wanted.every((id) => reached.has(id)) && unseen.length === 0,
          label + ': Tab reaches ' + Array.from(reached).join(', ') + ' with a visible outline on each' +
          (unseen.length > 0 ? ' but ' + unseen.join(', ') : ''));
}

async function main() {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zembrol-web-'));
    const checks = support.checker();
    let server = null;
    let browser = null;
    const cleanUp = () => {
        if (server !== null)
            server.kill();
        if (browser !== null && browser.process() !== null)
            browser.process().kill('SIGKILL');
        fs.rmSync(scratch, { recursive: true, force: true });
    };
    // The whole test is bounded: whatever hangs, or whoever stops the test,
    // everything it started ends with it.
    const stop = (why) => {
        console.error('browser test: ' + why);
        cleanUp();
        process.exit(1);
    };
    const deadline = setTimeout(() => stop('out of time'), WHOLE_TEST_MS);
    process.on('SIGTERM', () => stop('stopped'));
    process.on('SIGINT', () => stop('interrupted'));
    try {
        const started = await startServer();
        server = started.server;
        browser = await puppeteer.launch({
            executablePath: '/usr/bin/chromium',
            headless: true,
            userDataDir: path.join(scratch, 'profile'),
            args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                   '--disable-background-networking', '--disable-component-update', '--disable-sync'],
        });
        for (const pass of passes) {
            const origin = pass.origin === 'http' ? started.url
                                                  : 'file://' + path.join(distDir, 'index.html');
            await runPass(browser, pass, origin, scratch, checks.check);
        }
        await runPlayer(browser, 'file://' + path.join(distDir, 'index.html'), scratch, checks.check);
        await browser.close();
        browser = null;
    } catch (error) {
        checks.check(false, 'browser test: ' + (error.stack || error));
    } finally {
        clearTimeout(deadline);
        cleanUp();
    }
    process.exit(checks.summary());
}

main();

// The web page in a real browser (the system's Chromium, headless), used as
// a person would: a song dropped on the page, a digit key pressed, the
// render awaited, the WAV downloaded. It must hold the frames zembrol-render
// writes for the same song, loop count and fade. A broken song must show
// the system's message. Once from a local static server
// (scripts/serve-web) and once from file://. A screenshot of each screen is
// kept in the artifacts folder.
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
const WHOLE_TEST_MS = 420000;

// Each pass loads the page from one origin, renders one song with one digit
// and a fade (in seconds) and downloads the WAV. Then a broken song comes
// through the file button or by a drop.
const passes = [
    { origin: 'http', song: 'dense.org', digit: 2, fade: 0, broken: 'picked' },
    { origin: 'file', song: 'demo.org', digit: 0, fade: 2, broken: 'dropped' },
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
    const label = pass.origin + ' ' + pass.song + ' ' + pass.digit + (pass.fade > 0 ? ' fade ' + pass.fade : '');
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
        tracks: Array.from(document.querySelectorAll('#tracks td'), (cell) => cell.textContent),
    }));
    check(shown.name === pass.song, label + ': the page names the song (' + shown.name + ')');
    check(/^Length: \d+:\d\d once through/.test(shown.length), label + ': the page shows the length (' + shown.length + ')');
    const notes = support.noteCounts(fs.readFileSync(path.join(sourceDir, 'examples', pass.song)));
    const listed = {};
    for (let i = 0; i + 2 < shown.tracks.length; i += 3)
        listed[shown.tracks[i]] = shown.tracks[i + 2];
    const fromFile = {};
    notes.forEach((count, t) => {
        fromFile[t < 8 ? 'Melody ' + (t + 1) : 'Drums ' + (t - 7)] =
            count === 0 ? 'no notes' : count + (count === 1 ? ' note' : ' notes');
    });
    check(JSON.stringify(listed, Object.keys(fromFile).sort()) === JSON.stringify(fromFile, Object.keys(fromFile).sort()),
          label + ': the page lists the notes of each track as the song file has them');
    await screenshot(page, pass.origin + '-2-choosing');

    await page.select('#fade', String(pass.fade));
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
        duration: document.getElementById('player').duration,
    }));
    const seconds = result.frames / 44100;
    console.log(label + ': ' + result.frames + ' frames rendered in ' + (result.renderMs / 1000).toFixed(2) +
                ' s in the browser, ' + (seconds / (result.renderMs / 1000)).toFixed(0) + ' times real time');
    check(result.frames === native.length / 4, label + ': the page reports the native frame count');
    check(Math.abs(result.duration - seconds) < 0.01,
          label + ': the player holds the whole export (' + result.duration + ' s)');

    await page.click('#download-wav');
    const base = pass.song.replace(/\.org$/, '');
    const wav = await waitForDownload(downloads, base + '.wav', 30000);
    check(support.sameFrames(support.wavFrames(wav), native, label + ': WAV'), label + ': the WAV holds the native frames');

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

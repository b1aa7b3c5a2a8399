// The web page's press-to-sound latency: from a press of Space (the key
// event's own time) to the moment the first frame that isn't silence
// reaches the output, as the AudioContext's output timestamp places it. The
// page runs in its test mode (?test=capture), where the worklet says at
// which context time its first sound after a Play went out. Each round
// pauses, goes back to the start (the example songs sound from frame 0) and
// plays again; the first round also wakes the suspended AudioContext.
//
// Runs the system's Chromium headless through the web tests' pinned
// puppeteer-core: run scripts/build-web and the web tests (or npm ci in
// tests/web) first.
// Usage: node bench/bench_web_latency.js [SONG.org] [ROUNDS]   (from the project folder)
'use strict';
const path = require('path');

const root = path.join(__dirname, '..');
const puppeteer = require(path.join(root, 'tests', 'web', 'node_modules', 'puppeteer-core'));
const song = path.resolve(process.argv[2] || path.join(root, 'examples', 'demo.org'));
const rounds = Number(process.argv[3] || 15);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
    const browser = await puppeteer.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
    try {
        const page = await browser.newPage();
        await page.goto('file://' + path.join(root, 'web', 'dist', 'index.html') + '?test=capture');
        await page.waitForSelector('#picker', { timeout: 10000 });
        await (await page.$('#picker')).uploadFile(song);
        await page.waitForSelector('body[data-player="loaded"]', { timeout: 20000 });
        const figures = [];
        for (let round = 0; round < rounds; ++round) {
            await page.evaluate(() => { delete document.body.dataset.soundLatencyMs; });
            await page.keyboard.press('Space');
            const latency = await page.waitForFunction(() => document.body.dataset.soundLatencyMs, { timeout: 5000 });
            figures.push(Number(await latency.jsonValue()));
            await sleep(300);
            await page.keyboard.press('Space');
            await page.keyboard.press('Home');
            await sleep(300);
        }
        const context = await page.evaluate(() => ({
            base: zembrolTest.playback.context.baseLatency, output: zembrolTest.playback.context.outputLatency,
        }));
        const sorted = figures.slice(1).sort((a, b) => a - b);
        console.log(path.basename(song) + ', ' + rounds + ' presses of Space');
        console.log('first press (the context wakes): ' + figures[0].toFixed(1) + ' ms');
        console.log('later presses: median ' + sorted[sorted.length >> 1].toFixed(1) + ' ms, best ' +
                    sorted[0].toFixed(1) + ' ms, worst ' + sorted[sorted.length - 1].toFixed(1) + ' ms');
        console.log('the context\'s own latencies: base ' + (context.base * 1000).toFixed(1) + ' ms, output ' +
                    (context.output * 1000).toFixed(1) + ' ms');
    } finally {
        await browser.close();
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});

// The page: takes a song, plays it (web/src/playback.js), asks for the loop
// count of the export as the window does, hands the export to the worker and
// offers what comes back. Screens, as the window has them: waiting (no song
// yet), choosing, exporting, finished; the player stays under all but the
// first.
//
// workerSource is the function whose text becomes the worker: a worker
// made from a Blob of it works where a worker from a file can't (file://).

const SAMPLE_RATE = 44100;
const DRUM_SOUNDS = ['bass drum', 'snare drum', 'closed hi-hat', 'open hi-hat',
                     'tom', 'hand clap', 'bass drum', 'bass drum'];
const FRAME_MS = 17;  // the window's frame, for the finished screen's jump

const $ = (id) => document.getElementById(id);

const page = {
    screen: 'waiting',
    song: null,         // { name, bytes, info }
    worker: null,
    busy: false,        // the worker has a job that hasn't answered in full
    job: 0,             // id of the job whose answers count; older ones are dropped
    urls: [],           // object URLs of the shown export, released with it
    loops: 0,
    screenSince: 0,     // performance.now() when the screen was entered
    jumpOffset: 0,
    jumpVelocity: -7,
    jumpFrames: 0,      // window frames of the jump already drawn
};

function formatTime(frames) {
    const seconds = Math.round(frames / SAMPLE_RATE);
    const minutes = Math.floor(seconds / 60);
    return minutes + ':' + String(seconds % 60).padStart(2, '0');
}

function formatSize(bytes) {
    return (bytes / (1024 * 1024)).toFixed(1) + ' MB';
}

function baseName(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
}

function startWorker() {
    const text = '(' + workerSource.toString() + ')();';
    const url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
    const worker = new Worker(url);
    URL.revokeObjectURL(url);
    worker.onmessage = (event) => receive(event.data);
    worker.onerror = (event) => {
        event.preventDefault();
        showError(event.message || 'The engine could not be started');
    };
    return worker;
}

// Sends a job, dropping whatever the worker is doing: a worker busy with a
// render can't be interrupted, so it is replaced.
function send(message) {
    if (page.worker !== null && page.busy) {
        page.worker.terminate();
        page.worker = null;
    }
    if (page.worker === null)
        page.worker = startWorker();
    page.job += 1;
    page.busy = true;
    page.worker.postMessage({ ...message, id: page.job });
}

function releaseUrls() {
    for (const url of page.urls)
        URL.revokeObjectURL(url);
    page.urls = [];
}

function show(screen) {
    page.screen = screen;
    page.screenSince = performance.now();
    document.body.dataset.screen = screen;
    $('stage').dataset.screen = screen;
    // The question stays open under a finished export: another digit
    // renders again.
    $('choose').hidden = screen !== 'choosing' && screen !== 'finished';
    $('exporting').hidden = screen !== 'exporting';
    $('finished').hidden = screen !== 'finished';
    $('song').hidden = page.song === null || page.song.info === null;
    if (screen !== 'waiting')
        $('error').hidden = true;
    if (screen === 'finished') {
        page.jumpOffset = 0;
        page.jumpVelocity = -7;
        page.jumpFrames = 0;
    }
    drawStage();
}

function showError(message) {
    releaseUrls();
    if (playback.playing)
        togglePlay();
    page.song = null;
    page.busy = false;
    $('error-text').textContent = message;
    $('error').hidden = false;
    show('waiting');
}

async function takeFile(file) {
    if (!file)
        return;
    let bytes;
    try {
        bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
        showError(file.name + " couldn't be accessed");
        return;
    }
    releaseUrls();
    page.song = { name: file.name, bytes, info: null };
    $('error').hidden = true;
    send({ type: 'inspect', bytes });
}

function describeSong(song) {
    const info = song.info;
    $('song-name').textContent = song.name;
    $('song-length').textContent =
        'Length: ' + formatTime(info.framesOnce) + ' once through, and ' +
        formatTime(info.framesPerLoop) + ' more for each loop. ' +
        info.stepMs + ' ms per step; the loop runs from step ' + info.loopStart +
        ' to step ' + info.loopEnd + '.';
    buildTrackList(info);
}

function startRender(loops) {
    if (page.song === null || page.song.info === null)
        return;
    releaseUrls();
    page.loops = loops;
    const fadeSeconds = Number($('fade').value);
    const info = page.song.info;
    $('exporting-text').textContent = 'Rendering ' + page.song.name + ' with ' + loops +
        (loops === 1 ? ' loop' : ' loops') + (fadeSeconds > 0 ? ' and a ' + fadeSeconds + '-second fade' : '') +
        ' (about ' + formatTime(info.framesOnce + loops * info.framesPerLoop) + ')...';
    setProgress(0);
    send({ type: 'render', bytes: page.song.bytes, name: page.song.name, loops, fadeSeconds,
           markLoop: $('loop-points').checked });
    show('exporting');
}

function setProgress(fraction) {
    const fill = Math.min(256, Math.floor(fraction * 256));
    $('bar-fill').style.width = fill + 'px';
    $('percent').textContent = Math.floor(fraction * 100) + ' %';
}

function offerFile(link, blob, name, label) {
    const url = URL.createObjectURL(blob);
    page.urls.push(url);
    link.href = url;
    link.download = name;
    link.textContent = label + ' (' + formatSize(blob.size) + ')';
    return url;
}

function receive(message) {
    if (message.id !== page.job)
        return;  // an answer to a job that was dropped
    switch (message.type) {
    case 'info':
        page.busy = false;
        page.song.info = message.info;
        page.song.info.steps = rollSteps(message.info);
        describeSong(page.song);
        show('choosing');
        loadIntoPlayer(page.song, message.id);
        break;
    case 'progress':
        if (page.screen === 'exporting')
            setProgress(message.fraction);
        break;
    case 'rendered': {
        page.busy = false;
        offerFile($('download-wav'), message.wav, baseName(page.song.name) + '.wav', 'Download WAV');
        const seconds = message.frames / SAMPLE_RATE;
        let marks = '';
        if (message.loop !== null)
            marks = ' The WAV marks its loop for samplers: ' + message.loop.length + ' frames from frame ' +
                message.loop.start + (message.loop.passes > 1 ? ', ' + message.loop.passes + ' passes' : '') +
                (message.loop.exact ? '.' : ' (not exact).');
        else if ($('loop-points').checked)
            marks = ' With 0 loops there is no loop to mark.';
        $('finished-text').textContent = page.song.name + ', ' + page.loops +
            (page.loops === 1 ? ' loop: ' : ' loops: ') + formatTime(message.frames) +
            ' (' + message.frames + ' frames).' + marks;
        $('speed').textContent = 'Rendered in ' + (message.renderMs / 1000).toFixed(2) + ' s, ' +
            Math.round(seconds / (message.renderMs / 1000)) + ' times faster than real time.';
        document.body.dataset.renderMs = String(message.renderMs);
        document.body.dataset.frames = String(message.frames);
        setProgress(1);
        show('finished');
        break;
    }
    case 'error':
        showError(message.message);
        break;
    }
}

// The window's pictures, placed as the window places them (274 by 144).
function drawStage() {
    const screen = page.screen;
    const ticks = performance.now() - page.screenSince;
    const figure = $('figure');
    const caption = $('caption');
    const text = $('stage-text');
    const exporting = screen === 'exporting';
    $('bar-empty').hidden = !exporting;
    $('bar-fill').hidden = !exporting;
    caption.hidden = screen === 'waiting';
    text.hidden = screen !== 'waiting';
    caption.classList.toggle('title-only', screen !== 'choosing');
    const column = Math.trunc(274 / 1.5);
    if (screen === 'waiting') {
        if ($('error').hidden) {
            write(text, 'Drop a song', 'on this page');
            place(figure, 'data/FenduBy.png', column - 64, 144 - 86);
        } else {
            write(text, 'Critical error', 'see below');
            place(figure, 'data/FenduLoops.png', column - 38, 144 - 56);
        }
    } else if (screen === 'choosing') {
        caption.style.backgroundPosition = '0 0';
        const bob = Math.trunc(10 * Math.sin(ticks / 100));
        place(figure, 'data/FenduLoops.png', column - 38, 144 - 56 + bob);
    } else if (exporting) {
        caption.style.backgroundPosition = '0 -16px';
        const w = 76 + Math.trunc(10 * Math.cos(ticks / 100));
        const h = 66 - Math.trunc(10 * Math.cos(ticks / 100));
        const sway = Math.trunc(5 * Math.cos(ticks / 200));
        place(figure, 'data/FenduExport.png', sway + column - Math.trunc(w / 2), 144 - h, w, h);
    } else {
        caption.style.backgroundPosition = '0 -32px';
        // The jump advances once per window frame, then the figure rests.
        const due = Math.floor(ticks / FRAME_MS);
        let resting = false;
        while (page.jumpFrames < due && !resting) {
            resting = page.jumpVelocity > 0 && page.jumpOffset >= 0;
            if (!resting) {
                page.jumpOffset += page.jumpVelocity;
                page.jumpVelocity += 0.2;
                page.jumpFrames += 1;
            }
        }
        if (page.jumpVelocity > 0 && page.jumpOffset >= 0)
            place(figure, 'data/FenduBy.png', column - 64, 144 - 86);
        else
            place(figure, 'data/FenduDone.png', column - 48, 144 - 35 + Math.trunc(page.jumpOffset));
    }
}

// A title line and a detail line, as the captions have them.
function write(element, title, detail) {
    if (element.dataset.title === title)
        return;
    element.dataset.title = title;
    const line = document.createElement('span');
    line.className = 'detail';
    line.textContent = detail;
    element.replaceChildren(title, document.createElement('br'), line);
}

function place(image, source, x, y, w, h) {
    if (image.getAttribute('src') !== source)
        image.setAttribute('src', source);
    image.style.left = x + 'px';
    image.style.top = y + 'px';
    image.style.width = w === undefined ? '' : w + 'px';
    image.style.height = h === undefined ? '' : h + 'px';
}

function animate() {
    drawStage();
    requestAnimationFrame(animate);
}

function setUp() {
    const digits = $('digits');
    for (let n = 0; n <= 9; ++n) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = String(n);
        button.title = n + (n === 1 ? ' loop' : ' loops');
        button.addEventListener('click', () => startRender(n));
        digits.append(button);
    }
    $('picker').addEventListener('change', (event) => {
        takeFile(event.target.files[0]);
        event.target.value = '';
    });
    // The whole page takes a dropped file.
    let depth = 0;
    document.addEventListener('dragenter', (event) => {
        event.preventDefault();
        depth += 1;
        document.body.classList.add('dragging');
    });
    document.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (depth === 0)
            document.body.classList.remove('dragging');
    });
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        event.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        depth = 0;
        document.body.classList.remove('dragging');
        takeFile(event.dataTransfer.files[0]);
    });
    // The digit keys of the main row, as the window reads them; the keypad
    // is not read there either.
    document.addEventListener('keydown', (event) => {
        if (playerKey(event)) {
            event.preventDefault();
            return;
        }
        const match = /^Digit([0-9])$/.exec(event.code);
        if (match === null || event.ctrlKey || event.altKey || event.metaKey)
            return;
        if (page.screen !== 'choosing' && page.screen !== 'finished')
            return;
        event.preventDefault();
        startRender(Number(match[1]));
    });
    setUpPlayer();
    show('waiting');
    animate();
}


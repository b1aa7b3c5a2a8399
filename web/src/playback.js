// The page's side of the player: the AudioContext at the engine's own rate
// (so nothing is resampled), the worklet that renders the song in it, the
// track list with its mute and solo buttons and meters, the step view, and
// the keys that play, pause and seek.
//
// workletSource is the function whose text becomes the worklet's module:
// the engine and web/src/player.js. It is handed over as a data: URL, the
// one kind of address a worklet loads from a page opened from file:// (a
// blob: URL there has an opaque origin the worklet refuses).
//
// The test mode (?test=capture) has the worklet send back every frame it
// plays, with the song position and track mask it played them at.

const TEST_CAPTURE = new URLSearchParams(location.search).get('test') === 'capture';
const SEEK_STEP_FRAMES = 5 * SAMPLE_RATE;

const playback = {
    context: null,
    node: null,
    ready: null,        // promise of the worklet's engine being up
    loadedId: 0,        // the song the worklet holds, by the page's job id
    playing: false,
    frame: 0,           // song frame, as the worklet last reported it
    step: 0,            // song step at that frame
    muted: 0,           // bit per track
    solo: 0,            // bit per track; none: every track not muted is heard
    levels: new Array(16).fill(0),
    viewStart: 0,
    dragging: false,
    captured: [],       // test mode: { position, mask, frames } as played
    pressedAt: null,    // test mode: performance.now() of the last Play press
};

function heardMask() {
    const chosen = playback.solo !== 0 ? playback.solo : 0xFFFF;
    return chosen & ~playback.muted & 0xFFFF;
}

function openPlayer() {
    if (playback.ready !== null)
        return playback.ready;
    playback.ready = (async () => {
        const context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'interactive' });
        const text = '(' + workletSource.toString() + ')();';
        await context.audioWorklet.addModule('data:text/javascript;charset=utf-8,' + encodeURIComponent(text));
        const node = new AudioWorkletNode(context, 'zembrol-player', {
            numberOfInputs: 0, outputChannelCount: [2], processorOptions: { capture: TEST_CAPTURE },
        });
        node.connect(context.destination);
        playback.context = context;
        playback.node = node;
        await new Promise((resolve, reject) => {
            node.port.onmessage = (event) => {
                if (event.data.type === 'ready')
                    resolve();
                else if (event.data.type === 'error')
                    reject(new Error(event.data.message));
            };
        });
        node.port.onmessage = (event) => hearPlayer(event.data);
        node.port.postMessage({ type: 'mask', mask: heardMask() });
    })();
    return playback.ready;
}

// Hands the song to the worklet, paused at its start.
async function loadIntoPlayer(song, id) {
    setPlaying(false);
    playback.frame = 0;
    playback.step = 0;
    playback.levels.fill(0);
    playback.captured = [];
    document.body.dataset.player = 'loading';
    try {
        await openPlayer();
    } catch (error) {
        // The export still works without sound: say so where Play would be.
        $('play').disabled = true;
        $('pass').textContent = 'No sound here: ' + (error.message || error);
        document.body.dataset.player = 'failed';
        return;
    }
    if (page.song !== song)
        return;  // another song came meanwhile
    playback.node.port.postMessage({ type: 'song', id, bytes: song.bytes });
}

function hearPlayer(message) {
    switch (message.type) {
    case 'loaded':
        playback.loadedId = message.id;
        document.body.dataset.player = 'loaded';
        break;
    case 'position':
        playback.frame = message.frame;
        playback.step = message.step;
        // Peaks since the last report, falling back slowly; still when paused.
        message.levels.forEach((level, t) => {
            playback.levels[t] = message.playing ? Math.max(level, playback.levels[t] * 0.85) : 0;
        });
        drawPlayer();
        break;
    case 'captured':
        playback.captured.push({ position: message.position, mask: message.mask, frames: message.frames });
        break;
    case 'sounded': {
        // Test mode: when the first frame that isn't silence reaches the output.
        const stamp = playback.context.getOutputTimestamp();
        const heardAt = stamp.performanceTime + (message.contextTime - stamp.contextTime) * 1000;
        document.body.dataset.soundLatencyMs = String(heardAt - playback.pressedAt);
        break;
    }
    case 'error':
        showError(message.message);
        break;
    }
}

function setPlaying(playing) {
    playback.playing = playing;
    $('play').textContent = playing ? 'Pause' : 'Play';
    $('play').setAttribute('aria-pressed', String(playing));
    document.body.dataset.playing = String(playing);
}

// event: the press, whose time the test mode measures the sound from.
function togglePlay(event) {
    if (page.song === null || page.song.info === null || playback.node === null)
        return;
    if (playback.playing) {
        playback.node.port.postMessage({ type: 'pause' });
        setPlaying(false);
        return;
    }
    playback.pressedAt = event && event.timeStamp ? event.timeStamp : performance.now();
    // The context starts suspended until a press lets it sound.
    if (playback.context.state !== 'running')
        playback.context.resume();
    playback.node.port.postMessage({ type: 'play' });
    setPlaying(true);
}

function seekTo(frame) {
    if (playback.node === null || page.song === null || page.song.info === null)
        return;
    frame = Math.max(0, Math.floor(frame));
    playback.node.port.postMessage({ type: 'seek', frame });
}

// The frame at which a step first plays: each step lasts step_ms x 44100 /
// 1000 frames, truncated, plus one.
function stepFrame(info, step) {
    return step * (Math.floor(info.stepMs * SAMPLE_RATE / 1000) + 1);
}

function setMask() {
    if (playback.node !== null)
        playback.node.port.postMessage({ type: 'mask', mask: heardMask() });
    showMask();
}

function showMask() {
    const heard = heardMask();
    for (const row of document.querySelectorAll('#track-list .track')) {
        const t = Number(row.dataset.track);
        row.querySelector('.name').setAttribute('aria-pressed', String((playback.muted >> t & 1) !== 0));
        row.querySelector('.solo').setAttribute('aria-pressed', String((playback.solo >> t & 1) !== 0));
        row.dataset.heard = String((heard >> t & 1) !== 0);
    }
    document.body.dataset.mask = String(heard);
    drawPlayer();
}

function clickTrack(t, alone) {
    const bit = 1 << t;
    if (alone) {
        // Alt-click: this track alone, or everything again if it already was.
        playback.solo = playback.solo === bit ? 0 : bit;
        playback.muted &= ~bit;
    } else {
        playback.muted ^= bit;
    }
    setMask();
}

function trackName(track) {
    return track.drum ? 'Drums ' + (track.index - 7) : 'Melody ' + (track.index + 1);
}

function trackSound(track) {
    if (track.drum)
        return DRUM_SOUNDS[track.index - 8];
    if (track.wave >= 100)
        return 'silent';
    return 'wave ' + track.wave + (track.oneShot ? ', once' : '');
}

// The track list: one row per track, in the view's lane order.
function buildTrackList(info) {
    const list = $('track-list');
    list.replaceChildren();
    for (const track of info.tracks) {
        const t = track.index;
        const row = document.createElement('li');
        row.className = 'track';
        row.dataset.track = String(t);
        row.dataset.notes = String(track.notes);
        const name = document.createElement('button');
        name.type = 'button';
        name.className = 'name';
        const sound = document.createElement('span');
        sound.className = 'sound';
        const count = document.createElement('span');
        count.className = 'count';
        count.textContent = ', ' + track.notes + (track.notes === 1 ? ' note' : ' notes');
        sound.append(trackSound(track), count);
        name.append(trackName(track), sound);
        name.title = 'Mute ' + trackName(track) + ' (Alt-click: hear it alone)';
        name.addEventListener('click', (event) => clickTrack(t, event.altKey));
        const solo = document.createElement('button');
        solo.type = 'button';
        solo.className = 'solo';
        solo.textContent = 'S';
        solo.setAttribute('aria-label', 'Hear ' + trackName(track) + ' alone');
        solo.addEventListener('click', () => {
            playback.solo ^= 1 << t;
            setMask();
        });
        const meter = document.createElement('span');
        meter.className = 'meter';
        meter.append(document.createElement('span'));
        row.append(name, solo, meter);
        list.append(row);
    }
    playback.muted = 0;
    playback.solo = 0;
    setMask();
}

function formatClock(frames) {
    const tenths = Math.floor(frames / (SAMPLE_RATE / 10));
    const minutes = Math.floor(tenths / 600);
    return minutes + ':' + String(Math.floor(tenths / 10) % 60).padStart(2, '0') + '.' + tenths % 10;
}

function drawPlayer() {
    if (page.song === null || page.song.info === null)
        return;
    const info = page.song.info;
    const canvas = $('roll-view');
    playback.viewStart = rollViewStart(info.steps, canvas.clientWidth, playback.step);
    rollDraw(canvas, info, { step: playback.step, mask: heardMask(), viewStart: playback.viewStart });
    canvas.dataset.viewStart = String(playback.viewStart);
    canvas.dataset.step = String(playback.step);
    canvas.setAttribute('aria-valuenow', String(playback.step));
    canvas.setAttribute('aria-valuetext', formatClock(playback.frame) + ', step ' + playback.step);
    document.body.dataset.position = String(playback.frame);
    $('clock').textContent = formatClock(playback.frame);
    const pass = playback.frame < info.framesOnce || info.framesPerLoop === 0 ? 0
        : 1 + Math.floor((playback.frame - info.framesOnce) / info.framesPerLoop);
    $('pass').textContent = pass === 0 ? 'first pass' : 'loop ' + pass;
    // A track not heard shows no level, though the engine still plays it.
    const heard = heardMask();
    document.querySelectorAll('#track-list .meter span').forEach((bar, t) => {
        const level = (heard >> t & 1) !== 0 ? playback.levels[t] : 0;
        bar.style.height = Math.min(100, Math.round(level * 200)) + '%';
    });
}

function seekToPointer(event) {
    const box = $('roll-view').getBoundingClientRect();
    const step = rollStepAt(playback.viewStart, event.clientX - box.left);
    seekTo(stepFrame(page.song.info, step));
}

function setUpPlayer() {
    $('play').addEventListener('click', togglePlay);
    const canvas = $('roll-view');
    canvas.addEventListener('pointerdown', (event) => {
        playback.dragging = true;
        canvas.setPointerCapture(event.pointerId);
        seekToPointer(event);
    });
    canvas.addEventListener('pointermove', (event) => {
        if (playback.dragging)
            seekToPointer(event);
    });
    const release = () => { playback.dragging = false; };
    canvas.addEventListener('pointerup', release);
    canvas.addEventListener('pointercancel', release);
    window.addEventListener('resize', drawPlayer);
    if (TEST_CAPTURE)
        window.zembrolTest = { playback, seekTo, stepFrame: (step) => stepFrame(page.song.info, step) };
}

// Space, the arrows and Home, wherever the focus is but in the fade's list
// (where the arrows choose). Space plays and pauses even on a focused
// button, so that it never toggles a track's mute by surprise.
function playerKey(event) {
    if (page.song === null || page.song.info === null || event.ctrlKey || event.altKey || event.metaKey)
        return false;
    if (event.target instanceof HTMLSelectElement)
        return false;
    switch (event.code) {
    case 'Space':
        if (!event.repeat)
            togglePlay(event);
        return true;
    case 'ArrowLeft':
        seekTo(playback.frame - SEEK_STEP_FRAMES);
        return true;
    case 'ArrowRight':
        seekTo(playback.frame + SEEK_STEP_FRAMES);
        return true;
    case 'Home':
        seekTo(0);
        return true;
    }
    return false;
}

// The step view: the song's sixteen tracks side by side in time, melody
// notes by key within their track's lane, drum notes as hits, the loop
// section shaded and the playhead at the step the player reports. The view
// scrolls so that the playhead stays a quarter in from the left.
//
// Layout is plain arithmetic on the song and the canvas width, apart from
// the drawing, so that the tests can say where the playhead must be.

const ROLL_ROW_HEIGHT = 30;     // CSS pixels per track lane; the track list's rows match
const ROLL_STEP_WIDTH = 6;      // CSS pixels per step
const ROLL_PLAYHEAD = '#ff3fa4';
const ROLL_PLAYHEAD_WIDTH = 2;

// The steps the view spans: the whole song once through, and whatever notes
// ring past the loop's end.
function rollSteps(info) {
    let last = Math.max(info.loopEnd, 1);
    for (const track of info.tracks)
        for (const note of track.list)
            last = Math.max(last, note.position + (track.drum ? 1 : Math.max(note.length, 1)));
    return last;
}

// The first step shown, for a view `width` pixels wide with the playhead at
// `step`.
function rollViewStart(steps, width, step) {
    const visible = Math.floor(width / ROLL_STEP_WIDTH);
    if (steps <= visible)
        return 0;
    const start = step - Math.floor(visible / 4);
    return Math.max(0, Math.min(start, steps - visible));
}

// The playhead's left edge in CSS pixels from the view's left.
function rollPlayheadX(viewStart, step) {
    return (step - viewStart) * ROLL_STEP_WIDTH;
}

// The step under x pixels from the view's left.
function rollStepAt(viewStart, x) {
    return Math.max(0, viewStart + Math.floor(x / ROLL_STEP_WIDTH));
}

// The lowest and highest key of a melody track, for placing its notes.
function rollKeyRange(track) {
    let low = 95;
    let high = 0;
    for (const note of track.list)
        if (note.key !== null) {
            low = Math.min(low, note.key);
            high = Math.max(high, note.key);
        }
    return low > high ? [0, 95] : [low, high];
}

// Draws the view; view = { step, mask, viewStart }. The canvas is sized to
// its box times the device's pixel ratio.
function rollDraw(canvas, info, view) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = ROLL_ROW_HEIGHT * 16;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    const start = view.viewStart;
    const x = (step) => (step - start) * ROLL_STEP_WIDTH;
    for (let t = 0; t < 16; ++t) {
        const heard = (view.mask >> t & 1) !== 0;
        g.fillStyle = !heard ? '#15131f' : t % 2 === 0 ? '#2c2946' : '#27243e';
        g.fillRect(0, t * ROLL_ROW_HEIGHT, width, ROLL_ROW_HEIGHT);
    }
    // The loop section over the heard lanes (a muted lane stays plain dark),
    // and a line where each bar of sixteen steps begins.
    g.fillStyle = 'rgba(255, 195, 90, 0.13)';
    for (let t = 0; t < 16; ++t)
        if ((view.mask >> t & 1) !== 0)
            g.fillRect(x(info.loopStart), t * ROLL_ROW_HEIGHT, (info.loopEnd - info.loopStart) * ROLL_STEP_WIDTH, ROLL_ROW_HEIGHT);
    g.fillStyle = 'rgba(255, 195, 90, 0.55)';
    g.fillRect(x(info.loopStart), 0, 1, height);
    g.fillRect(x(info.loopEnd), 0, 1, height);
    const visible = Math.ceil(width / ROLL_STEP_WIDTH) + 1;
    g.fillStyle = 'rgba(0, 0, 0, 0.35)';
    for (let s = start - start % 16; s < start + visible; s += 16)
        g.fillRect(x(s), 0, 1, height);

    for (let t = 0; t < 16; ++t) {
        const track = info.tracks[t];
        const heard = (view.mask >> t & 1) !== 0;
        const top = t * ROLL_ROW_HEIGHT;
        g.fillStyle = !heard ? '#4a465e' : track.drum ? '#8fd3ff' : '#ffc35a';
        if (track.drum) {
            for (const note of track.list) {
                if (note.key === null || note.position + 1 < start || note.position > start + visible)
                    continue;
                const level = (note.volume === null ? 200 : note.volume) / 254;
                const h = Math.max(3, Math.round(level * (ROLL_ROW_HEIGHT - 6)));
                g.fillRect(x(note.position), top + ROLL_ROW_HEIGHT - 3 - h, Math.max(2, ROLL_STEP_WIDTH - 2), h);
            }
        } else {
            const [low, high] = rollKeyRange(track);
            const span = Math.max(high - low, 1);
            for (const note of track.list) {
                const length = Math.max(note.length, 1);
                if (note.key === null || note.position + length < start || note.position > start + visible)
                    continue;
                const y = top + 3 + Math.round((high - note.key) / span * (ROLL_ROW_HEIGHT - 9));
                g.fillRect(x(note.position), y, length * ROLL_STEP_WIDTH - 1, 3);
            }
        }
    }
    g.fillStyle = ROLL_PLAYHEAD;
    g.fillRect(rollPlayheadX(start, view.step), 0, ROLL_PLAYHEAD_WIDTH, height);
}

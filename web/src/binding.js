// The one binding of the engine's C interface (include/zembrol.h) over the
// module emscripten makes of it, for the page's worker and worklet, the npm
// package and the tests under node. Each function stands for the C
// function of the same name (zembrolSeek is zembrol_seek) and throws the
// engine's message where that one fails.
//
// The records (zembrol_song_info, zembrol_note, zembrol_loop,
// zembrol_event) are read and started at the offsets the module's own
// compiler gave them, which the module reports (zembrol_web_layout, from
// web/layout.c), into plain objects with the header's field names: nothing
// here knows a number of the header's. 64-bit arguments cross as BigInt
// (the module is built with WASM_BIGINT); 64-bit results come back as
// Numbers, exact for every frame count the engine allows (at most 2^40).
//
// A plain script: web/assemble.js puts its text into the worker's and the
// worklet's sources, web/assemble-package.js makes an ES module of it, and
// node requires it.
'use strict';

const ZEMBROL_BYTES = { u8: 1, i8: 1, u16: 2, i16: 2, u32: 4, i32: 4, u64: 8, i64: 8, f32: 4, f64: 8 };

// The module's memory as a DataView, made again when the memory has grown.
function zembrolView(lib) {
    const buffer = lib.module.HEAPU8.buffer;
    if (lib.view === null || lib.view.buffer !== buffer)
        lib.view = new DataView(buffer);
    return lib.view;
}

function zembrolRead(lib, at, type) {
    const view = zembrolView(lib);
    switch (type) {
    case 'u8': return view.getUint8(at);
    case 'i8': return view.getInt8(at);
    case 'u16': return view.getUint16(at, true);
    case 'i16': return view.getInt16(at, true);
    case 'u32': return view.getUint32(at, true);
    case 'i32': return view.getInt32(at, true);
    case 'u64': return Number(view.getBigUint64(at, true));
    case 'i64': return Number(view.getBigInt64(at, true));
    case 'f32': return view.getFloat32(at, true);
    case 'f64': return view.getFloat64(at, true);
    }
    throw new Error('The binding reads no ' + type);
}

function zembrolReadPointer(lib, at) {
    return zembrolRead(lib, at, 'u' + 8 * lib.layout.pointer);
}

// A record at `at`, every field but its size, as { name: value } (an array
// for the header's arrays).
function zembrolReadRecord(lib, name, at) {
    const record = {};
    for (const [field, { at: offset, type, count }] of lib.fields[name]) {
        if (count === undefined) {
            record[field] = zembrolRead(lib, at + offset, type);
            continue;
        }
        const values = [];
        for (let i = 0; i < count; ++i)
            values.push(zembrolRead(lib, at + offset + i * ZEMBROL_BYTES[type], type));
        record[field] = values;
    }
    return record;
}

// Zeroes a record and sets its size field, as the header asks of a caller.
function zembrolStartRecord(lib, name, at) {
    const size = lib.layout.records[name].size;
    lib.module.HEAPU8.fill(0, at, at + size);
    zembrolView(lib).setUint32(at + lib.layout.records[name].fields.size.at, size, true);
}

// A frame count as a uint64_t argument.
function zembrolFrames(value) {
    if (!Number.isSafeInteger(value) || value < 0)
        throw new RangeError('A frame count is a whole number from 0, not ' + value);
    return BigInt(value);
}

// The module with its instrument data (the files embedded in it, found as
// the programs find data/), and scratch memory for the engine's results:
// { module, layout, constants, data, ... }, constants being the header's
// (OK, TRACKS, LOOP_FOREVER, MAX_CHUNK_FRAMES, ...) by name.
function zembrolOpen(module) {
    const layout = JSON.parse(module.UTF8ToString(module._zembrol_web_layout()));
    const records = Object.values(layout.records);
    const lib = {
        module, layout, constants: layout.constants, view: null, data: 0,
        fields: Object.fromEntries(Object.entries(layout.records).map(
            ([name, record]) => [name, Object.entries(record.fields).filter(([field]) => field !== 'size')])),
        scratch: module._malloc(16),                                           // the results of one call
        record: module._malloc(Math.max(...records.map((record) => record.size))),  // one record's room
    };
    const status = module.ccall('zembrol_data_load', 'number', ['string', 'number'], ['data', lib.scratch]);
    lib.data = zembrolReadPointer(lib, lib.scratch);
    if (status !== lib.constants.OK) {
        const message = lib.data === 0 ? "Couldn't allocate memory for the instrument data"
            : module.UTF8ToString(module._zembrol_data_error(lib.data));
        module._zembrol_data_free(lib.data);
        module._free(lib.scratch);
        module._free(lib.record);
        throw new Error(message);
    }
    return lib;
}

function zembrolMessage(engine) {
    const m = engine.lib.module;
    return m.UTF8ToString(m._zembrol_engine_error(engine.pointer));
}

function zembrolCheck(engine, status) {
    if (status !== engine.lib.constants.OK)
        throw new Error(zembrolMessage(engine));
}

// A new engine over the instrument data: { lib, pointer }. Free it with
// zembrolEngineFree.
function zembrolEngineNew(lib) {
    const status = lib.module._zembrol_engine_new(lib.data, lib.scratch);
    const engine = { lib, pointer: zembrolReadPointer(lib, lib.scratch) };
    if (engine.pointer === 0)
        throw new Error("Couldn't allocate memory for the engine");
    if (status !== lib.constants.OK) {
        const error = new Error(zembrolMessage(engine));
        zembrolEngineFree(engine);
        throw error;
    }
    return engine;
}

function zembrolEngineFree(engine) {
    engine.lib.module._zembrol_engine_free(engine.pointer);
    engine.pointer = 0;
}

function zembrolLoadSongMemory(engine, bytes) {
    const m = engine.lib.module;
    const copy = m._malloc(Math.max(bytes.length, 1));
    m.HEAPU8.set(bytes, copy);
    const status = m._zembrol_load_song_memory(engine.pointer, copy, bytes.length);
    m._free(copy);
    zembrolCheck(engine, status);
}

function zembrolSetLoopCount(engine, loops) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_loop_count(engine.pointer, loops));
}

function zembrolSetFade(engine, frames) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_fade(engine.pointer, zembrolFrames(frames)));
}

function zembrolSetTrackMask(engine, mask) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_track_mask(engine.pointer, mask));
}

function zembrolSetTrackGain(engine, track, gain) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_track_gain(engine.pointer, track, gain));
}

function zembrolSetMasterGain(engine, gain) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_master_gain(engine.pointer, gain));
}

function zembrolSetOutputRate(engine, rate) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_output_rate(engine.pointer, rate));
}

function zembrolSetTempo(engine, factor) {
    zembrolCheck(engine, engine.lib.module._zembrol_set_tempo(engine.pointer, factor));
}

function zembrolLength(engine) {
    const lib = engine.lib;
    zembrolCheck(engine, lib.module._zembrol_length(engine.pointer, lib.scratch));
    return zembrolRead(lib, lib.scratch, 'u64');
}

function zembrolWrapFrame(engine, wrap) {
    const lib = engine.lib;
    zembrolCheck(engine, lib.module._zembrol_wrap_frame(engine.pointer, wrap, lib.scratch));
    return zembrolRead(lib, lib.scratch, 'u64');
}

function zembrolPosition(engine) {
    const lib = engine.lib;
    zembrolCheck(engine, lib.module._zembrol_position(engine.pointer, lib.scratch));
    return zembrolRead(lib, lib.scratch, 'u64');
}

function zembrolStepAt(engine, frame) {
    const lib = engine.lib;
    zembrolCheck(engine, lib.module._zembrol_step_at(engine.pointer, zembrolFrames(frame), lib.scratch));
    return zembrolRead(lib, lib.scratch, 'i32');
}

function zembrolCurrentStep(engine) {
    const lib = engine.lib;
    zembrolCheck(engine, lib.module._zembrol_current_step(engine.pointer, lib.scratch));
    return zembrolRead(lib, lib.scratch, 'i32');
}

function zembrolSeek(engine, frame) {
    zembrolCheck(engine, engine.lib.module._zembrol_seek(engine.pointer, zembrolFrames(frame)));
}

function zembrolSeekStep(engine, step, pass) {
    zembrolCheck(engine, engine.lib.module._zembrol_seek_step(engine.pointer, step, pass));
}

// zembrol_song_info as { step_ms, loop_start, loop_end, note_count: [16], ... }.
function zembrolSongInfoGet(engine) {
    const lib = engine.lib;
    zembrolStartRecord(lib, 'song_info', lib.record);
    zembrolCheck(engine, lib.module._zembrol_song_info_get(engine.pointer, lib.record));
    return zembrolReadRecord(lib, 'song_info', lib.record);
}

// zembrol_note as { position, key, length, volume, pan }.
function zembrolNoteGet(engine, track, index) {
    const lib = engine.lib;
    zembrolStartRecord(lib, 'note', lib.record);
    zembrolCheck(engine, lib.module._zembrol_note_get(engine.pointer, track, index, lib.record));
    return zembrolReadRecord(lib, 'note', lib.record);
}

// zembrol_loop as { loop_start, loop_length, exact, passes, proven, ... },
// exact and proven as booleans.
function zembrolFindLoop(engine, mostFrames) {
    const lib = engine.lib;
    zembrolStartRecord(lib, 'loop', lib.record);
    zembrolCheck(engine, lib.module._zembrol_find_loop(engine.pointer, zembrolFrames(mostFrames), lib.record));
    const loop = zembrolReadRecord(lib, 'loop', lib.record);
    loop.exact = loop.exact !== 0;
    loop.proven = loop.proven !== 0;
    return loop;
}

// The render calls, into memory of the module's (frames: a pointer, or 0
// where the call takes none): { count, ended }.
function zembrolRendered(engine, status) {
    zembrolCheck(engine, status);
    const lib = engine.lib;
    return { count: zembrolRead(lib, lib.scratch, 'i32'), ended: zembrolRead(lib, lib.scratch + 4, 'i32') !== 0 };
}

function zembrolRender(engine, frames, maxFrames) {
    const lib = engine.lib;
    return zembrolRendered(engine, lib.module._zembrol_render(engine.pointer, frames, maxFrames, lib.scratch,
                                                              lib.scratch + 4));
}

function zembrolRenderFloat(engine, frames, maxFrames) {
    const lib = engine.lib;
    return zembrolRendered(engine, lib.module._zembrol_render_float(engine.pointer, frames, maxFrames, lib.scratch,
                                                                    lib.scratch + 4));
}

// Room for each track's own float frames, frames stereo frames a track, and
// the table of their pointers zembrol_render_tracks takes:
// { table, buffers, frames }, track t's floats at buffers + t * frames * 8.
function zembrolTrackBuffersNew(lib, frames) {
    const m = lib.module;
    const tracks = lib.constants.TRACKS;
    const buffers = m._malloc(tracks * frames * 2 * 4);
    const table = m._malloc(tracks * lib.layout.pointer);
    for (let t = 0; t < tracks; ++t) {
        const at = table + t * lib.layout.pointer;
        const pointer = buffers + t * frames * 2 * 4;
        if (lib.layout.pointer === 8)
            zembrolView(lib).setBigUint64(at, BigInt(pointer), true);
        else
            zembrolView(lib).setUint32(at, pointer, true);
    }
    return { table, buffers, frames };
}

function zembrolTrackBuffersFree(lib, tracks) {
    lib.module._free(tracks.buffers);
    lib.module._free(tracks.table);
}

// tracks: from zembrolTrackBuffersNew, of at least maxFrames frames.
function zembrolRenderTracks(engine, frames, tracks, maxFrames) {
    const lib = engine.lib;
    return zembrolRendered(engine, lib.module._zembrol_render_tracks(engine.pointer, frames, tracks.table, maxFrames,
                                                                     lib.scratch, lib.scratch + 4));
}

// Room for capacity zembrol_event records: { pointer, capacity }.
function zembrolEventsNew(lib, capacity) {
    return { pointer: lib.module._malloc(capacity * lib.layout.records.event.size), capacity };
}

function zembrolEventsFree(lib, events) {
    lib.module._free(events.pointer);
}

// { count, ended, events }, each event { type, offset, step, frame, wraps,
// track, key, volume, pan, gain } with type by name: 'step', 'wrap',
// 'note_on', 'note_off', 'note_change' or 'end'.
function zembrolRenderEvents(engine, frames, maxFrames, events) {
    const lib = engine.lib;
    const size = lib.layout.records.event.size;
    zembrolStartRecord(lib, 'event', events.pointer);
    const rendered = zembrolRendered(engine, lib.module._zembrol_render_events(
        engine.pointer, frames, maxFrames, lib.scratch, lib.scratch + 4, events.pointer, events.capacity,
        lib.scratch + 8));
    const count = zembrolRead(lib, lib.scratch + 8, 'i32');
    rendered.events = [];
    for (let i = 0; i < count; ++i) {
        const event = zembrolReadRecord(lib, 'event', events.pointer + i * size);
        event.type = lib.layout.event_types[event.type] || event.type;
        rendered.events.push(event);
    }
    return rendered;
}

// The mask of a track list as zembrol-render --mute takes it ("m1,d2-d4").
function zembrolTrackMaskParse(lib, text) {
    const m = lib.module;
    const room = text.length * 4 + 1;
    const copy = m._malloc(room);
    const message = m._malloc(256);
    try {
        m.stringToUTF8(text, copy, room);
        if (m._zembrol_track_mask_parse(copy, lib.scratch, message, 256) !== lib.constants.OK)
            throw new Error(m.UTF8ToString(message));
        return zembrolRead(lib, lib.scratch, 'u16');
    } finally {
        m._free(copy);
        m._free(message);
    }
}

// The binding's functions by name, for node's require and the package's
// ES module (web/assemble-package.js exports each of them).
const ZEMBROL_BINDING = {
    zembrolOpen, zembrolEngineNew, zembrolEngineFree, zembrolLoadSongMemory, zembrolSetLoopCount, zembrolSetFade,
    zembrolSetTrackMask, zembrolSetTrackGain, zembrolSetMasterGain, zembrolSetOutputRate, zembrolSetTempo,
    zembrolLength, zembrolWrapFrame, zembrolPosition, zembrolStepAt, zembrolCurrentStep, zembrolSeek,
    zembrolSeekStep, zembrolSongInfoGet, zembrolNoteGet, zembrolFindLoop, zembrolRender, zembrolRenderFloat,
    zembrolTrackBuffersNew, zembrolTrackBuffersFree, zembrolRenderTracks, zembrolEventsNew, zembrolEventsFree,
    zembrolRenderEvents, zembrolTrackMaskParse,
};

if (typeof module === 'object' && module.exports)
    module.exports = ZEMBROL_BINDING;

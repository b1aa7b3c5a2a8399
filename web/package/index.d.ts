// Zembrol for web games: the package's types.

/** A song: its file's bytes, or where to fetch them. */
export type ZembrolSong = ArrayBuffer | ArrayBufferView | Blob | string | URL;

/** Tracks 0-7 are the melody tracks m1-m8, 8-15 the drum tracks d1-d8.
 * A track list is one track's index, or names as zembrol-render --mute
 * takes them: "m1,d2-d4". */
export type ZembrolTracks = number | string;

export interface ZembrolNodeOptions {
    song: ZembrolSong;
    /** Passes of the loop section after the first: 0 plays the song once;
     * Infinity (or -1) for ever. Default 1. */
    loops?: number;
    /** Seconds of fade after the last loop. Default 0. */
    fade?: number;
    /** The tracks heard: a bit mask (bit t for track t) or a track list.
     * Default every track. */
    mask?: number | string;
    /** Each track's gain, 0 to 4, tracks 0 to 15 (default 1). */
    gains?: ArrayLike<number>;
    /** The whole mix's gain, 0 to 16. Default 1. */
    gain?: number;
    /** The tempo's factor, 0.25 to 4. Default 1. */
    tempo?: number;
    /** Starts playing as soon as the node is connected. Default true. */
    autoplay?: boolean;
}

/** Where the song stands: frame at the context's rate from the song's start. */
export interface ZembrolPosition {
    readonly frame: number;
    readonly seconds: number;
    readonly step: number;
    readonly playing: boolean;
}

/** A step starts ('step'), or the song goes back to its loop start
 * ('loop'; wraps counts this one), or the song ends ('end'): at frame of the
 * song (at the context's rate), heard at time of the context's clock. */
export interface ZembrolEventDetail {
    readonly type: 'step' | 'loop' | 'end';
    readonly frame: number;
    readonly time: number;
    readonly step?: number;
    readonly wraps?: number;
}

export interface ZembrolEventMap extends AudioWorkletNodeEventMap {
    position: CustomEvent<ZembrolPosition>;
    step: CustomEvent<ZembrolEventDetail>;
    loop: CustomEvent<ZembrolEventDetail>;
    end: CustomEvent<ZembrolEventDetail>;
}

/** The song's player: an AudioWorkletNode with one stereo output, to be
 * connected where the game wants it. Every method takes effect from the
 * next piece the audio thread renders and resolves with the position then;
 * it rejects with the engine's message on a value out of range. */
export interface ZembrolNode extends AudioWorkletNode {
    /** The last position the worklet reported. */
    readonly position: ZembrolPosition;
    play(): Promise<ZembrolPosition>;
    pause(): Promise<ZembrolPosition>;
    /** To the frame nearest seconds, exactly as a play from the start gives it. */
    seek(seconds: number): Promise<ZembrolPosition>;
    seekFrame(frame: number): Promise<ZembrolPosition>;
    /** To the start of step in pass (0: from the song's start to the first
     * loop; p: the p-th pass of the loop section). */
    seekStep(step: number, pass?: number): Promise<ZembrolPosition>;
    setLoops(loops: number): Promise<ZembrolPosition>;
    setFade(seconds: number): Promise<ZembrolPosition>;
    mute(tracks: ZembrolTracks, on?: boolean): Promise<ZembrolPosition>;
    solo(tracks: ZembrolTracks, on?: boolean): Promise<ZembrolPosition>;
    /** The tracks heard, as the mask option takes them; clears mutes and solos. */
    setHeard(mask: number | string): Promise<ZembrolPosition>;
    setGain(track: number, gain: number): Promise<ZembrolPosition>;
    setMasterGain(gain: number): Promise<ZembrolPosition>;
    setTempo(factor: number): Promise<ZembrolPosition>;
    /** Disconnects the node and frees its engines; the node plays no more. */
    dispose(): Promise<null>;
    addEventListener<K extends keyof ZembrolEventMap>(
        type: K, listener: (this: ZembrolNode, event: ZembrolEventMap[K]) => unknown,
        options?: boolean | AddEventListenerOptions): void;
    addEventListener(type: string, listener: EventListenerOrEventListenerObject,
                     options?: boolean | AddEventListenerOptions): void;
    removeEventListener<K extends keyof ZembrolEventMap>(
        type: K, listener: (this: ZembrolNode, event: ZembrolEventMap[K]) => unknown,
        options?: boolean | EventListenerOptions): void;
    removeEventListener(type: string, listener: EventListenerOrEventListenerObject,
                        options?: boolean | EventListenerOptions): void;
}

export function createZembrolNode(context: BaseAudioContext, options: ZembrolNodeOptions): Promise<ZembrolNode>;

export interface ZembrolBufferOptions {
    /** Passes of the loop section after the first (default 1): raised until
     * the buffer holds the whole exact loop. */
    loops?: number;
    mask?: number;
    gains?: ArrayLike<number>;
    gain?: number;
    tempo?: number;
}

export interface ZembrolRendered {
    /** Stereo, at the context's rate. */
    buffer: AudioBuffer;
    /** The loop count rendered. */
    loops: number;
    /** The song's exact loop in seconds, for AudioBufferSourceNode's
     * loopStart and loopEnd (both 0 when loops is 0). */
    loopStart: number;
    loopEnd: number;
    /** Whether the loop repeats sample for sample at 44100. */
    exact: boolean;
    /** Passes of the song's loop section the loop holds (a song whose
     * voices come back the same only every second pass needs two); 0 when
     * loops is 0. */
    passes: number;
}

export function renderToAudioBuffer(context: BaseAudioContext, song: ZembrolSong,
                                    options?: ZembrolBufferOptions): Promise<ZembrolRendered>;

/* A song as a game's music under SDL2_mixer: the engine renders straight
 * into the mixer's output through Mix_HookMusic, while the mixer's own
 * channels play the game's sound effects on top. The hook takes the place
 * of Mix_PlayMusic; the mixer neither changes the hook's bytes nor scales
 * them by the music volume.
 *
 * Build: cc play_song.c $(pkg-config --cflags --libs zembrol SDL2_mixer)
 * Run:   ./a.out /usr/share/zembrol/data song.org [LOOPS]
 * LOOPS is the loop count (-1: for ever, as a game wants); the program
 * ends when the song does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>
#include <SDL_mixer.h>
#include <zembrol.h>

/* What the hook shares with the main thread. SDL calls the hook on its audio
 * thread, and SDL_mixer gives no lock of its device to a game, so the engine
 * belongs to the hook alone while the music plays: what the game asks of it
 * (a seek, a mute, another loop count) goes over in atomics that the hook
 * reads before it renders, as `ended` comes back. */
typedef struct Music {
    zembrol_engine* engine;
    SDL_atomic_t ended;
} Music;

static void render_music(void* user_data, Uint8* stream, int bytes)
{
    Music* music = user_data;
    int frames = bytes / 4, done = 0, ended = SDL_AtomicGet(&music->ended);
    while (done < frames && !ended) {
        int wanted = frames - done, count = 0;
        if (wanted > ZEMBROL_MAX_CHUNK_FRAMES)
            wanted = ZEMBROL_MAX_CHUNK_FRAMES;
        if (zembrol_render(music->engine, stream + done * 4, wanted, &count, &ended) != ZEMBROL_OK)
            ended = 1;
        done += count;
    }
    SDL_AtomicSet(&music->ended, ended);
    /* Past the song's end the music is silence. */
    memset(stream + done * 4, 0, (size_t)(frames - done) * 4);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DATA_FOLDER SONG [LOOPS]\n", argv[0]);
        return 2;
    }
    zembrol_data* data = NULL;
    zembrol_engine* engine = NULL;
    if (zembrol_data_load(argv[1], &data) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", data != NULL ? zembrol_data_error(data) : "out of memory");
        zembrol_data_free(data);
        return 1;
    }
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK ||
        zembrol_load_song_file(engine, argv[2]) != ZEMBROL_OK ||
        zembrol_set_loop_count(engine, argc > 3 ? atoi(argv[3]) : ZEMBROL_LOOP_FOREVER) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", engine != NULL ? zembrol_engine_error(engine) : "out of memory");
        zembrol_engine_free(engine);
        zembrol_data_free(data);
        return 1;
    }
    /* The engine's own format: the mixer then passes the hook's bytes to
     * the device as they are, with no conversion. */
    if (SDL_Init(SDL_INIT_AUDIO) != 0 ||
        Mix_OpenAudio(ZEMBROL_SAMPLE_RATE, AUDIO_S16LSB, ZEMBROL_CHANNELS, 2048) != 0) {
        fprintf(stderr, "the audio device can't be opened: %s\n", Mix_GetError());
        zembrol_engine_free(engine);
        zembrol_data_free(data);
        return 1;
    }
    Music music = {engine, {0}};
    Mix_HookMusic(render_music, &music);
    while (!SDL_AtomicGet(&music.ended))
        SDL_Delay(10);
    /* The device plays what it holds before it closes. */
    SDL_Delay(100);
    Mix_HookMusic(NULL, NULL);
    Mix_CloseAudio();
    SDL_Quit();
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    return 0;
}

/* A program of another language's kind using the engine through its C
 * interface only: renders a song into a raw file, checking on the way that
 * failures come back as codes with the programs' messages.
 * Usage: render_song DATA_FOLDER SONG LOOPS OUTPUT [RATE] (DATA_FOLDER "-": the
 * library finds the installed data itself) */
#include <zembrol.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 for a mismatch instead of stopping, so main can add the result to its failures and
   still run the later checks. */
static int expect_message(const char* what, const char* got, const char* expected)
{
    if (strcmp(got, expected) == 0)
        return 0;
    fprintf(stderr, "%s: expected \"%s\", got \"%s\"\n", what, expected, got);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: render_song DATA_FOLDER SONG LOOPS OUTPUT [RATE]\n");
        return 2;
    }
    int failures = 0;

    zembrol_data* missing = NULL;
    if (zembrol_data_load("/nonexistent/", &missing) != ZEMBROL_ERROR_DATA)
        failures++;
    /* The message is read through the handle the failed load was given, so the free has to come
       after this check. */
    failures += expect_message("a missing data folder", zembrol_data_error(missing),
                               "Couldn't open /nonexistent/Wave100.dat");
    zembrol_data_free(missing);

    zembrol_data* data = NULL;
    if (zembrol_data_load(strcmp(argv[1], "-") == 0 ? NULL : argv[1], &data) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", zembrol_data_error(data));
        return 1;
    }
    zembrol_engine* engine = NULL;
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", zembrol_engine_error(engine));
        return 1;
    }

    /* The same engine loads the real song further down, so this also checks that a failed load
       doesn't spoil it for the next one. */
    if (zembrol_load_song_file(engine, "no-such-song.org") != ZEMBROL_ERROR_SONG)
        failures++;
    failures += expect_message("a missing song", zembrol_engine_error(engine),
                               "no-such-song.org couldn't be accessed");
    int count = 0, ended = 0;
    /* Room for 4096 frames of two 16-bit samples, 4 bytes a frame, which is the item size fwrite
       is given below. */
    int16_t frames[2 * 4096];
    /* The render loop below starts from this same ended, so the refused call must leave it 0 or
       nothing would be written. */
    if (zembrol_render(engine, frames, 4096, &count, &ended) != ZEMBROL_ERROR_STATE)
        failures++; /* nothing loaded: nothing to render */
    if (zembrol_version_number() != ZEMBROL_VERSION) {
        fprintf(stderr, "built against %06x, running %06x\n", ZEMBROL_VERSION, zembrol_version_number());
        failures++;
    }

    if (zembrol_load_song_file(engine, argv[2]) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", zembrol_engine_error(engine));
        return 1;
    }
    zembrol_song_info info;
    /* Set before the call, which gets only the struct's address and no other word of its size. */
    info.size = sizeof info;
    if (zembrol_song_info_get(engine, &info) != ZEMBROL_OK || info.step_ms == 0)
        failures++;

    FILE* out = fopen(argv[4], "wb");
    if (out == NULL)
        return 1;
    /* Loop count and rate are set before the length is asked for, because that length is compared
       with the frames rendered under these settings. */
    if (zembrol_set_loop_count(engine, atoi(argv[3])) != ZEMBROL_OK)
        failures++;
    if (argc == 6 && zembrol_set_output_rate(engine, atoi(argv[5])) != ZEMBROL_OK) {
        fprintf(stderr, "%s\n", zembrol_engine_error(engine));
        return 1;
    }
    uint64_t length = 0, rendered = 0;
    if (zembrol_length(engine, &length) != ZEMBROL_OK)
        failures++;
    while (!ended) {
        if (zembrol_render(engine, frames, 4096, &count, &ended) != ZEMBROL_OK) {
            fprintf(stderr, "%s\n", zembrol_engine_error(engine));
            return 1;
        }
        /* Only count frames are written, since a block may be short: 10000 frames could come as
           4096, 4096 and 1808. */
        if (fwrite(frames, 4, (size_t)count, out) != (size_t)count)
            return 1;
    }
    /* Buffered bytes may reach the disk only here, so a full disk can first show as a failed
       close. */
    if (fclose(out) != 0)
        return 1;
    zembrol_position(engine, &rendered);
    /* The zero test matters when both values are 0, which would otherwise pass as equal. */
    if (rendered == 0 || rendered != length) {
        fprintf(stderr, "rendered %llu frames of a length of %llu\n", (unsigned long long)rendered,
                (unsigned long long)length);
        failures++;
    }

    /* The engine was made from data, so it goes first. */
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    return failures == 0 ? 0 : 1;
}

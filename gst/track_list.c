/*
 * Turns a comma-separated list of track names and ranges into bits, gathered apart and merged into
 * the caller's mask only once every item has parsed.
 */
#include "track_list.h"

#include <string.h>

/* The track a name like "m3" or "D8" stands for, or -1. */
static int track_of(const char* name, size_t length)
{
    /* The length is passed in because a range's first name ends at its dash, not at a zero; an
       empty item, as in "m1,,m2", fails here. */
    if (length != 2)
        return -1;
    char kind = g_ascii_tolower(name[0]);
    if ((kind != 'm' && kind != 'd') || name[1] < '1' || name[1] > '8')
        return -1;
    /* "d3" gives 8 + 2 = 10. */
    return (kind == 'm' ? 0 : 8) + (name[1] - '1');
}

gboolean track_list_add(const char* list, uint16_t* mask, char** message, const char* what)
{
    if (list == NULL || list[0] == '\0')
        return TRUE;
    uint16_t added = 0;
    char** items = g_strsplit(list, ",", -1);
    gboolean ok = TRUE;
    for (char** item = items; *item != NULL && ok; ++item) {
        g_strstrip(*item);
        const char* dash = strchr(*item, '-');
        size_t first_length = dash != NULL ? (size_t)(dash - *item) : strlen(*item);
        int first = track_of(*item, first_length);
        int last = dash != NULL ? track_of(dash + 1, strlen(dash + 1)) : first;
        if (first < 0 || last < 0) {
            *message = g_strdup_printf(
                "%s: '%s' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)", what, *item);
            ok = FALSE;
        } else if (first / 8 != last / 8 || last < first) {
            *message = g_strdup_printf("%s: '%s' is not a range of tracks of one kind, such as m2-m5",
                                       what, *item);
            /* "m7-d2" gives 6 and 9, in different groups of eight; "m5-m2" gives 4 and 1, which
               runs backwards. */
            ok = FALSE;
        } else {
            for (int t = first; t <= last; ++t)
                added = (uint16_t)(added | 1u << t);
        }
    }
    /* The message holds its own copy of the item, so it outlives this. */
    g_strfreev(items);
    if (ok)
        *mask = (uint16_t)(*mask | added);
    return ok;
}

/* The track lists of the mute and solo properties, read as zembrol-render
 * reads its --mute and --solo: names or ranges of one kind separated by
 * commas, in any case ("m1,d3", "m2-m5", "d1-d8"); m1-m8 are the melody
 * tracks (0-7), d1-d8 the drum tracks (8-15). */
#ifndef ZEMBROL_GST_TRACK_LIST_H
#define ZEMBROL_GST_TRACK_LIST_H

#include <glib.h>
#include <stdint.h>

/* Adds the tracks list names to *mask (bit t for track t); NULL or "" names
 * none. FALSE with *message (to g_free) saying what is wrong, prefixed by
 * what ("mute: ..."), when an item is no track or no range of one kind. */
gboolean track_list_add(const char* list, uint16_t* mask, char** message, const char* what);

#endif

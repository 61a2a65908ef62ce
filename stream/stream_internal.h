/* stream_internal.h: what the station's own files share, and the seams its
 * tests use. Not part of the station's interface. */
#ifndef QV_STREAM_STREAM_INTERNAL_H
#define QV_STREAM_STREAM_INTERNAL_H

#include <stdint.h>

#include "stream/stream.h"

/* Registers the station's network advertisement; called last by
 * qvstream_start on the owner's thread. Leaves `advertised` false until a
 * confirmation arrives; its failures are logged and change nothing else. */
void station_advertise(QvStation *station);

/* Withdraws the advertisement, if one is registered, so that no callback for
 * it runs afterwards; clears `registration` and `advertised`. Called first by
 * qvstream_stop on the owner's thread. */
void station_withdraw(QvStation *station);

/* Writes one log line to standard error in a single write: no allocation,
 * no lock. The text is cut to 511 bytes. */
void station_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The counter behind every station clock (in counts of
 * QueryPerformanceFrequency). Null restores QueryPerformanceCounter. Tests set
 * it before qvstream_init and restore it after qvstream_destroy; the pointer
 * itself is atomic. */
typedef uint64_t (*StationCounter)(void);
void station_set_counter(StationCounter counter);

#endif

/* stream_internal.h: what the station's own files share, and the seams its
 * tests use. Not part of the station's interface. */
#ifndef QV_STREAM_STREAM_INTERNAL_H
#define QV_STREAM_STREAM_INTERNAL_H

#include <stddef.h>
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

/* Send-queue rules of one listener slot (worker thread). station_enqueue
 * appends a whole message; when 50 are queued the oldest message that has not
 * started to go out is dropped. station_enqueue_front puts a message first, or
 * second when the oldest is partly sent; a full queue loses its newest. */
void station_enqueue(QvListenerSlot *slot, const uint8_t *message, size_t size);
void station_enqueue_front(QvListenerSlot *slot, const uint8_t *message, size_t size);

/* Handles every whole message in slot->inbox (hellos and pings) and keeps the
 * unfinished rest; false when the peer sent a message the station refuses
 * (the worker then ends the connection). Worker thread. */
bool station_parse_inbox(QvStation *station, QvListenerSlot *slot);

#endif

/* broadcast_internal.h: seams of the publisher for its tests. Not exported.
 *
 * A publisher opened here may listen on another port (0: any free port), so
 * that tests need not take the station port, and may run without its thread:
 * the test then drives the passes itself with its own clock, which makes the
 * timed behaviour (pause after 250 ms, tap ticks, backlog) exact. */
#ifndef QV_BROADCAST_BROADCAST_INTERNAL_H
#define QV_BROADCAST_BROADCAST_INTERNAL_H

#include <stdint.h>

#include "broadcast/broadcast.h"
#include "stream/stream.h"
#include "vivid/tap/tap.h"

/* As bx_open, with the station on port and, when with_thread is 0, no thread:
 * passes are then run by bx__pass and bx_close shuts the outlets down on the
 * caller's thread. */
BxPublisher *bx__open_on_port(double sample_rate, uint16_t port, int with_thread);

/* One pass of the publisher thread's loop (without its sleep) at clock now_ms,
 * for a publisher opened without a thread; does nothing otherwise. */
void bx__pass(BxPublisher *publisher, uint64_t now_ms);

/* For a publisher without a thread: when its thread would make its next pass
 * (monotonic ns) after a pass at now_ns that did (found) or did not find
 * audio, as the thread's schedule says; 0 for a publisher with a thread. */
uint64_t bx__next_pass_ns(BxPublisher *publisher, int found, uint64_t now_ns);

/* The embedded station record. Its fields are the publisher thread's: read
 * them between passes of a publisher without a thread, or, with a thread,
 * only its atomics and only after bx_status has shown the outlets started. */
QvStation *bx__station(BxPublisher *publisher);
/* The tap handle and whether the station started, as the pass holds them;
 * only for a publisher without a thread, between passes. */
VividTap *bx__tap(BxPublisher *publisher);
int bx__station_up(BxPublisher *publisher);

/* Frames waiting in the capture ring (head - tail), and ring frame k's samples. */
uint32_t bx__waiting(BxPublisher *publisher);
void bx__ring_frame(BxPublisher *publisher, uint32_t k, float *left, float *right);

#endif

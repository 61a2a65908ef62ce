/* feed.h: the visual feed, audio handed from the audio thread to the editor.
 *
 * One VisualFeed lives by value inside each effect component for the
 * component's whole life. The host's audio thread appends stereo blocks with
 * push (only while readerCount() is not 0); every open editor registers with
 * attach, takes the newest 8192 frames with pull once per drawn frame on the
 * main thread, and unregisters with detach. There is one producer and any
 * number of readers, each with its own cursor. The feed keeps only the newest
 * 16384 frames: a reader that falls behind loses frames and never slows the
 * producer. Nothing here locks, waits or allocates.
 */
#ifndef QV_VISUAL_FEED_H
#define QV_VISUAL_FEED_H

#include <atomic>
#include <cstdint>

struct VisualFeed {
    static constexpr int32_t kSlots = 16384;     /* ring capacity in stereo frames */
    static constexpr int32_t kViewFrames = 8192; /* frames a pull delivers per channel */

    /* Empty: every slot 0.0, nothing written, no readers, rate 48000 Hz. */
    VisualFeed();
    VisualFeed(const VisualFeed &) = delete;
    VisualFeed &operator=(const VisualFeed &) = delete;

    /* Main thread, when an editor opens (before its first pull). The first
     * reader after none starts with an empty view: audio pushed before it
     * attached is never shown. */
    void attach();

    /* Main thread, once per attach, when the editor stops. */
    void detach();

    /* Audio thread: number of attached editors (a relaxed read). The
     * component pushes only while it is not 0. */
    int32_t readerCount() const;

    /* Audio thread only: no locks, no allocation, no system calls. Appends
     * count frames of left and right (32-bit float, read only) recorded at
     * sample_rate Hz; a block longer than the ring keeps only its last 16384
     * frames. A count of 0 (or below) only records the rate. Null arrays with
     * a count above 0 push nothing. */
    void push(const float *left, const float *right, int32_t count, double sample_rate);

    /* Main thread: fills left and right (kViewFrames floats each, owned by
     * the caller) with the newest frames, oldest first and the newest at the
     * last index, zeros in front when fewer frames arrived since the attach;
     * non-finite samples arrive as 0.0. cursor is the caller's position (0 at
     * start): on success it moves to the end of the stream, rate gets the
     * newest sample rate and peaks[0], peaks[1] the largest absolute left and
     * right samples among the frames at or after the old cursor. Returns
     * false, leaving cursor, rate and peaks alone, when nothing new arrived
     * or the producer overran the copy (the arrays may then hold a stale
     * copy); the next pull retries with the newest audio. Null pointers:
     * false, nothing written. The feed itself is not changed. */
    bool pull(float *left, float *right, uint64_t &cursor, float &rate, float peaks[2]) const;

    /* Tests only: pull that calls after_copy(context) between copying the
     * frames and checking for an overrun, so a test can stand in for a
     * producer that overtakes the copy. */
    bool pullObserved(float *left, float *right, uint64_t &cursor, float &rate, float peaks[2],
                      void (*after_copy)(void *context), void *context) const;

    /* Frame n lives in ring[n & (kSlots - 1)] as (left, right). Written by
     * the audio thread, read by the main thread; each sample is one 32-bit
     * word accessed whole with relaxed order, published by `written`. */
    std::atomic<float> ring[kSlots][2];
    /* Frames ever pushed; only grows. Audio thread stores with release after
     * the slots and rate; readers load with acquire. */
    std::atomic<uint64_t> written;
    /* `written` when the reader count last went from 0 to 1. Main thread
     * only (written by attach, read by pull). */
    uint64_t attachMark;
    /* Sample rate of the newest push. Audio thread stores, main thread loads,
     * both relaxed; published by the release store of `written`. */
    std::atomic<float> rate;
    /* Attached editors. Main thread adds (release) and subtracts (relaxed);
     * the audio thread reads relaxed. */
    std::atomic<int32_t> readers;
};

static_assert(sizeof(std::atomic<float>) == 4 && std::atomic<float>::is_always_lock_free,
              "feed samples are single lock-free 32-bit words");
static_assert((VisualFeed::kSlots & (VisualFeed::kSlots - 1)) == 0, "ring size is a power of two");

#endif

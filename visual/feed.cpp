/* feed.cpp: the single-producer, many-reader ring behind the editor's view. */
#include "visual/feed.h"

#include <cmath>

// These checks pin the layout: kSlots is 16384 frames, each stored as two 32-bit floats.
static_assert(sizeof(VisualFeed::ring) == 16384 * 2 * sizeof(float),
              "16384 stereo frames of 32-bit floats");
static_assert(sizeof(VisualFeed::written) == 8 && sizeof(VisualFeed::readers) == 4,
              "counter widths");

namespace {

// Masking works as a modulo only because kSlots is a power of two.
constexpr uint64_t kSlotMask = VisualFeed::kSlots - 1;
constexpr uint64_t kView = VisualFeed::kViewFrames;

/* Non-finite samples are shown as silence. */
float shown(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

} // namespace

// The ring starts as silence, and rate starts at 48000 until the first push.
VisualFeed::VisualFeed() : written(0), attachMark(0), rate(48000.0f), readers(0) {
    for (auto &slot : ring) {
        slot[0].store(0.0f, std::memory_order_relaxed);
        slot[1].store(0.0f, std::memory_order_relaxed);
    }
}

void VisualFeed::attach() {
    // Only the first reader sets the mark, so frames pushed while nobody was watching are never
    // shown. Later readers share the mark that is already set.
    if (readers.load(std::memory_order_relaxed) == 0)
        attachMark = written.load(std::memory_order_acquire);
    readers.fetch_add(1, std::memory_order_release);
}

// Adds -1 because fetch_sub is not used here.
void VisualFeed::detach() { readers.fetch_add(-1, std::memory_order_relaxed); }

int32_t VisualFeed::readerCount() const { return readers.load(std::memory_order_relaxed); }

void VisualFeed::push(const float *left, const float *right, int32_t count, double sample_rate) {
    /* A negative count would move `written` backwards and make every reader
     * see stale frames as new; it stores nothing, like a count of 0. */
    if (count < 0) count = 0;
    if (count > 0 && (!left || !right)) return;
    const uint64_t base =
        written.load(std::memory_order_relaxed); /* this thread is the only writer */
    // When one push holds more than a whole ring, only its last kSlots frames are stored. For
    // example, count 20000 skips 3616, and frames 3616 to 19999 land in the slots; written still
    // advances by 20000.
    const int32_t skip = count > kSlots ? count - kSlots : 0;
    for (int32_t i = skip; i < count; ++i) {
        auto &slot = ring[(base + (uint64_t)i) & kSlotMask];
        slot[0].store(left[i], std::memory_order_relaxed);
        slot[1].store(right[i], std::memory_order_relaxed);
    }
    rate.store((float)sample_rate, std::memory_order_relaxed);
    // The release store publishes the slot writes. A reader that acquires written sees every frame
    // up to that count.
    written.store(base + (uint64_t)count, std::memory_order_release);
}

bool VisualFeed::pull(float *left, float *right, uint64_t &cursor, float &rate_out,
                      float peaks[2]) const {
    return pullObserved(left, right, cursor, rate_out, peaks, nullptr, nullptr);
}

bool VisualFeed::pullObserved(float *left, float *right, uint64_t &cursor, float &rate_out,
                              float peaks[2], void (*after_copy)(void *context),
                              void *context) const {
    if (!left || !right || !peaks) return false;
    const uint64_t end = written.load(std::memory_order_acquire);
    // A pull shows at most the newest kView frames.
    const uint64_t newest_start = end > kView ? end - kView : 0;
    const uint64_t start = attachMark > newest_start ? attachMark : newest_start;
    // Returns false with nothing changed when no frame is new since cursor, or when nothing has
    // been pushed since the mark.
    if (end == cursor || start >= end) return false;

    const uint64_t have = end - start; /* at most kView */
    // Fewer frames than kView are right-aligned: the front of the output is zero-filled, so that
    // if 100 frames exist, the first kView - 100 values are zero.
    for (uint64_t i = 0; i < kView - have; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
    float left_peak = 0.0f, right_peak = 0.0f;
    for (uint64_t n = start; n < end; ++n) {
        const auto &slot = ring[n & kSlotMask];
        const float l = shown(slot[0].load(std::memory_order_relaxed));
        const float r = shown(slot[1].load(std::memory_order_relaxed));
        // The newest frame, end - 1, lands at index kView - 1.
        const uint64_t index = kView - (end - n);
        left[index] = l;
        right[index] = r;
        // Peaks cover only frames this reader has not yet been given, even though the whole window
        // is copied.
        if (n >= cursor) {
            if (std::fabs(l) > left_peak) left_peak = std::fabs(l);
            if (std::fabs(r) > right_peak) right_peak = std::fabs(r);
        }
    }
    // The hook runs between the copy and the overwrite check, which lets a caller push frames at
    // exactly that point.
    if (after_copy) after_copy(context);

    /* Frame `start` was intact throughout only if fewer than a whole ring of
     * frames was pushed after it. */
    if (written.load(std::memory_order_acquire) - start > (uint64_t)kSlots) return false;
    // cursor moves only when the copy was intact, so a failed pull leaves it in place for the next
    // try.
    cursor = end;
    rate_out = rate.load(std::memory_order_relaxed);
    peaks[0] = left_peak;
    peaks[1] = right_peak;
    return true;
}

// Tests of the browser gateway's data handling (web/web.h): browser blocks,
// the fan-out ring and its clients, routes, commands and the line limit.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "stream/wire.h"
#include "web/web.h"

namespace {

// A parsed station block of `frames` stereo frames with sample values i, -i.
struct StationBlock {
    std::vector<uint8_t> pcm;
    QvWireAudio audio = {};
    StationBlock(uint64_t index, uint32_t frames, uint8_t flags = 0) : pcm(4 * (size_t)frames) {
        for (uint32_t i = 0; i < frames; i++) {
            int16_t left = (int16_t)i, right = (int16_t) - (int)i;
            memcpy(&pcm[4 * i], &left, 2);
            memcpy(&pcm[4 * i + 2], &right, 2);
        }
        audio.flags = flags;
        audio.codec = 1;
        audio.channels = 2;
        audio.frames = frames;
        audio.index = index;
        audio.pcm = (flags & QVWIRE_FLAG_SILENT) ? nullptr : pcm.data();
    }
};

uint64_t index_of(const uint8_t *block) {
    uint64_t index = 0;
    for (int i = 0; i < 8; i++) index |= (uint64_t)block[4 + i] << (8 * i);
    return index;
}

// Each browser block starts with a 16-byte little-endian prefix: byte 0 is the codec, byte 1 the
// flags, bytes 2-3 the frame count and bytes 4-11 the index. The samples follow from byte 16, so
// 480 frames make 16 + 1920 = 1936 bytes. Bytes 12-15 stay for the stamps tested below.
TEST(WebBlock, CarriesTheStationsSamplesBehindALittleEndianPrefix) {
    StationBlock station(0x0102030405060708ull, 480, QVWIRE_FLAG_DISCONTINUITY);
    uint8_t out[QVWEB_BLOCK_MAX_BYTES];
    size_t size = qvweb_encode_audio(&station.audio, out, sizeof out);
    ASSERT_EQ(size, 16u + 480 * 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], QVWIRE_FLAG_DISCONTINUITY);
    EXPECT_EQ(out[2] | (out[3] << 8), 480);
    EXPECT_EQ(index_of(out), 0x0102030405060708ull);
    EXPECT_EQ(memcmp(out + 16, station.pcm.data(), station.pcm.size()), 0);
    // qvweb_block_size gives the whole size only when that many bytes are present, so a reader can
    // wait for the rest of a block.
    EXPECT_EQ(qvweb_block_size(out, size), size);
    EXPECT_EQ(qvweb_block_size(out, size - 1), 0u); // not whole yet

    // A silent block carries only its 16-byte prefix, because the station block has no samples to
    // copy.
    StationBlock silent(7, 480, QVWIRE_FLAG_SILENT);
    EXPECT_EQ(qvweb_encode_audio(&silent.audio, out, sizeof out), 16u);
    EXPECT_EQ(out[1], QVWIRE_FLAG_SILENT);
    EXPECT_EQ(qvweb_block_size(out, 16), 16u);

    // 100 bytes is less than the 1936 needed, so nothing is written. A zero-frame block and a null
    // block are refused the same way.
    EXPECT_EQ(qvweb_encode_audio(&station.audio, out, 100), 0u); // no room
    StationBlock empty(0, 0);
    EXPECT_EQ(qvweb_encode_audio(&empty.audio, out, sizeof out), 0u);
    EXPECT_EQ(qvweb_encode_audio(nullptr, out, sizeof out), 0u);
    EXPECT_EQ(qvweb_block_size(nullptr, 100), 0u);
}

uint32_t u16_at(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }

// The gateway's read stamp and wait, across the stamp's 6.5536 s cycle: a
// message of a block read at `read_us` and a silent one read 3 ms later,
// written at `sent_us`.
TEST(WebBlock, StampsWhenTheGatewayReadEachBlockAndHowLongItWaitedThere) {
    // read_stamp is (read_us / 100) mod 65536 and wait is ((sent_us - read_us) / 100) mod 65536.
    // The first case gives 10000 and (1020000 - 1000000) / 100 = 200. The last gives 70000, told
    // as 70000 - 65536 = 4464.
    struct Case {
        uint64_t read_us, sent_us;
        uint32_t read_stamp, wait; // in 100 us
    } cases[] = {
        {1000000, 1020000, 10000, 200}, // 20 ms in the gateway
        {6553500, 6554100, 65535, 6},   // read just before the stamp comes round
        {1765000000123456ull, 1765000000123456ull, (1765000000123456ull / 100) & 0xffff, 0},
        {0, 7000000, 0, (70000 - 65536)}, // past a whole cycle: told modulo it
    };
    // Each message holds a tone block followed by a silent block that is read 3 ms (30 units)
    // later.
    for (const Case &c : cases) {
        StationBlock tone(0, 480), quiet(480, 480, QVWIRE_FLAG_SILENT);
        uint8_t message[2 * QVWEB_BLOCK_MAX_BYTES];
        size_t first = qvweb_encode_audio(&tone.audio, message, sizeof message);
        size_t second = qvweb_encode_audio(&quiet.audio, message + first, sizeof message - first);
        // Stamping the read fills bytes 12-13 only. Bytes 14-15 stay zero until the message is
        // sent.
        qvweb_stamp_read(message, first, c.read_us);
        qvweb_stamp_read(message + first, second, c.read_us + 3000);
        EXPECT_EQ(u16_at(message + 12), c.read_stamp) << c.read_us;
        EXPECT_EQ(u16_at(message + 14), 0u);
        // One call over the whole message reaches each block in it. The second block waited 30
        // units less, masked to 16 bits; in the second case its read stamp wraps from 65535 + 30
        // to 29.
        qvweb_stamp_sent(message, first + second, c.sent_us);
        EXPECT_EQ(u16_at(message + 14), c.wait) << c.read_us;
        EXPECT_EQ(u16_at(message + first + 12), (c.read_stamp + 30) & 0xffff);
        EXPECT_EQ(u16_at(message + first + 14), (c.wait - 30) & 0xffff);
        EXPECT_EQ(memcmp(message + 16, tone.pcm.data(), tone.pcm.size()), 0); // samples untouched
    }
    // Anything that is not a whole block is left alone.
    uint8_t junk[20] = {7};
    qvweb_stamp_read(junk, sizeof junk, 123456789);
    qvweb_stamp_sent(junk, sizeof junk, 123456789);
    EXPECT_EQ(junk[0], 7);
    EXPECT_EQ(junk[12] | junk[13] | junk[14] | junk[15], 0);
    qvweb_stamp_read(nullptr, 16, 1);
    qvweb_stamp_sent(nullptr, 16, 1);
}

// A ring fed with numbered blocks, and the cursors of its clients.
class WebRingTest : public ::testing::Test {
protected:
    // A fresh ring is made for each test in SetUp and destroyed in TearDown.
    QvWebRing *ring = nullptr;
    uint8_t out[64 * 1024];
    void SetUp() override { ring = qvweb_ring_create(); }
    void TearDown() override { qvweb_ring_destroy(ring); }
    // Each block's index is the ring head times 480, so take_all recovers the block's position by
    // dividing by 480. A failed push ends only this helper, through ASSERT.
    void push(uint64_t count) {
        for (uint64_t i = 0; i < count; i++) {
            uint64_t n = qvweb_ring_head(ring);
            StationBlock station(n * 480, 480);
            uint8_t block[QVWEB_BLOCK_MAX_BYTES];
            size_t size = qvweb_encode_audio(&station.audio, block, sizeof block);
            ASSERT_EQ(qvweb_ring_push(ring, block, size), 1);
        }
    }
    // Takes everything the client has coming; the indices of the blocks.
    std::vector<uint64_t> take_all(QvWebCursor *cursor, int max_blocks = 1000) {
        std::vector<uint64_t> indices;
        int blocks = 0;
        // A single take, bounded by max_blocks and by the 64 KiB out buffer. The loop then steps
        // through the result using each block's own size.
        size_t bytes = qvweb_ring_take(ring, cursor, out, sizeof out, max_blocks, &blocks);
        for (size_t at = 0; at < bytes;) {
            indices.push_back(index_of(out + at) / 480);
            at += qvweb_block_size(out + at, bytes - at);
        }
        EXPECT_EQ((int)indices.size(), blocks);
        return indices;
    }
};

// a joins after 5 pushes, so its first block is number 5; b joins after 8. a's lag of 5 counts
// blocks 5 through 9. The max of 2 splits a's delivery into 5,6 and then 7,8,9. sent totals those
// five.
TEST_F(WebRingTest, ClientsJoinAtTheLiveEdgeAndGetEveryBlockInOrder) {
    push(5);
    QvWebCursor a, b;
    qvweb_cursor_join(ring, &a);
    push(3);
    qvweb_cursor_join(ring, &b);
    push(2);
    EXPECT_EQ(qvweb_cursor_lag(ring, &a), 5u);
    EXPECT_EQ(take_all(&a, 2), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(take_all(&a), (std::vector<uint64_t>{7, 8, 9}));
    EXPECT_EQ(take_all(&b), (std::vector<uint64_t>{8, 9}));
    EXPECT_TRUE(take_all(&a).empty());
    EXPECT_EQ(a.sent, 5u);
    EXPECT_EQ(a.dropped, 0u);
}

// slow takes nothing while 100 blocks arrive. On its next take it keeps only the newest three, 97
// to 99, counts 100 - 3 = 97 as dropped and records one skip. quick stays within the queue and
// never loses a block.
TEST_F(WebRingTest, AClientTooFarBehindSkipsAheadAloneAndCountsWhatItMissed) {
    QvWebCursor slow, quick;
    qvweb_cursor_join(ring, &slow);
    qvweb_cursor_join(ring, &quick);
    for (int round = 0; round < 10; round++) {
        push(10);
        EXPECT_EQ(take_all(&quick).size(), 10u); // keeps up: never drops
    }
    EXPECT_EQ(quick.dropped, 0u);
    std::vector<uint64_t> got = take_all(&slow);
    EXPECT_EQ(got, (std::vector<uint64_t>{97, 98, 99})); // the newest QVWEB_SKIP_KEEP
    EXPECT_EQ(slow.dropped, 97u);
    EXPECT_EQ(slow.skips, 1u);
    // Exactly QVWEB_CLIENT_QUEUE behind is still a queue, not a skip.
    push(QVWEB_CLIENT_QUEUE);
    EXPECT_EQ(take_all(&slow).size(), (size_t)QVWEB_CLIENT_QUEUE);
    EXPECT_EQ(slow.skips, 1u);
}

TEST_F(WebRingTest, TakesOnlyWholeBlocksThatFitAndRefusesOversizedPushes) {
    QvWebCursor c;
    qvweb_cursor_join(ring, &c);
    push(3);
    int blocks = 0;
    // The room holds one 1936-byte block plus 10 bytes, so only one whole block comes out. With
    // 100 bytes of room none comes out, and the cursor stays at block 1 rather than passing blocks
    // it could not deliver.
    EXPECT_EQ(qvweb_ring_take(ring, &c, out, 16 + 480 * 4 + 10, 10, &blocks), 16u + 480 * 4);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(qvweb_ring_take(ring, &c, out, 100, 10, &blocks), 0u);
    EXPECT_EQ(c.next, 1u);
    // Pushes larger than QVWEB_BLOCK_MAX_BYTES, empty pushes and calls on a null ring are refused
    // with 0.
    std::vector<uint8_t> huge(QVWEB_BLOCK_MAX_BYTES + 1, 1);
    EXPECT_EQ(qvweb_ring_push(ring, huge.data(), huge.size()), 0);
    EXPECT_EQ(qvweb_ring_push(ring, huge.data(), 0), 0);
    EXPECT_EQ(qvweb_ring_push(nullptr, huge.data(), 10), 0);
    EXPECT_EQ(qvweb_ring_take(nullptr, &c, out, sizeof out, 1, &blocks), 0u);
    EXPECT_EQ(qvweb_cursor_lag(nullptr, &c), 0u);
}

// Only "/", "/index.html", "/status" and "/ws" match, and anything after '?' is ignored. Trailing
// or doubled slashes, dot segments, percent escapes, absolute targets and other letter case all
// fall to QVWEB_NOT_FOUND.
TEST(WebRoute, NamesOnlyTheFixedPathsAndNoFile) {
    struct Case {
        const char *target;
        int route;
    } cases[] = {
        {"/", QVWEB_PAGE},
        {"/?station=abc", QVWEB_PAGE},
        {"/index.html", QVWEB_PAGE},
        {"/status", QVWEB_STATUS},
        {"/status?x", QVWEB_STATUS},
        {"/ws", QVWEB_SOCKET},
        {"", QVWEB_NOT_FOUND},
        {"/status/", QVWEB_NOT_FOUND},
        {"//status", QVWEB_NOT_FOUND},
        {"/../etc/passwd", QVWEB_NOT_FOUND},
        {"/%2e%2e/", QVWEB_NOT_FOUND},
        {"/index.html/..", QVWEB_NOT_FOUND},
        {"http://host/", QVWEB_NOT_FOUND},
        {"/WS", QVWEB_NOT_FOUND},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvweb_route(c.target, strlen(c.target)), c.route) << c.target;
    // The length 3 includes the zero byte, so the route must be judged on the given length; as a C
    // string the target would read "/".
    EXPECT_EQ(qvweb_route(std::string("/\0x", 3).data(), 3), QVWEB_NOT_FOUND);
    EXPECT_EQ(qvweb_route(nullptr, 3), QVWEB_NOT_FOUND);
}

// "play" must be followed by one space and exactly eight characters of the accepted kind. "stop"
// must stand alone. Case, length and stray bytes all make the command bad.
TEST(WebCommand, ReadsPlayAndStopAndNothingElse) {
    struct Case {
        std::string text;
        int command;
        const char *sid;
    } cases[] = {
        {"play 0123abcd", QVWEB_COMMAND_PLAY, "0123abcd"},
        {"stop", QVWEB_COMMAND_STOP, ""},
        {"play 0123ABCD", QVWEB_COMMAND_BAD, ""},
        {"play 0123abc", QVWEB_COMMAND_BAD, ""},
        {"play 0123abcde", QVWEB_COMMAND_BAD, ""},
        {"play ../../et", QVWEB_COMMAND_BAD, ""},
        {"stop ", QVWEB_COMMAND_BAD, ""},
        {"Play 0123abcd", QVWEB_COMMAND_BAD, ""},
        {std::string("play 0123abc\0", 13), QVWEB_COMMAND_BAD, ""},
        {"", QVWEB_COMMAND_BAD, ""},
        {std::string(1000, 's'), QVWEB_COMMAND_BAD, ""},
    };
    for (const Case &c : cases) {
        // sid starts empty and must still be empty after a bad command, so a refusal must not
        // leave a partial id behind.
        char sid[9] = "";
        EXPECT_EQ(qvweb_parse_command((const uint8_t *)c.text.data(), c.text.size(), sid),
                  c.command)
            << c.text;
        EXPECT_STREQ(sid, c.sid) << c.text;
    }
}

TEST(WebLines, WritesTwentyInASecondAndReportsTheRestOnceItIsOver) {
    QvWebLines lines = {};
    // Times are in nanoseconds, and the window starts at 5 s.
    const uint64_t second = 1000000000ull, start = 5 * second;
    EXPECT_EQ(qvweb_lines_tend(&lines, start), 0u);
    int written = 0;
    // Fifty lines arrive 1 us apart inside one second; only QVWEB_LINES_PER_SECOND of them are
    // admitted.
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(qvweb_lines_tend(&lines, start + (uint64_t)i * 1000), 0u);
        written += qvweb_lines_admit(&lines, start + (uint64_t)i * 1000);
    }
    EXPECT_EQ(written, QVWEB_LINES_PER_SECOND);
    EXPECT_EQ(qvweb_lines_tend(&lines, start + second / 2), 0u); // the second is not over
    // Once the second is over, tend reports the 50 - 20 = 30 refused lines. It reports them once,
    // and later lines are admitted again.
    EXPECT_EQ(qvweb_lines_tend(&lines, start + second), 30u);
    EXPECT_EQ(qvweb_lines_tend(&lines, start + 3 * second), 0u); // told once
    EXPECT_EQ(qvweb_lines_admit(&lines, start + 3 * second), 1);
    EXPECT_EQ(qvweb_lines_admit(nullptr, start), 0);
}

} // namespace

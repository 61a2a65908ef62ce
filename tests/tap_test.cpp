// Tests of taps. The publisher: names and paths, the file layout, replacing and
// refusing publishers, the symlink-safe shared directory, writing, ticking,
// listener counting and closing. The reading side: listing, opening at the
// live edge, listener slots, reading, overruns and the end of a tap, within
// one process and across processes. Every test runs in a private tap directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/rt_guard.h"
#include "support/scratch_dir.h"
#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

namespace {

// Holds the scratch folder's path for the whole run; g_dir and the planted-file tests build their
// paths from it.
std::string g_root; // private temporary folder of this test binary
std::string g_dir;  // the tap directory inside it, set before the first tap call

// The tap directory is fixed for the life of a process, so the whole binary
// shares one private directory; each test empties it before and after.
class TapDirEnvironment : public ::testing::Environment {
public:
    // Runs once before any test. It points the tap directory variable at a "taps" subfolder that
    // is not created here. The first publish creates it, which
    // NewDirectoryIsWorldWritableAndSticky checks by removing it first.
    void SetUp() override {
        scratch_ = std::make_unique<qvtest::ScratchDir>("tap_test");
        ASSERT_TRUE(scratch_->ok());
        g_root = scratch_->path();
        // Without search permission for others, a child that switches to user 65534 could not
        // reach the taps folder inside the scratch folder.
        chmod(g_root.c_str(), 0755); // other users reach the tap directory, as under /tmp
        g_dir = g_root + "/taps";
        // The third argument 1 replaces any value the caller's environment already had. The
        // variable must be in place before the first tap call, because the directory is fixed for
        // the life of the process.
        setenv("QUAVERLY_TAP_DIR", g_dir.c_str(), 1);
    }
    // Runs once after every test has finished. It removes the scratch folder and whatever the last
    // test left in it.
    void TearDown() override { EXPECT_TRUE(scratch_->remove()); }

private:
    std::unique_ptr<qvtest::ScratchDir> scratch_;
};
// Initialising this namespace-scope pointer registers the environment during static
// initialisation, before the tests start. GoogleTest takes ownership of the object and deletes it
// itself.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new TapDirEnvironment);

// Removes each entry of dir one level deep. A missing dir is no error. unlink takes files, fifos
// and symlinks without following them, and rmdir takes the empty directories that tests plant. A
// directory that still has content stays.
void empty_dir(const std::string &dir) {
    DIR *listing = opendir(dir.c_str());
    if (!listing) return;
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        // unlink fails on a directory, and only then is rmdir tried. A symlink to a directory is
        // unlinked as the link itself.
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(listing);
}

// lstat does not follow links, so a planted symlink counts as present even when it dangles, and
// its target is never looked at.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Reads the whole file in binary. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
}

// Creates or truncates path. The ASSERT_NE inside this void helper returns from the helper only;
// the calling test carries on, with the failure recorded.
void write_text(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// A minimal reader: maps a tap file read-write (listener slots are written by
// readers) and reads fields at their offsets in little-endian order.
class MappedFile {
public:
    // Maps the file at its size at this moment, MAP_SHARED. Writes through bytes() therefore reach
    // the file and every other mapping of it, including the publisher's. A file that cannot be
    // opened or is empty leaves ok() false. The descriptor is closed at once, because the mapping
    // stays valid without it.
    explicit MappedFile(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) return;
        struct stat info;
        if (fstat(fd, &info) == 0 && info.st_size > 0) {
            void *map =
                mmap(nullptr, (size_t)info.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                bytes_ = (uint8_t *)map;
                size_ = (size_t)info.st_size;
            }
        }
        close(fd);
    }
    // Unmaps exactly the length that was mapped, even if the file has since grown or shrunk.
    ~MappedFile() {
        if (bytes_) munmap(bytes_, size_);
    }
    // Copying is deleted so that two objects never unmap one region twice.
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool ok() const { return bytes_ != nullptr; }
    size_t size() const { return size_; }
    uint8_t *bytes() const { return bytes_; }
    // Assembles four bytes with the low byte first. Fields read the same on any host byte order
    // and at any alignment.
    uint32_t u32(size_t offset) const {
        return (uint32_t)bytes_[offset] | (uint32_t)bytes_[offset + 1] << 8 |
               (uint32_t)bytes_[offset + 2] << 16 | (uint32_t)bytes_[offset + 3] << 24;
    }
    // Low word at offset, high word at offset + 4. The two halves are separate loads, so the tests
    // read this while no other thread is writing.
    uint64_t u64(size_t offset) const {
        return (uint64_t)u32(offset) | (uint64_t)u32(offset + 4) << 32;
    }
    // memcpy reinterprets the stored bits as an IEEE single, e.g. bits 0x3f000000 give 0.5f,
    // without breaking aliasing rules.
    float f32(size_t offset) const {
        uint32_t bits = u32(offset);
        float value;
        memcpy(&value, &bits, 4);
        return value;
    }
    // Reads a fixed-size name field up to its first zero byte. When the field holds no zero byte,
    // all size bytes are returned, so an unterminated 32-byte field yields 32 characters.
    std::string text(size_t offset, size_t size) const {
        return std::string((const char *)bytes_ + offset,
                           strnlen((const char *)bytes_ + offset, size));
    }
    // The index counts floats, not frames. The ring starts at byte 256, and stereo frame f sits at
    // indices 2f and 2f + 1, so callers multiply frame numbers by the channel count.
    float sample(uint64_t index) const { return f32(256 + 4 * index); }
    // Little-endian store through the shared mapping. It is const because it changes the file, not
    // the object, which lets lambdas that hold a const reference plant values.
    void put_u32(size_t offset, uint32_t value) const {
        for (int i = 0; i < 4; i++) bytes_[offset + i] = (uint8_t)(value >> (8 * i));
    }

private:
    uint8_t *bytes_ = nullptr;
    size_t size_ = 0;
};

// Builds the path the tests expect for names already reduced. It does no reduction itself, so
// callers pass the lower-case, dash-replaced forms the library stores.
std::string tap_path(const char *app, const char *name) {
    return g_dir + "/" + app + "." + name + ".tap";
}

// A process id that certainly does not exist any more: a reaped child's.
pid_t dead_pid() {
    // The child exits at once and waitpid reaps it, so no process has this id until the kernel
    // hands it out again.
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A child publishes app.name, writes frames loud frames and dies without
// closing: its file stays behind, marked alive, with no publisher holding it.
bool died_publishing(const char *app, const char *name, uint32_t channels, int32_t capacity,
                     int frames) {
    // Returns true only when the child got a handle: its exit status is 0 on success and 1 when
    // publish failed. A failed fork or an abnormal exit also gives false.
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        VividTap *tap = vivid_tap_publish(app, name, channels, capacity, nullptr, 0, 48000.0);
        // At least one element, so data() points at real storage even when frames is 0 and nothing
        // is written.
        std::vector<float> loud(frames > 0 ? (size_t)frames : 1, 0.5f);
        if (tap && frames > 0) vivid_tap_write(tap, loud.data(), nullptr, frames, 0);
        // _exit skips destructors and atexit handlers, so the tap is never closed. The file keeps
        // alive = 1 and the child's pid, and no live process holds it.
        _exit(tap ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TapTest : public ::testing::Test {
protected:
    // Each test starts with an empty tap directory, whatever an earlier test left behind.
    void SetUp() override { empty_dir(g_dir); }
    void TearDown() override {
        // close_tap has already set the entries it closed to null. vivid_tap_close accepts null,
        // as NullHandleAndEmptyWritesDoNothing checks, so no handle is closed twice.
        for (VividTap *tap : taps_) vivid_tap_close(tap);
        empty_dir(g_dir);
    }
    // Publishes and remembers the handle for closing; asserts success.
    VividTap *publish(const char *app, const char *name, uint32_t channels = 2,
                      int32_t capacity = 0, double rate = 48000.0) {
        // The buffer starts non-empty, so the EXPECT_STREQ below proves that a successful publish
        // writes an empty message into it.
        char error[128] = "untouched";
        VividTap *tap = vivid_tap_publish(app, name, channels, capacity, error, sizeof error, rate);
        EXPECT_NE(tap, nullptr) << error;
        EXPECT_STREQ(error, "");
        if (tap) taps_.push_back(tap);
        return tap;
    }
    // Nulls every remembered copy of tap before closing it, so TearDown skips it. A tap that was
    // never remembered is still closed.
    void close_tap(VividTap *tap) {
        for (auto &held : taps_)
            if (held == tap) held = nullptr;
        vivid_tap_close(tap);
    }
    std::vector<VividTap *> taps_;
};

// The directory must be exactly the environment variable's value, unreduced, set once by the
// global environment.
TEST_F(TapTest, DirectoryComesFromTheEnvironment) {
    EXPECT_EQ(std::string(vivid_tap_dir()), g_dir);
}

// Each expected file name is split at its first dot. The part before it must equal the app field
// at offset 32, and the part between that dot and the ".tap" suffix the name field at 64. For
// "my-mix-.main-out.tap", dot is 7 and the name is substr(8, 20 - 7 - 5 = 8) = "main-out".
TEST_F(TapTest, NamesAreReducedIntoTheFileName) {
    // Letters are lowered, and digits and underscores stay. Every other byte, including '/', '.',
    // tab, space and each byte of the non-ASCII app, becomes one '-'. The 36-character app is cut
    // to its first 31.
    struct Case {
        const char *app, *name, *file;
    } cases[] = {
        {"My Mix!", "Main Out", "my-mix-.main-out.tap"},
        {"ABC_xyz09", "tab\there", "abc_xyz09.tab-here.tap"},
        {"../../etc", "a/b", "------etc.a-b.tap"},
        {"\xc3\xa9t\xc3\xa9", "x", "--t--.x.tap"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "n", "abcdefghijklmnopqrstuvwxyz01234.n.tap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        VividTap *tap = publish(c.app, c.name);
        ASSERT_NE(tap, nullptr);
        MappedFile file(g_dir + "/" + c.file);
        ASSERT_TRUE(file.ok());
        std::string stem = c.file;
        size_t dot = stem.find('.');
        // text() stops at the first zero, so a field padded with zeros compares equal to the bare
        // reduced name.
        EXPECT_EQ(file.text(32, 32), stem.substr(0, dot));
        EXPECT_EQ(file.text(64, 32), stem.substr(dot + 1, stem.size() - dot - 5));
        // The handle reports the reduced name as stored, not the name the caller passed.
        EXPECT_EQ(std::string(vivid_tap_name(tap)), file.text(64, 32));
        // Closed within the loop so the next case starts with no publisher holding any of these
        // names.
        close_tap(tap);
    }
}

// The capacity in frames is stored at offset 20. Requests of 0 or below take 65536. Other requests
// round up to a power of two (100 → 128, 65537 → 131072) with a floor of 64 (1 → 64). 20000000 is
// capped at 16777216 = 2^24, where rounding up would give 2^25.
TEST_F(TapTest, CapacityIsLimitedAndRoundedToAPowerOfTwo) {
    struct Case {
        int32_t requested;
        uint32_t frames;
    } cases[] = {{1, 64},     {64, 64},        {100, 128},          {0, 65536},
                 {-5, 65536}, {65537, 131072}, {20000000, 16777216}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        VividTap *tap = publish("cap", "t", 1, c.requested);
        ASSERT_NE(tap, nullptr);
        MappedFile file(tap_path("cap", "t"));
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file.u32(20), c.frames);
        // With one channel the ring takes 4 bytes per frame after the 256-byte header, e.g. 64
        // frames give 512 bytes in all.
        EXPECT_EQ(file.size(), 256u + (size_t)c.frames * 4);
        close_tap(tap);
    }
}

TEST_F(TapTest, HeaderIsWrittenByteForByte) {
    uint32_t before = (uint32_t)time(nullptr);
    VividTap *tap = publish("Quaverly-BX", "master", 2, 0, 47999.6);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("quaverly-bx", "master"));
    ASSERT_TRUE(file.ok());
    // The default capacity of 65536 stereo frames of 4-byte floats, after the header: 256 + 524288
    // = 524544 bytes.
    EXPECT_EQ(file.size(), 256u + 65536u * 2 * 4);
    EXPECT_EQ(memcmp(file.bytes(), "VTAP", 4), 0);
    // Version 1 at offset 4 and header size 256 at offset 8; tap_bytes below builds planted files
    // with the same values.
    EXPECT_EQ(file.u32(4), 1u);
    EXPECT_EQ(file.u32(8), 256u);
    EXPECT_EQ(file.u32(12), 2u);
    // The requested 47999.6 is stored as the integer 48000.
    EXPECT_EQ(file.u32(16), 48000u);
    EXPECT_EQ(file.u32(20), 65536u);
    // Publisher pid at 24 and alive flag at 28. Listing, opening and replacing all judge a file by
    // these two fields.
    EXPECT_EQ((int32_t)file.u32(24), (int32_t)getpid());
    EXPECT_EQ(file.u32(28), 1u);
    // The app field holds the 11-byte reduced app name, so the loop below checks that bytes 43..63
    // are zero padding.
    EXPECT_EQ(file.text(32, 32), "quaverly-bx");
    EXPECT_EQ(file.text(64, 32), "master");
    for (size_t i = 32 + 11; i < 64; i++) EXPECT_EQ(file.bytes()[i], 0) << "app padding at " << i;
    // A fresh tap has written nothing: write index at 96, engine frame at 104 and peak at 112 are
    // all zero.
    EXPECT_EQ(file.u64(96), 0u);
    EXPECT_EQ(file.u64(104), 0u);
    EXPECT_EQ(file.u32(112), 0u);
    // The u32 at 116 is a seconds timestamp taken during publish, bracketed between two time()
    // readings.
    EXPECT_GE(file.u32(116), before);
    EXPECT_LE(file.u32(116), (uint32_t)time(nullptr));
    // Bytes 120..255 are still zero. They include the eight listener slots, which start at 128 and
    // which no reader has taken yet.
    for (size_t i = 120; i < 256; i++)
        EXPECT_EQ(file.bytes()[i], 0) << "reserved or slot byte at " << i;
    struct stat info;
    ASSERT_EQ(stat(tap_path("quaverly-bx", "master").c_str(), &info), 0);
    // Read and write for every user: readers of other users map the file read-write to claim
    // listener slots.
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// The stored rate is floor(rate + 0.5): 44100.49 → 44100, 0.5 → 1 and 0.1 → 0. A rate of 0.1 is
// accepted although it stores 0, while 0.0 itself is refused in the next test.
TEST_F(TapTest, RateIsRoundedHalfUp) {
    struct Case {
        double rate;
        uint32_t stored;
    } cases[] = {{47999.6, 48000}, {44100.0, 44100}, {44100.49, 44100}, {0.5, 1}, {0.1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        VividTap *tap = publish("rate", "t", 1, 64, c.rate);
        ASSERT_NE(tap, nullptr);
        MappedFile file(tap_path("rate", "t"));
        EXPECT_EQ(file.u32(16), c.stored);
        close_tap(tap);
    }
}

// Every bad case fails with one fixed message: rates of zero, below zero, NaN or above 32 bits,
// channel counts other than 1 or 2, and an empty or null app or name.
TEST_F(TapTest, BadArgumentsAreRefusedWithTheMessage) {
    struct Case {
        const char *label, *app, *name;
        uint32_t channels;
        double rate;
    } cases[] = {
        {"zero rate", "a", "b", 2, 0.0},          {"negative rate", "a", "b", 2, -48000.0},
        {"NaN rate", "a", "b", 2, std::nan("")},  {"rate beyond 32 bits", "a", "b", 2, 1e12},
        {"three channels", "a", "b", 3, 48000.0}, {"no channels", "a", "b", 0, 48000.0},
        {"empty app", "", "b", 2, 48000.0},       {"null app", nullptr, "b", 2, 48000.0},
        {"empty name", "a", "", 1, 48000.0},      {"null name", "a", nullptr, 1, 48000.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        char error[128] = "old text";
        EXPECT_EQ(vivid_tap_publish(c.app, c.name, c.channels, 0, error, sizeof error, c.rate),
                  nullptr);
        EXPECT_STREQ(error, "A TAP NEEDS A NAME, 1 OR 2 CHANNELS AND A RATE");
        // A null error buffer with size 0 is accepted and changes nothing but the result.
        EXPECT_EQ(vivid_tap_publish(c.app, c.name, c.channels, 0, nullptr, 0, c.rate), nullptr);
    }
    char small[5];
    // A 5-byte buffer receives the first 4 characters and a terminator, as snprintf would cut
    // them.
    EXPECT_EQ(vivid_tap_publish("a", "b", 2, 0, small, sizeof small, 0.0), nullptr);
    EXPECT_STREQ(small, "A TA");
}

// Two instances of a plug-in in one host are two publishers in one process:
// neither may take the other's tap. What one of them left behind (its
// handle gone without closing, so its lock went) is replaced.
TEST_F(TapTest, SecondPublishInTheSameProcessIsRefusedUnlessTheFirstIsGone) {
    // Holds the name with a 65536-frame ring, so the replacement below is visibly smaller.
    VividTap *first = publish("dup", "t", 2, 65536);
    ASSERT_NE(first, nullptr);
    char error[128] = "";
    // The refused second publish must leave the file as it was: its capacity stays 65536, not the
    // 64 asked for.
    EXPECT_EQ(vivid_tap_publish("dup", "t", 2, 64, error, sizeof error, 48000.0), nullptr);
    EXPECT_STREQ(error, "dup.t IS ALREADY PUBLISHED");
    MappedFile untouched(tap_path("dup", "t"));
    ASSERT_TRUE(untouched.ok());
    EXPECT_EQ(untouched.u32(20), 65536u);

    // After this call the first handle still writes into its own mapping, but it no longer keeps
    // the name from being replaced.
    vivid__tap_drop_lock(first); // as if its owner had vanished without closing
    // The second publish replaces the file with a 64-frame ring. The path now names a new, smaller
    // file, as the size check below shows.
    VividTap *second = publish("dup", "t", 2, 64);
    ASSERT_NE(second, nullptr);
    MappedFile file(tap_path("dup", "t"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.u32(20), 64u);
    EXPECT_EQ(file.size(), 256u + 64 * 2 * 4);

    // The replaced handle keeps writing into its own, now unnamed, file: the
    // new tap neither shrinks under it nor receives its audio.
    std::vector<float> left(4096, 0.5f);
    // 4096 frames are far more than the new ring's 64. They land in the first handle's mapping
    // only, so the new file's write index at 96 stays 0. The returned 0.5 is that block's peak.
    EXPECT_FLOAT_EQ(vivid_tap_write(first, left.data(), nullptr, 4096, 0), 0.5f);
    EXPECT_EQ(file.u64(96), 0u);
    close_tap(first);
    // Closing the replaced handle must neither unlink the path, which now belongs to the second
    // tap, nor clear the second tap's alive flag.
    EXPECT_TRUE(exists(tap_path("dup", "t"))) << "closing the replaced tap deleted its successor";
    EXPECT_EQ(file.u32(28), 1u);
    close_tap(second);
    EXPECT_FALSE(exists(tap_path("dup", "t")));
}

// Publishers of one name racing from several processes: exactly one wins,
// every time, whatever the interleaving of their creates and checks.
TEST_F(TapTest, RacingPublishersOfOneNameNeverBothWin) {
    // Twenty rounds. Odd rounds start with a stale all-zero file at the path, so racers meet both
    // a missing file and one to be replaced.
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        if (round % 2) write_text(tap_path("race", "t"), std::string(256, '\0')); // stale file
        // ready: each child says it is poised. go: one 3-byte write releases all three at once.
        // result: one byte per child, 1 for a handle. release: winners keep the tap open until all
        // three have reported, so a loser cannot win just because the winner had already closed.
        int ready[2], go[2], release[2], result[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(release), 0);
        ASSERT_EQ(pipe(result), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 3; i++) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char byte = 0;
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
                VividTap *tap = vivid_tap_publish("race", "t", 2, 64, nullptr, 0, 48000.0);
                byte = tap ? 1 : 0;
                if (write(result[1], &byte, 1) != 1) _exit(3);
                // Blocks until the parent's 3-byte write on release; each child reads one byte.
                if (read(release[0], &byte, 1) != 1) _exit(3); // hold it until all have tried
                vivid_tap_close(tap);
                _exit(0);
            }
            children.push_back(child);
        }
        char bytes[3];
        for (int i = 0; i < 3; i++) ASSERT_EQ(read(ready[0], &bytes[i], 1), 1);
        // One write of three bytes satisfies all three one-byte reads, so the publishes start as
        // close together as scheduling allows.
        ASSERT_EQ(write(go[1], "xxx", 3), 3);
        int winners = 0;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(read(result[0], &bytes[i], 1), 1);
            winners += bytes[i];
        }
        // Exactly one handle among three racers, in every round and with either starting state.
        EXPECT_EQ(winners, 1);
        ASSERT_EQ(write(release[1], "xxx", 3), 3);
        for (pid_t child : children) waitpid(child, nullptr, 0);
        for (int fd :
             {ready[0], ready[1], go[0], go[1], release[0], release[1], result[0], result[1]})
            close(fd);
        // The winner's close removed its file. unlink clears whatever is left so the next round
        // starts as planned.
        unlink(tap_path("race", "t").c_str());
    }
}

// Which broadcast a tap carries: a note beside it, read back only for the
// publisher that wrote it, and gone with the tap.
TEST_F(TapTest, NoteNamesThePublishersBroadcastAndGoesWithTheTap) {
    VividTap *tap = publish("notes", "t");
    ASSERT_NE(tap, nullptr);
    EXPECT_EQ(vivid_tap_set_note(tap, "Vocals \xc2\xb7 sid 0a1b2c3d\tport 47494"), 1);
    VividTapInfo infos[8];
    // Notes are read through a listing entry, which carries the publisher's pid used for the match
    // below.
    int32_t count = vivid_tap_list(infos, 8);
    ASSERT_EQ(count, 1);
    char note[VIVID_TAP_NOTE_SIZE];
    EXPECT_GT(vivid_tap_note(&infos[0], note, sizeof note), 0);
    EXPECT_STREQ(note, "Vocals \xc2\xb7 sid 0a1b2c3d port 47494"); // the tab shown as a space
    VividTapInfo other = infos[0];
    // The same entry with another pid gets 0: a note is returned only for the pid that wrote it.
    other.pid = (int32_t)getppid();
    EXPECT_EQ(vivid_tap_note(&other, note, sizeof note), 0) << "another publisher's note";
    // The note lives beside the tap as app.name.note, and close removes it together with the tap
    // file.
    const std::string note_path = g_dir + "/notes.t.note";
    EXPECT_TRUE(exists(note_path));
    close_tap(tap);
    EXPECT_FALSE(exists(note_path));
    // A null handle sets no note and a null entry reads none; both return 0.
    EXPECT_EQ(vivid_tap_set_note(nullptr, "x"), 0);
    EXPECT_EQ(vivid_tap_note(nullptr, note, sizeof note), 0);
}

TEST_F(TapTest, LiveTapOfAnotherProcessIsNotReplaced) {
    VividTap *tap = publish("My Mix!", "Main Out");
    ASSERT_NE(tap, nullptr);
    float left[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    // Four frames written so the write index can be checked to be untouched after the child's
    // attempt.
    vivid_tap_write(tap, left, nullptr, 4, 0);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char error[128] = "";
        // A second process tries to publish the same names while this process's publisher is
        // alive. It exits 0 only when refused and sends the error text through the pipe.
        VividTap *second =
            vivid_tap_publish("My Mix!", "Main Out", 2, 0, error, sizeof error, 48000.0);
        // The write's result is not checked here; the parent's check that length > 0 stands in for
        // it.
        ssize_t ignored = write(pipe_ends[1], error, strlen(error));
        (void)ignored;
        _exit(second ? 1 : 0);
    }
    close(pipe_ends[1]);
    char message[128] = {0};
    ssize_t length = read(pipe_ends[0], message, sizeof message - 1);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process was allowed to publish";
    ASSERT_GT(length, 0);
    EXPECT_STREQ(message, "my-mix-.main-out IS ALREADY PUBLISHED");

    MappedFile file(tap_path("my-mix-", "main-out"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ((int32_t)file.u32(24), (int32_t)getpid());
    // The write index is still 4 from the write above: the refused child changed nothing in the
    // file.
    EXPECT_EQ(file.u64(96), 4u);
}

TEST_F(TapTest, TapOfADeadPublisherIsReplaced) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VividTap *tap = vivid_tap_publish("gone", "t", 2, 64, nullptr, 0, 48000.0);
        // Only the first of the 100 samples is 0.5; the rest are zero-initialised.
        float left[100] = {0.5f};
        // The engine frame is 7. If publish failed, tap is null and the write does nothing; the
        // exit status reports that case.
        vivid_tap_write(tap, left, nullptr, 100, 7);
        _exit(tap ? 0 : 1); // dies without closing: the file stays, marked alive
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        MappedFile left_behind(tap_path("gone", "t"));
        ASSERT_TRUE(left_behind.ok());
        EXPECT_EQ(left_behind.u32(28), 1u);
        EXPECT_EQ((int32_t)left_behind.u32(24), (int32_t)child);
    }
    // Republished as mono with 128 frames. The header shows this process's pid, the new geometry
    // and a write index reset to 0.
    VividTap *tap = publish("gone", "t", 1, 128);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("gone", "t"));
    EXPECT_EQ((int32_t)file.u32(24), (int32_t)getpid());
    EXPECT_EQ(file.u32(12), 1u);
    EXPECT_EQ(file.u32(20), 128u);
    EXPECT_EQ(file.u64(96), 0u);
}

TEST_F(TapTest, InvalidOrEndedFilesAreReplaced) {
    struct Case {
        const char *label;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"short text", "not a tap"},
        {"256 bytes of zeros", std::string(256, '\0')},
    };
    // Each file is replaced; the handle is closed again so the next case starts with no publisher.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_text(tap_path("old", "t"), c.content);
        VividTap *tap = publish("old", "t", 2, 64);
        ASSERT_NE(tap, nullptr);
        close_tap(tap);
    }
    // A valid tap whose alive bit is clear, though its process lives, and that
    // no publisher holds any more.
    VividTap *ended = publish("old", "t", 2, 64);
    ASSERT_NE(ended, nullptr);
    std::string bytes = read_text(tap_path("old", "t"));
    close_tap(ended);
    write_text(tap_path("old", "t"), bytes);
    {
        MappedFile file(tap_path("old", "t"));
        // alive 0 with the parent's pid, a process that is running. Replacement is still allowed,
        // because a cleared alive flag marks the tap ended.
        file.put_u32(28, 0);
        file.put_u32(24, (uint32_t)getppid());
    }
    // The handle is remembered by publish() and closed in TearDown.
    EXPECT_NE(publish("old", "t", 2, 64), nullptr);
}

// The tap directory is shared by every user: whatever another user plants
// under a tap's name must never be opened, truncated or created through.
TEST_F(TapTest, PlantedNonRegularFilesAreRefused) {
    // A plain file outside the tap directory. A publisher that followed a planted link would
    // overwrite it.
    const std::string victim = g_root + "/victim";
    const std::string missing = g_root + "/created-through-link";
    const std::string path = tap_path("app", "tap");
    struct Case {
        const char *label;
        void (*plant)(const std::string &path, const std::string &victim,
                      const std::string &missing);
    } cases[] = {
        {"symlink to a file",
         [](const std::string &p, const std::string &v, const std::string &) {
             ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         }},
        {"dangling symlink",
         [](const std::string &p, const std::string &, const std::string &m) {
             ASSERT_EQ(symlink(m.c_str(), p.c_str()), 0);
         }},
        {"directory", [](const std::string &p, const std::string &,
                         const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
        {"fifo", [](const std::string &p, const std::string &,
                    const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    // A first successful publish creates the tap directory, so the planted entries can be made
    // inside it.
    ASSERT_NE(publish("setup", "dir"), nullptr); // makes the directory
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_text(victim, "precious bytes");
        c.plant(path, victim, missing);
        char error[600] = "";
        // Every kind of planted entry fails with the same directory-level text, and the 600-byte
        // buffer holds it whole.
        EXPECT_EQ(vivid_tap_publish("app", "tap", 2, 0, error, sizeof error, 48000.0), nullptr);
        EXPECT_EQ(std::string(error), "COULD NOT WRITE " + g_dir);
        // The victim keeps its bytes, the dangling link's target was not created, and the planted
        // entry itself is left in place.
        EXPECT_EQ(read_text(victim), "precious bytes");
        EXPECT_FALSE(exists(missing));
        EXPECT_TRUE(exists(path)) << "the planted entry was removed";
        // A link or fifo goes with unlink, and the planted directory with rmdir.
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
}

// Run as root, a child that drops to another user meets root's files.
TEST_F(TapTest, AnotherUsersDeadTapIsReusedInPlace) {
    // Without root no second user exists to act as, so the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // Root's child publishes a 64-frame stereo tap, writes nothing and dies; the file belongs to
    // root.
    ASSERT_TRUE(died_publishing("shared", "t", 2, 64, 0)); // root's publisher died
    struct stat before;
    ASSERT_EQ(stat(tap_path("shared", "t").c_str(), &before), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Group before user: once the uid is dropped, setgid would no longer be permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        // User 65534 publishes the same names. The test expects the same inode afterwards, so the
        // existing file is taken over rather than deleted and created anew.
        VividTap *mine = vivid_tap_publish("shared", "t", 1, 128, nullptr, 0, 48000.0);
        if (!mine) _exit(11);
        MappedFile file(tap_path("shared", "t"));
        struct stat after;
        bool same_file =
            stat(tap_path("shared", "t").c_str(), &after) == 0 && after.st_ino == before.st_ino;
        // The header must show this process's pid and one channel. The size is 256 + 128 × 4 =
        // 768, which happens to equal the old 256 + 64 × 8 = 768.
        bool header_ok = file.ok() && (int32_t)file.u32(24) == (int32_t)getpid() &&
                         file.u32(12) == 1 && file.size() == 256 + 128 * 4;
        vivid_tap_close(mine);
        // Exit codes: 10 no second user, 11 refused, 12 another file, 13 wrong header, 0 success.
        _exit(!same_file ? 12 : !header_ok ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no second user, 11: refused, 12: other file, 13: header";
}

// Another user's dead tap is taken over in place, while readers may still map
// the old file whole: it must never get shorter under them, not even for a
// moment, and its old header is cleared through the mapping.
TEST_F(TapTest, ReusedFileNeverShrinksAndGetsAFreshHeader) {
    // Case one: old stereo 65536 frames gives 524544 bytes, new mono 128 frames needs 768, so the
    // file stays at 524544. Case two: old mono 64 gives 512 bytes, new stereo 1024 needs 8448, so
    // it grows to 8448.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    struct Case {
        const char *label;
        uint32_t old_channels;
        int32_t old_capacity;
        uint32_t channels;
        int32_t capacity;
    } cases[] = {
        {"needs less room", 2, 65536, 1, 128},
        {"needs more room", 1, 64, 2, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = tap_path("reuse", "t");
        // Root's publisher died after 1000 loud frames.
        ASSERT_TRUE(died_publishing("reuse", "t", c.old_channels, c.old_capacity, 1000));
        // Mapped before the takeover at the old size. The checks below and the toucher read
        // through this mapping.
        MappedFile view(path); // the whole old file, as a reader maps it
        ASSERT_TRUE(view.ok());
        const size_t old_size = view.size();
        // Listener slot 0 is pid at 128 and heartbeat at 132. It is made to look like a fresh
        // listener of this process.
        view.put_u32(128, (uint32_t)getpid()); // with a listener still in its slot
        view.put_u32(132, (uint32_t)time(nullptr));
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
            VividTap *mine =
                vivid_tap_publish("reuse", "t", c.channels, c.capacity, nullptr, 0, 48000.0);
            if (!mine) _exit(11);
            float quiet[10] = {0.125f};
            // Only the first of the 10 samples is 0.125, so the new peak is 0.125 and the write
            // index becomes 10.
            vivid_tap_write(mine, quiet, nullptr, 10, 0);
            // Closing would clear the alive flag; without closing, the new header stays in place
            // for the checks below.
            _exit(0); // leaves its header in the file for the checks below
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no second user, 11: refused";

        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "taken over in place";
        const size_t needed = 256 + (size_t)c.capacity * c.channels * 4;
        // The file keeps the larger of its old size and what the new geometry needs.
        EXPECT_EQ((size_t)after.st_size, std::max(old_size, needed));
        EXPECT_EQ((int32_t)view.u32(24), (int32_t)child);
        EXPECT_EQ(view.u32(12), c.channels);
        EXPECT_EQ(view.u32(20), (uint32_t)c.capacity);
        EXPECT_EQ(view.u64(96), 10u);
        // The u64 at 120 equals the write index once a block is complete.
        EXPECT_EQ(view.u64(120), 10u);
        // 0x3e000000 is the single-precision bit pattern of 0.125. The old publisher's 0.5 peak
        // did not survive.
        EXPECT_EQ(view.u32(112), 0x3e000000u) << "the old peak is gone; 0.125 since";
        EXPECT_EQ(view.u32(128), 0u) << "the old listener slot is cleared";
        EXPECT_EQ(view.u32(132), 0u);

        // The old mapping's last page is still backed by the file.
        pid_t toucher = fork();
        ASSERT_GE(toucher, 0);
        if (toucher == 0) {
            volatile uint8_t last = view.bytes()[old_size - 1];
            (void)last;
            _exit(0);
        }
        ASSERT_EQ(waitpid(toucher, &status, 0), toucher);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a reader of the old file faulted (signal "
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
        // Removed so the next case's dead publisher starts from no file.
        unlink(path.c_str());
    }
}

TEST_F(TapTest, NewDirectoryIsWorldWritableAndSticky) {
    // Starts with no tap directory; ENOENT covers a directory that was never created.
    ASSERT_EQ(rmdir(g_dir.c_str()) == 0 || errno == ENOENT, true);
    // With umask 022, a plain mkdir of mode 01777 would give 01755. The expected 01777 shows the
    // mode is set whatever the umask.
    mode_t old_mask = umask(022);
    VividTap *tap = publish("dir", "t");
    umask(old_mask);
    ASSERT_NE(tap, nullptr);
    struct stat info;
    ASSERT_EQ(stat(g_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
}

TEST_F(TapTest, UncreatableDirectoryFailsWithTheMessage) {
    // Removing the directory and putting a file in its place makes it uncreatable.
    empty_dir(g_dir);
    // The directory was emptied just before, so rmdir succeeds and a file can take its name.
    ASSERT_EQ(rmdir(g_dir.c_str()), 0);
    write_text(g_dir, "a file where the directory should be");
    char error[600] = "";
    EXPECT_EQ(vivid_tap_publish("a", "b", 2, 0, error, sizeof error, 48000.0), nullptr);
    EXPECT_EQ(std::string(error), "COULD NOT WRITE " + g_dir);
    ASSERT_EQ(unlink(g_dir.c_str()), 0);
}

// A 1024-frame stereo ring; frame i is stored as left then right at float index 2i.
TEST_F(TapTest, WriteStoresInterleavedFramesThenAdvancesTheIndex) {
    VividTap *tap = publish("w", "stereo", 2, 1024);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("w", "stereo"));
    float left[512], right[512];
    for (int i = 0; i < 512; i++) {
        // left i/1024 and right −i/2048 are exactly representable, so the comparisons below use
        // exact equality.
        left[i] = (float)i / 1024.0f;
        right[i] = -(float)i / 2048.0f;
    }
    // One sample is made the block's largest magnitude, 0.875. The others stay below 0.5: the
    // largest left is 511/1024 and the largest right magnitude is 511/2048.
    left[100] = -0.875f;
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, right, 512, 1000), 0.875f);
    EXPECT_EQ(file.u64(96), 512u);
    // The engine frame at 104 is the caller's engine frame plus the block length: 1000 + 512 =
    // 1512.
    EXPECT_EQ(file.u64(104), 1512u);
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(file.sample(2 * i), left[i]) << i;
        ASSERT_EQ(file.sample(2 * i + 1), right[i]) << i;
    }
    // The returned value is the peak of this block alone, 9/1024. The stored peak at 112 keeps
    // 0.875 until a tick takes it.
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, nullptr, 10, 5000), 9.0f / 1024.0f)
        << "the peak of this block alone";
    EXPECT_EQ(file.u64(96), 522u);
    // The engine frame follows the frame passed with the latest block, 5000 + 10 = 5010; it does
    // not add to the earlier 1512.
    EXPECT_EQ(file.u64(104), 5010u);
    // Float 2 × 512 + 1 is frame 512's right sample. With a null right pointer it holds left[0].
    EXPECT_EQ(file.sample(2 * 512 + 1), left[0]) << "a null right channel repeats the left";
}

TEST_F(TapTest, MonoStoresLeftButPeakSeesBoth) {
    VividTap *tap = publish("w", "mono", 1, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("w", "mono"));
    float left[3] = {0.1f, 0.2f, 0.3f}, right[3] = {0.0f, -0.9f, 0.0f};
    // The returned peak looks at both channels and reports 0.9 from right[1], although a mono tap
    // stores only the left samples.
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, right, 3, 0), 0.9f);
    for (int i = 0; i < 3; i++) EXPECT_EQ(file.sample(i), left[i]);
    // Float 3 lies beyond the three frames written, and the fresh ring is zero there.
    EXPECT_EQ(file.sample(3), 0.0f);
}

// Frame f is stored in ring slot f & 63. The block of frames 60..67 fills slots 60..63 and then
// 0..3, so slot 3 holds 67 and slot 4 still holds 4.
TEST_F(TapTest, RingWrapsAtTheCapacity) {
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        VividTap *tap = publish("wrap", "t", channels, 64);
        ASSERT_NE(tap, nullptr);
        MappedFile file(tap_path("wrap", "t"));
        std::vector<float> frames(200);
        for (size_t i = 0; i < frames.size(); i++) frames[i] = (float)i;
        // 60 frames, then a block crossing the end, then one longer than the ring.
        vivid_tap_write(tap, frames.data(), nullptr, 60, 0);
        vivid_tap_write(tap, frames.data() + 60, nullptr, 8, 60); // frames 60..67
        EXPECT_EQ(file.sample(3 * channels), 67.0f) << "frame 64 + 3 sits where frame 3 was";
        EXPECT_EQ(file.sample(4 * channels), 4.0f);
        EXPECT_EQ(file.sample(63 * channels), 63.0f);
        // A 200-frame block is longer than the ring. Only its last 64 frames, 204..267, remain,
        // and frame f carries the value f − 68.
        vivid_tap_write(tap, frames.data(), nullptr, 200, 68); // frames 68..267 hold 0..199
        EXPECT_EQ(file.u64(96), 268u);
        for (uint64_t f = 268 - 64; f < 268; f++)
            ASSERT_EQ(file.sample((f & 63) * channels), (float)(f - 68)) << f;
        close_tap(tap);
    }
}

// The stored peak at 112 only rises with writes; a tick hands the peak out and resets it.
TEST_F(TapTest, PeakIsRaisedByWritesAndTakenByTicks) {
    VividTap *tap = publish("peak", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("peak", "t"));
    float loud[2] = {0.5f, -0.75f}, quiet[2] = {0.25f, 0.125f}, bad[2] = {std::nanf(""), 0.0625f};
    // 0.75 is the magnitude of −0.75. The quieter block written next leaves the stored 0.75 in
    // place.
    vivid_tap_write(tap, loud, nullptr, 2, 0);
    vivid_tap_write(tap, quiet, nullptr, 2, 2);
    EXPECT_FLOAT_EQ(file.f32(112), 0.75f) << "a quieter block must not lower the peak";
    // A NaN sample is skipped, so the block's peak is 0.0625.
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, bad, nullptr, 2, 4), 0.0625f) << "NaN does not count";

    // Long blocks: NaN and infinities anywhere in them, the peak at either end.
    std::vector<float> left(67, 0.125f), right(67, -0.125f);
    left[5] = std::nanf("");
    right[40] = -std::nanf("");
    right[66] = -0.5f;
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left.data(), right.data(), 67, 6), 0.5f);
    left[0] = -0.625f;
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left.data(), right.data(), 67, 73), 0.625f);
    right[17] = -INFINITY;
    // −INFINITY is counted by its magnitude, so the returned peak is +infinity.
    EXPECT_EQ(vivid_tap_write(tap, left.data(), right.data(), 67, 140), INFINITY);

    float peak = -1.0f;
    // Zeroing the tick time lets the check below see the tick write it again.
    file.put_u32(116, 0);
    // The tick returns the listener count, 0 here, hands out the peak gathered so far (infinity)
    // and resets the stored peak to 0.
    EXPECT_EQ(vivid_tap_tick(tap, &peak), 0);
    EXPECT_EQ(peak, INFINITY);
    EXPECT_EQ(file.u32(112), 0u);
    EXPECT_NEAR((double)file.u32(116), (double)time(nullptr), 1.0);
    // A second tick with nothing written since reports a peak of 0.
    EXPECT_EQ(vivid_tap_tick(tap, &peak), 0);
    EXPECT_EQ(peak, 0.0f);
    vivid_tap_write(tap, quiet, nullptr, 2, 6);
    // With a null pointer the tick leaves the stored peak alone, so the 0.25 from the quiet block
    // stays.
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 0);
    EXPECT_FLOAT_EQ(file.f32(112), 0.25f) << "a tick without a peak pointer leaves the peak";
}

TEST_F(TapTest, OnlyLiveListenersAreCounted) {
    VividTap *tap = publish("listen", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("listen", "t"));
    uint32_t now = (uint32_t)time(nullptr);
    int32_t gone = (int32_t)dead_pid();
    // Eight slots of 8 bytes from offset 128: pid, then heartbeat seconds. A slot counts when its
    // pid is above 0, names a running process, and the heartbeat is at most 3 s old.
    struct Slot {
        int32_t pid;
        uint32_t beat;
        bool counted;
    } slots[8] = {
        {(int32_t)getpid(), now, true},      // this process, fresh
        {(int32_t)getppid(), now - 2, true}, // another live process, 2 s old
        {(int32_t)getpid(), now - 4, false}, // 4 s old
        {gone, now, false},                  // process gone
        {0, now, false},                     // free
        {-1, now, false},                    // not a process (would address every process)
        {(int32_t)getpid(), now + 1, false}, // heartbeat ahead of the clock wraps to a large age
        {(int32_t)getpid(), now - 1, true},
    };
    int expected = 0;
    for (int i = 0; i < 8; i++) {
        file.put_u32(128 + 8 * i, (uint32_t)slots[i].pid);
        file.put_u32(128 + 8 * i + 4, slots[i].beat);
        expected += slots[i].counted;
    }
    // The clock may tick between here and the count; slots 6 only moves towards counted then.
    int32_t counted = vivid_tap_tick(tap, nullptr);
    EXPECT_GE(counted, expected);
    EXPECT_LE(counted, expected + 1);
    // count_listeners_at takes the clock as an argument, so with the same now it is exact.
    EXPECT_EQ(vivid__tap_count_listeners_at(file.bytes(), now), expected);
    int32_t direct = vivid__tap_count_listeners(file.bytes());
    EXPECT_GE(direct, expected);
    EXPECT_LE(direct, expected + 1);
    // A null header counts no listeners rather than reading through null.
    EXPECT_EQ(vivid__tap_count_listeners(nullptr), 0);
}

TEST_F(TapTest, CloseEndsTheTapAndLeavesNoFile) {
    VividTap *tap = publish("close", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile reader(tap_path("close", "t"));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.u32(28), 1u);
    close_tap(tap);
    // The reader's mapping outlives the unlink. Close clears alive at 28 through the file, so
    // mappings still open see the end.
    EXPECT_EQ(reader.u32(28), 0u) << "a reader still mapping the file sees the end";
    EXPECT_FALSE(exists(tap_path("close", "t")));
    // The directory must be empty: no tap file and no note file remain after close.
    DIR *listing = opendir(g_dir.c_str());
    ASSERT_NE(listing, nullptr);
    int entries = 0;
    while (dirent *entry = readdir(listing))
        entries += strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
    closedir(listing);
    EXPECT_EQ(entries, 0);
}

TEST_F(TapTest, AnnounceJsonDescribesTheTap) {
    VividTap *tap = publish("My Mix!", "Main Out", 1, 64, 44100.0);
    ASSERT_NE(tap, nullptr);
    // Reduced names, the rate as an integer, the channel count and the full path, in this key
    // order with no spaces.
    const std::string expected =
        "{\"app\":\"my-mix-\",\"name\":\"main-out\",\"rate\":44100,\"channels\":1,\"path\":\"" +
        tap_path("my-mix-", "main-out") + "\"}";
    char buffer[700];
    EXPECT_EQ(vivid_tap_announce_json(tap, buffer, sizeof buffer), (int32_t)expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    char small[10];
    // The full length is returned even when the buffer is too small. As much as fits is written,
    // with a terminator: 10 bytes hold 9 characters.
    EXPECT_EQ(vivid_tap_announce_json(tap, small, sizeof small), (int32_t)expected.size());
    EXPECT_EQ(std::string(small), expected.substr(0, 9));
    // A one-byte buffer returns 0 rather than the needed length.
    EXPECT_EQ(vivid_tap_announce_json(tap, small, 1), 0);
    EXPECT_EQ(vivid_tap_announce_json(tap, nullptr, 100), 0);
}

TEST_F(TapTest, NullHandleAndEmptyWritesDoNothing) {
    float samples[4] = {1, 1, 1, 1};
    float peak = 5.0f;
    EXPECT_EQ(vivid_tap_write(nullptr, samples, samples, 4, 0), 0.0f);
    EXPECT_EQ(vivid_tap_tick(nullptr, &peak), 0);
    // A tick on a null handle still writes 0 through the peak pointer.
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(vivid_tap_tick(nullptr, nullptr), 0);
    vivid_tap_close(nullptr);
    EXPECT_STREQ(vivid_tap_name(nullptr), "");
    char buffer[64];
    EXPECT_EQ(vivid_tap_announce_json(nullptr, buffer, sizeof buffer), 0);

    VividTap *tap = publish("empty", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("empty", "t"));
    // A null left channel writes nothing, although a null right is allowed and repeats the left.
    EXPECT_EQ(vivid_tap_write(tap, nullptr, samples, 4, 0), 0.0f);
    EXPECT_EQ(vivid_tap_write(tap, samples, samples, 0, 0), 0.0f);
    EXPECT_EQ(vivid_tap_write(tap, samples, samples, -3, 0), 0.0f);
    // None of the refused writes moved the write index or raised the stored peak.
    EXPECT_EQ(file.u64(96), 0u);
    EXPECT_EQ(file.u32(112), 0u);
}

// ---- Reading ---------------------------------------------------------------

// Frame f carries its own number: left f mod 65536, right f / 65536 (both
// exact as floats), so a reader can tell which frame it got and whether its
// two samples belong together.
void frame_samples(uint64_t first, int32_t count, std::vector<float> &left,
                   std::vector<float> &right) {
    // left holds the low 16 bits and right the rest, both exact in a float below 2^24. Frame
    // 70000, for example, gives left 4464 and right 1.
    left.resize((size_t)count);
    right.resize((size_t)count);
    for (int32_t i = 0; i < count; i++) {
        left[(size_t)i] = (float)((first + (uint64_t)i) & 0xffff);
        right[(size_t)i] = (float)((first + (uint64_t)i) >> 16);
    }
}

// Writes frames first .. first + count - 1 with engine frame first + offset.
void write_numbered(VividTap *tap, uint64_t first, int32_t count, uint64_t offset = 0) {
    std::vector<float> left, right;
    frame_samples(first, count, left, right);
    // Each block's engine frame is first + offset, so a reader's engine frame can be checked
    // against the frame numbers it returned.
    vivid_tap_write(tap, left.data(), right.data(), count, first + offset);
}

// The frame number that the stereo frame at destination[2 * i] carries, or
// UINT64_MAX when its samples are not a frame number.
uint64_t frame_number(const float *stereo, int32_t i) {
    // Either sample outside [0, 65536) or with a fraction gives UINT64_MAX. NaN fails every
    // comparison, so it lands there too and stray data is flagged rather than read as a number.
    float low = stereo[2 * i], high = stereo[2 * i + 1];
    if (!(low >= 0.0f && low < 65536.0f && high >= 0.0f && high < 65536.0f) ||
        low != std::floor(low) || high != std::floor(high))
        return UINT64_MAX;
    return (uint64_t)low | (uint64_t)high << 16;
}

class TapReaderTest : public TapTest {
protected:
    // Readers are closed first; then the base class closes the taps and empties the directory.
    void TearDown() override {
        for (VividTapReader *reader : readers_) vivid_tap_reader_close(reader);
        TapTest::TearDown();
    }
    VividTapReader *open_reader(const char *app, const char *name) {
        VividTapReader *reader = vivid_tap_open(app, name);
        if (reader) readers_.push_back(reader);
        return reader;
    }
    void close_reader(VividTapReader *reader) {
        // Removed from the list before closing so TearDown does not close it a second time.
        readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
        vivid_tap_reader_close(reader);
    }
    std::vector<VividTapInfo> list(int32_t capacity = 32) {
        std::vector<VividTapInfo> infos((size_t)capacity);
        int32_t count = vivid_tap_list(infos.data(), capacity);
        // A negative count from vivid_tap_list is treated as an empty listing.
        infos.resize((size_t)std::max(count, 0));
        return infos;
    }
    std::vector<VividTapReader *> readers_;
};

TEST_F(TapReaderTest, ReadingStartsAtTheLiveEdge) {
    VividTap *tap = publish("edge", "t", 2, 0);
    ASSERT_NE(tap, nullptr);
    // 20 blocks of 500 frames, 0..9999, each at engine frame = frame + 7000. The last block ends
    // at engine frame 17000.
    for (uint64_t f = 0; f < 10000; f += 500) write_numbered(tap, f, 500, 7000);
    VividTapReader *reader = open_reader("edge", "t");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(vivid_tap_reader_engine_frame(reader), 17000u) << "the engine frame of the edge";

    std::vector<float> out(2 * 512, -1.0f);
    uint64_t lost = 0;
    // A reader opened after the writes sees none of the 10000 frames. The read returns 0 and
    // leaves out untouched.
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 512, &lost), 0) << "no backlog at open";
    EXPECT_EQ(out[0], -1.0f);
    write_numbered(tap, 10000, 300, 7000);
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 512, &lost), 300);
    for (int32_t i = 0; i < 300; i++) ASSERT_EQ(frame_number(out.data(), i), 10000u + i) << i;
    EXPECT_EQ(out[2 * 300], -1.0f) << "nothing beyond the frames returned is touched";
    // After 300 frames the reader's engine frame is 17000 + 300 = 17300.
    EXPECT_EQ(vivid_tap_reader_engine_frame(reader), 17300u);
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 512, &lost), 0);

    write_numbered(tap, 10300, 1000, 7000);
    // 1000 frames are waiting but only 512 are asked for. The engine frame advances to 17300 + 512
    // = 17812, matching the frames actually read.
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 512, &lost), 512) << "at most what was asked";
    EXPECT_EQ(frame_number(out.data(), 0), 10300u);
    EXPECT_EQ(vivid_tap_reader_engine_frame(reader), 17812u) << "follows the frames read";
    // The remaining 1000 − 512 = 488 come next; the last is 10300 + 999 = 11299.
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 512, &lost), 488);
    EXPECT_EQ(frame_number(out.data(), 487), 11299u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(vivid_tap_reader_channels(reader), 2u);
    EXPECT_EQ(vivid_tap_reader_rate(reader), 48000.0);
}

// A second mapping of a published tap, to leave its header where a publisher
// preempted in the middle of a block leaves it: the claim already counts the
// block, the write index not yet, and the engine frame counts it once the
// samples are copied.
class HeaderInFlight {
public:
    // Maps the published file a second time through the library's own path and map helpers, so
    // these atomics alias the publisher's header fields.
    HeaderInFlight(const char *app, const char *name) {
        char path[VIVID_TAP_PATH_SIZE];
        if (vivid__tap_path(vivid__tap_ensure_dir(), app, name, path))
            map_ = vivid__tap_map_existing(path, &size_);
    }
    ~HeaderInFlight() {
        if (map_) munmap(map_, size_);
    }
    bool mapped() const { return map_ != nullptr; }
    // Stores claim = write index + frames, marking a block begun but not published. With
    // samples_copied, the engine frame field also advances by frames, as it would once the samples
    // are in.
    void begin_block(uint64_t frames, bool samples_copied) {
        uint64_t w = field(VIVID_TAP_OFF_WRITE_INDEX)->load();
        field(VIVID_TAP_OFF_CLAIM)->store(w + frames);
        if (samples_copied) field(VIVID_TAP_OFF_ENGINE_FRAME)->fetch_add(frames);
    }
    // Completes the pending block. When the engine frame has not advanced yet, the missing claim −
    // w frames are added first, and then the write index is set to the claim. A claim not past the
    // write index means nothing is pending.
    void finish_block() {
        uint64_t claim = field(VIVID_TAP_OFF_CLAIM)->load();
        uint64_t w = field(VIVID_TAP_OFF_WRITE_INDEX)->load();
        if (claim <= w) return;
        auto *engine = field(VIVID_TAP_OFF_ENGINE_FRAME);
        if (engine_behind_) engine->fetch_add(claim - w);
        field(VIVID_TAP_OFF_WRITE_INDEX)->store(claim);
    }
    void finish_after_copying() { engine_behind_ = true; }

private:
    // Reads the 8-byte field in place as an atomic through the mapping.
    std::atomic<uint64_t> *field(size_t offset) {
        return reinterpret_cast<std::atomic<uint64_t> *>(vivid__tap_u64_field(map_, offset));
    }
    uint8_t *map_ = nullptr;
    size_t size_ = 0;
    bool engine_behind_ = false;
};

TEST_F(TapReaderTest, ReadingPairsTheEngineFrameRightWhileABlockIsInFlight) {
    struct Case {
        const char *what;
        uint64_t offset;     // the engine frame of frame 0 for the frames read
        bool samples_copied; // the block in flight has stored its engine frame
    } cases[] = {
        {"copying samples", 7000, false},
        {"engine frame stored", 7000, true},
        {"copying samples after a jump", 90000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VividTap *tap = publish("flight", "t", 2, 0);
        ASSERT_NE(tap, nullptr);
        // 1000 frames at engine frame + 7000, written before the reader opens, so it starts at
        // frame 1000.
        write_numbered(tap, 0, 1000, 7000);
        VividTapReader *reader = open_reader("flight", "t");
        ASSERT_NE(reader, nullptr);
        HeaderInFlight header("flight", "t");
        ASSERT_TRUE(header.mapped());

        // 300 more frames. The third case jumps to frame + 90000, so the reader must take the
        // engine frame from the header, not count from what it saw at open.
        write_numbered(tap, 1000, 300, c.offset);
        // Claims 480 frames past the write index without publishing them, as a publisher stopped
        // in mid-block would leave things.
        header.begin_block(480, c.samples_copied);
        std::vector<float> out(2 * 1024);
        uint64_t lost = 0;
        ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, &lost), 300) << "reading never waits";
        EXPECT_EQ(frame_number(out.data(), 299), 1299u);
        // 1300 frames read plus the offset: 8300 or 91300. In the engine-frame-stored case the
        // header already says 480 more, yet the reader still pairs its engine frame with the
        // frames it returned.
        EXPECT_EQ(vivid_tap_reader_engine_frame(reader), 1300u + c.offset);

        // When the samples were not yet counted, finish_block adds the 480 to the engine frame
        // before publishing.
        if (!c.samples_copied) header.finish_after_copying();
        header.finish_block();
        ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, &lost), 480);
        // 1780 = 1300 + 480 frames, plus the offset.
        EXPECT_EQ(vivid_tap_reader_engine_frame(reader), 1780u + c.offset) << "confirmed again";
        EXPECT_EQ(lost, 0u);
        close_reader(reader);
        close_tap(tap);
    }
}

TEST_F(TapReaderTest, OvertakenReaderLosesTheExcessAndGetsTheOldestFramesLeft) {
    VividTap *tap = publish("over", "t", 2, 65536);
    ASSERT_NE(tap, nullptr);
    // 123 frames before the reader opens, so its position starts at 123.
    write_numbered(tap, 0, 123);
    VividTapReader *reader = open_reader("over", "t");
    ASSERT_NE(reader, nullptr);
    // Fourteen blocks of 5000 take the write index to 70123. The oldest frame left in the
    // 65536-frame ring is 70123 − 65536 = 4587 = 123 + 4464, so 4464 frames are lost.
    for (uint64_t f = 123; f < 123 + 70000; f += 5000)
        write_numbered(tap, f, (int32_t)std::min<uint64_t>(5000, 123 + 70000 - f));

    std::vector<float> out(2 * 1024);
    uint64_t lost = 10; // the counter is added to, not overwritten
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, &lost), 1024);
    EXPECT_EQ(lost, 10u + 4464u);
    for (int32_t i = 0; i < 1024; i++)
        ASSERT_EQ(frame_number(out.data(), i), 123u + 4464u + i) << "oldest frames in the ring";
    // A null lost pointer is accepted. The reader carries on from where the last read ended.
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, nullptr), 1024) << "no counter is fine";
    EXPECT_EQ(frame_number(out.data(), 0), 123u + 4464u + 1024u) << "reading goes on in order";
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 1024, &lost), 1024);
    // Within the ring now, this read loses nothing, and the counter keeps its earlier total.
    EXPECT_EQ(lost, 10u + 4464u);
}

TEST_F(TapReaderTest, MonoFillsOneFloatPerFrameAndStereoTwo) {
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        VividTap *tap = publish("chan", "t", channels, 64);
        ASSERT_NE(tap, nullptr);
        VividTapReader *reader = open_reader("chan", "t");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(vivid_tap_reader_channels(reader), channels);
        // Two blocks crossing the end of the 64-frame ring.
        float left[50], right[50];
        for (int i = 0; i < 50; i++) {
            left[i] = 0.25f + (float)i;
            right[i] = -0.5f - (float)i;
        }
        // The first 50 frames go to ring slots 0..49. The read just below consumes them into a
        // temporary buffer sized for stereo.
        vivid_tap_write(tap, left, right, 50, 0);
        ASSERT_EQ(vivid_tap_read(reader, std::vector<float>(100).data(), 50, nullptr), 50);
        // Frames 50..99 fill slots 50..63 and then 0..35, crossing the end of the ring.
        vivid_tap_write(tap, left, right, 50, 50);
        std::vector<float> out(2 * 60, 99.0f);
        // 60 asked, 50 available. Mono fills out[i], while stereo fills out[2i] and out[2i + 1].
        ASSERT_EQ(vivid_tap_read(reader, out.data(), 60, nullptr), 50);
        for (int i = 0; i < 50; i++) {
            if (channels == 2) {
                ASSERT_EQ(out[(size_t)2 * i], left[i]) << i;
                ASSERT_EQ(out[(size_t)2 * i + 1], right[i]) << i;
            } else {
                ASSERT_EQ(out[(size_t)i], left[i]) << i;
            }
        }
        EXPECT_EQ(out[(size_t)50 * channels], 99.0f) << "floats past the frames are untouched";
        close_reader(reader);
        close_tap(tap);
    }
}

TEST_F(TapReaderTest, ClosedTapEndsReadersAndLeavesTheListing) {
    VividTap *tap = publish("end", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    VividTapReader *reader = open_reader("end", "t");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(list().size(), 1u);
    write_numbered(tap, 0, 10);
    close_tap(tap);
    float out[2 * 16];
    EXPECT_EQ(vivid_tap_read(reader, out, 16, nullptr), -1) << "the end wins over unread frames";
    EXPECT_EQ(vivid_tap_read(reader, out, 16, nullptr), -1);
    EXPECT_EQ(vivid__tap_reader_end(reader), VIVID_TAP_END_CLOSED);
    // A closed tap cannot be opened again, and it no longer appears in a listing.
    EXPECT_EQ(vivid_tap_open("end", "t"), nullptr);
    EXPECT_TRUE(list().empty());
}

TEST_F(TapReaderTest, ListingDescribesLiveTaps) {
    VividTap *tap = publish("My Mix!", "Main Out", 1, 100, 44100.0);
    ASSERT_NE(tap, nullptr);
    // Names are reduced before lookup, so other casings of the same words open the same tap.
    VividTapReader *first = open_reader("my mix!", "MAIN OUT");
    VividTapReader *second = open_reader("My Mix!", "Main Out");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<VividTapInfo> infos = list();
    ASSERT_EQ(infos.size(), 1u);
    const VividTapInfo &info = infos[0];
    EXPECT_STREQ(info.app, "my-mix-");
    EXPECT_STREQ(info.name, "main-out");
    EXPECT_EQ(info.channels, 1u);
    EXPECT_EQ(info.rate, 44100.0);
    // The capacity asked for, 100, is rounded to 128.
    EXPECT_EQ(info.capacity, 128u);
    // Each reader holds its own listener slot, so two are counted. Closing one drops the count to
    // 1.
    EXPECT_EQ(info.listeners, 2);
    EXPECT_EQ(info.pid, (int32_t)getpid());
    EXPECT_EQ(std::string(info.path), tap_path("my-mix-", "main-out"));
    close_reader(first);
    EXPECT_EQ(list()[0].listeners, 1);

    // Names that fill their fields without a terminator come back cut and terminated.
    MappedFile file(tap_path("my-mix-", "main-out"));
    // Fills both 32-byte name fields with 'x' and no terminator. The listing copies at most 31
    // characters and terminates them.
    memset(file.bytes() + 32, 'x', 64);
    infos = list();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(std::string(infos[0].app), std::string(31, 'x'));
    EXPECT_EQ(std::string(infos[0].name), std::string(31, 'x'));
}

TEST_F(TapReaderTest, ListingStopsAtItsCapacity) {
    const char *names[] = {"a", "b", "c", "d", "e"};
    for (const char *name : names) ASSERT_NE(publish("five", name), nullptr);
    EXPECT_EQ(list(2).size(), 2u);
    EXPECT_EQ(list(10).size(), 5u);
    VividTapInfo one;
    // A capacity of zero or below, or a null array, returns 0 without writing.
    EXPECT_EQ(vivid_tap_list(&one, 0), 0);
    EXPECT_EQ(vivid_tap_list(&one, -3), 0);
    EXPECT_EQ(vivid_tap_list(nullptr, 4), 0);
}

// A valid tap header for planting files: live or not depending on pid and alive.
std::string tap_bytes(int32_t pid, uint32_t alive, uint32_t channels = 2, uint32_t capacity = 64) {
    // A file image in the layout the header test reads: magic, version 1, header size 256,
    // geometry, then pid and alive, app "planted" and name "t". The rest is zero, including the
    // write index, and the ring is capacity × channels × 4 bytes.
    std::string bytes(256 + (size_t)capacity * channels * 4, '\0');
    auto put = [&](size_t offset, uint32_t value) {
        for (int i = 0; i < 4; i++) bytes[offset + i] = (char)(value >> (8 * i));
    };
    memcpy(&bytes[0], "VTAP", 4);
    put(4, 1);
    put(8, 256);
    put(12, channels);
    put(16, 48000);
    put(20, capacity);
    put(24, (uint32_t)pid);
    put(28, alive);
    memcpy(&bytes[32], "planted", 7);
    memcpy(&bytes[64], "t", 1);
    return bytes;
}

TEST_F(TapReaderTest, ListingDeletesOnlyTapsOfGonePublishers) {
    const int32_t gone = (int32_t)dead_pid();
    const int32_t living = (int32_t)getppid();
    // Running pid with alive 1, but the file stops at 300 bytes, short of its ring.
    std::string truncated = tap_bytes(living, 1);
    truncated.resize(300);
    std::string odd_capacity = tap_bytes(living, 1, 2, 96);
    std::string three_channels = tap_bytes(living, 1, 3, 64);
    std::string old_version = tap_bytes(gone, 1);
    // A version-2 file whose pid is gone; the listing keeps it even so.
    old_version[4] = 2;
    struct Case {
        const char *file;
        std::string content;
        bool deleted;
    } cases[] = {
        {"dead.t.tap", tap_bytes(gone, 1), true},
        {"dead-ended.t.tap", tap_bytes(gone, 0), true},
        {"no-pid.t.tap", tap_bytes(0, 1), true},
        {"negative-pid.t.tap", tap_bytes(-1, 1), true},
        {"ended-but-running.t.tap", tap_bytes(living, 0), false},
        {"dead-but-not-a-tap-name.t.tap.old", tap_bytes(gone, 1), false},
        {".tap", tap_bytes(gone, 1), false},
        {"short-ring.t.tap", truncated, false},
        {"odd-capacity.t.tap", odd_capacity, false},
        {"three-channels.t.tap", three_channels, false},
        {"version-2.t.tap", old_version, false},
        {"text.t.tap", "not a tap at all", false},
        {"empty.t.tap", "", false},
    };
    ASSERT_NE(publish("live", "t"), nullptr);
    for (const Case &c : cases) write_text(g_dir + "/" + c.file, c.content);

    std::vector<VividTapInfo> infos = list();
    // Only the real publisher's tap is listed; none of the planted files is reported.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_STREQ(infos[0].app, "live");
    for (const Case &c : cases) EXPECT_EQ(exists(g_dir + "/" + c.file), !c.deleted) << c.file;
    EXPECT_EQ(read_text(g_dir + "/text.t.tap"), "not a tap at all");
}

TEST_F(TapReaderTest, OpenRefusesAnythingButALiveTap) {
    const int32_t living = (int32_t)getppid();
    std::string short_ring = tap_bytes(living, 1);
    // One byte short of 256 + 64 × 8, so the ring does not fit.
    short_ring.resize(256 + 64 * 8 - 1);
    struct Case {
        const char *label;
        std::string content; // empty: no file at all
    } cases[] = {
        {"missing", ""},
        {"dead publisher", tap_bytes((int32_t)dead_pid(), 1)},
        {"ended", tap_bytes(living, 0)},
        {"ring cut short", short_ring},
        {"text", "VTAP but nothing else"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(tap_path("planted", "t").c_str());
        if (!c.content.empty()) write_text(tap_path("planted", "t"), c.content);
        EXPECT_EQ(vivid_tap_open("planted", "t"), nullptr);
    }
    // The same image with a running pid and alive 1 opens, although no publisher process holds it.
    write_text(tap_path("planted", "t"), tap_bytes(living, 1));
    VividTapReader *reader = open_reader("planted", "t");
    EXPECT_NE(reader, nullptr) << "the same bytes with a live publisher open";
    // Empty or null names are refused before any file is looked at.
    EXPECT_EQ(vivid_tap_open("", "t"), nullptr);
    EXPECT_EQ(vivid_tap_open(nullptr, "t"), nullptr);
    EXPECT_EQ(vivid_tap_open("planted", nullptr), nullptr);
}

// Whatever another user plants in the shared directory under a tap's name is
// never followed by a listing or an open, and never deleted.
TEST_F(TapReaderTest, PlantedLinksAndSpecialFilesAreNeitherFollowedNorDeleted) {
    VividTap *tap = publish("real", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    const std::string dead_target = g_root + "/dead-tap-elsewhere";
    const std::string dead_bytes = tap_bytes((int32_t)dead_pid(), 1);
    write_text(dead_target, dead_bytes);
    struct Case {
        const char *file;
        int kind; // 0: symlink to the dead tap, 1: symlink to the live tap, 2: fifo, 3: directory
    } cases[] = {
        {"dead.t.tap", 0},
        {"alias.t.tap", 1},
        {"fifo.t.tap", 2},
        {"dir.t.tap", 3},
    };
    for (const Case &c : cases) {
        std::string path = g_dir + "/" + c.file;
        // A link to a dead tap outside the directory, a link to the live tap, a fifo, and a
        // directory, all named like taps.
        int made = c.kind == 0   ? symlink(dead_target.c_str(), path.c_str())
                   : c.kind == 1 ? symlink(tap_path("real", "t").c_str(), path.c_str())
                   : c.kind == 2 ? mkfifo(path.c_str(), 0666)
                                 : mkdir(path.c_str(), 0777);
        ASSERT_EQ(made, 0) << c.file;
    }
    std::vector<VividTapInfo> infos = list();
    // alias.t.tap points at the live tap, yet the real tap is listed once: links are not followed.
    ASSERT_EQ(infos.size(), 1u) << "only the real tap, once";
    EXPECT_EQ(std::string(infos[0].path), tap_path("real", "t"));
    // Nothing is removed, although dead.t.tap leads to a file with a dead pid.
    for (const Case &c : cases) EXPECT_TRUE(exists(g_dir + "/" + c.file)) << c.file;
    EXPECT_EQ(read_text(dead_target), dead_bytes) << "the link's target is intact";
    EXPECT_EQ(vivid_tap_open("alias", "t"), nullptr) << "a link is not opened";
    EXPECT_EQ(vivid_tap_open("fifo", "t"), nullptr);
    EXPECT_EQ(vivid_tap_open("dir", "t"), nullptr);
}

TEST_F(TapReaderTest, NinthReaderReadsUncounted) {
    VividTap *tap = publish("nine", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    std::vector<VividTapReader *> readers;
    for (int i = 0; i < 9; i++) {
        readers.push_back(open_reader("nine", "t"));
        ASSERT_NE(readers.back(), nullptr);
    }
    std::set<int32_t> slots;
    // The first eight readers hold slots 0..7, one each. The ninth gets −1 but can still open and
    // read.
    for (int i = 0; i < 8; i++) slots.insert(vivid__tap_reader_slot(readers[(size_t)i]));
    EXPECT_EQ(slots, (std::set<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(vivid__tap_reader_slot(readers[8]), -1);
    // The tick counts only slot holders, so 8 and not 9.
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 8);

    write_numbered(tap, 0, 20);
    float out[2 * 32];
    EXPECT_EQ(vivid_tap_read(readers[8], out, 32, nullptr), 20) << "uncounted, but reading";
    // The slot is remembered before close_reader, so the tenth reader can be shown to reuse it.
    int32_t freed = vivid__tap_reader_slot(readers[3]);
    close_reader(readers[3]);
    // Closing a reader frees its slot at once, so the count drops to 7 without waiting for the
    // heartbeat to age.
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 7);
    VividTapReader *tenth = open_reader("nine", "t");
    ASSERT_NE(tenth, nullptr);
    EXPECT_EQ(vivid__tap_reader_slot(tenth), freed) << "a closed reader's slot is free again";
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 8);
}

TEST_F(TapReaderTest, SlotsOfGoneOrSilentReadersAreTakenOver) {
    VividTap *tap = publish("slots", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("slots", "t"));
    const int32_t other = (int32_t)getppid();
    const int32_t gone = (int32_t)dead_pid();
    struct Case {
        const char *label;
        int32_t pid;  // for the slot under test; every other slot holds a fresh reader
        uint32_t age; // seconds since its heartbeat
        bool taken;
    } cases[] = {
        {"free", 0, 0, true},
        {"reader's process gone", gone, 0, true},
        {"silent for 4 s", other, 4, true},
        {"silent for a long time", other, 100000, true},
        {"silent for 3 s", other, 3, false},
        {"fresh", other, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        uint32_t now = (uint32_t)time(nullptr);
        for (int slot = 0; slot < 8; slot++) {
            // Slot 5 gets the case's pid and age. The other seven hold fresh entries of the parent
            // process, so slot 5 is the only one a new reader could take.
            file.put_u32(128 + 8 * slot, slot == 5 ? (uint32_t)c.pid : (uint32_t)other);
            file.put_u32(128 + 8 * slot + 4, slot == 5 ? now - c.age : now);
        }
        VividTapReader *reader = open_reader("slots", "t");
        ASSERT_NE(reader, nullptr);
        // Taken when the pid is 0 or gone, or the heartbeat is 4 s or more old. At 3 s the slot is
        // still held, and the reader reads uncounted with −1.
        EXPECT_EQ(vivid__tap_reader_slot(reader), c.taken ? 5 : -1);
        if (c.taken) {
            // Slot 5 sits at 128 + 8 × 5 = 168: pid there and heartbeat at 172, both written with
            // this process's values.
            EXPECT_EQ((int32_t)file.u32(128 + 40), (int32_t)getpid());
            EXPECT_NEAR((double)file.u32(128 + 44), (double)time(nullptr), 1.0);
        }
        close_reader(reader);
        if (c.taken) {
            EXPECT_EQ(file.u32(128 + 40), 0u) << "close gives the slot back";
        }
    }
    // A slot that another process took over meanwhile is not freed by close.
    file.put_u32(128 + 8 * 2, 0);
    VividTapReader *reader = open_reader("slots", "t");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(vivid__tap_reader_slot(reader), 2);
    // Another pid is written into the slot after it was claimed. Close leaves a slot that no
    // longer holds this process's pid.
    file.put_u32(128 + 8 * 2, (uint32_t)other);
    close_reader(reader);
    EXPECT_EQ((int32_t)file.u32(128 + 8 * 2), other);
}

TEST_F(TapReaderTest, ReadingRefreshesTheSlotsHeartbeat) {
    VividTap *tap = publish("beat", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    VividTapReader *reader = open_reader("beat", "t");
    ASSERT_NE(reader, nullptr);
    int32_t slot = vivid__tap_reader_slot(reader);
    ASSERT_GE(slot, 0);
    MappedFile file(tap_path("beat", "t"));
    // The heartbeat is pushed back 10 s, past the limit, so the tick no longer counts this reader.
    file.put_u32(128 + 8 * (size_t)slot + 4, (uint32_t)time(nullptr) - 10);
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 0) << "silent for 10 s: not counted";
    float out[2];
    // A read that returns no frames still refreshes the heartbeat.
    EXPECT_EQ(vivid_tap_read(reader, out, 1, nullptr), 0);
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 1);
}

TEST_F(TapReaderTest, ReaderEndsWhenTheFileIsTakenOver) {
    struct Case {
        const char *label;
        void (*change)(const MappedFile &file);
    } cases[] = {
        {"another publisher's process id",
         [](const MappedFile &file) { file.put_u32(24, (uint32_t)getppid()); }},
        {"no process id", [](const MappedFile &file) { file.put_u32(24, 0); }},
        {"write index gone back",
         [](const MappedFile &file) {
             // The write index is set to 3, behind the 40 frames already written, which a reader
             // takes as another tap in the file.
             file.put_u32(96, 3);
             file.put_u32(100, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        VividTap *tap = publish("taken", "t", 2, 64);
        ASSERT_NE(tap, nullptr);
        write_numbered(tap, 0, 40);
        VividTapReader *reader = open_reader("taken", "t");
        ASSERT_NE(reader, nullptr);
        MappedFile file(tap_path("taken", "t"));
        c.change(file);
        float out[2 * 8];
        // −1 ends the read, and the end reason is REPLACED in all three cases.
        EXPECT_EQ(vivid_tap_read(reader, out, 8, nullptr), -1);
        EXPECT_EQ(vivid__tap_reader_end(reader), VIVID_TAP_END_REPLACED);
        close_reader(reader);
        close_tap(tap);
    }
}

TEST_F(TapReaderTest, NullReaderAndBadArgumentsDoNothing) {
    float out[8];
    uint64_t lost = 5;
    EXPECT_EQ(vivid_tap_read(nullptr, out, 4, &lost), 0);
    EXPECT_EQ(vivid_tap_reader_channels(nullptr), 0u);
    EXPECT_EQ(vivid_tap_reader_rate(nullptr), 0.0);
    EXPECT_EQ(vivid_tap_reader_engine_frame(nullptr), 0u);
    vivid_tap_reader_close(nullptr);

    VividTap *tap = publish("args", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    VividTapReader *reader = open_reader("args", "t");
    ASSERT_NE(reader, nullptr);
    write_numbered(tap, 0, 4);
    EXPECT_EQ(vivid_tap_read(reader, nullptr, 4, &lost), 0);
    EXPECT_EQ(vivid_tap_read(reader, out, 0, &lost), 0);
    EXPECT_EQ(vivid_tap_read(reader, out, -1, &lost), 0);
    // None of the refused calls touched the lost counter.
    EXPECT_EQ(lost, 5u);
    // The refused reads consumed nothing: all four frames are still there.
    EXPECT_EQ(vivid_tap_read(reader, out, 4, &lost), 4) << "the frames are still there";
}

// A reader may sit in another program's audio callback.
TEST_F(TapReaderTest, ReadNeitherAllocatesNorLocks) {
    if (!rtguard_available())
        GTEST_SKIP() << "allocator hooks are replaced by the sanitizer runtime";
    VividTap *tap = publish("rt", "t", 2, 1024);
    ASSERT_NE(tap, nullptr);
    VividTapReader *reader = open_reader("rt", "t");
    ASSERT_NE(reader, nullptr);
    std::vector<float> out(2 * 2048), left, right;
    frame_samples(0, 4000, left, right);
    uint64_t lost = 0;
    int32_t total = 0, frame = 0;
    // Checks that the guard sees allocations and locks at all before its zero counts are taken as
    // proof.
    ASSERT_TRUE(rtguard_self_check());
    rtguard_reset();
    rtguard_arm();
    // Blocks into a 1024-frame ring. The 3000-frame block overtakes the reader, so the overrun
    // path also runs under the guard. The 0 block writes nothing but still reads.
    for (int32_t block : {512, 0, 1, 3000, 100}) { // 3000: overtaken
        if (block > 0)
            vivid_tap_write(tap, left.data() + frame, right.data() + frame, block, (uint64_t)frame);
        frame += block;
        // out and the sample vectors were sized before arming, so only the library's own work is
        // measured.
        total += vivid_tap_read(reader, out.data(), 2048, &lost);
    }
    total += vivid_tap_read(reader, out.data(), 2048, &lost);
    rtguard_disarm();
    const RtGuardCounts counts = rtguard_counts();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
    EXPECT_GT(total, 0);
    EXPECT_GT(lost, 0u);
}

// ---- Across processes ---------------------------------------------------------

// A publisher in a child process, driven through two pipes: it publishes,
// says so, waits for the go, writes, and closes or dies as told.
class ChildPublisher {
public:
    // body runs in the child after the go; its result is the child's exit status.
    template <typename Body>
    bool start(const char *app, uint32_t capacity, Body body) {
        // ready tells the parent whether publish succeeded, and go releases the body. Each side
        // closes the ends it does not use, so a closed pipe reads as end of file.
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            VividTap *tap = vivid_tap_publish(app, "t", 2, (int32_t)capacity, nullptr, 0, 48000.0);
            char byte = tap ? 1 : 0;
            // The result is reported before waiting for go, so start returns false instead of
            // hanging when publish fails.
            if (write(ready[1], &byte, 1) != 1 || !tap) _exit(20);
            if (read(go[0], &byte, 1) != 1) _exit(21);
            // The body gets the go pipe's read end, which reads as closed once stop() is called.
            _exit(body(tap, go[0]));
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char byte = 0;
        bool ok = read(ready[0], &byte, 1) == 1 && byte == 1;
        close(ready[0]);
        return ok;
    }
    void go() {
        char byte = 1;
        EXPECT_EQ(write(go_, &byte, 1), 1);
    }
    // Tells the child to stop (it sees the pipe close) and returns its exit status.
    int stop() {
        // Closing the go end makes the child's reads return 0 and told_to_stop true.
        if (go_ >= 0) close(go_);
        go_ = -1;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        // 128 + signal when a signal ended the child, as shells report it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~ChildPublisher() {
        if (pid_ > 0) {
            // A child that was never stopped, e.g. after an early ASSERT return, is killed and
            // reaped so no process outlives the test.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (go_ >= 0) close(go_);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// True once the other end of the pipe has closed (non-blocking check).
bool told_to_stop(int fd) {
    // A zero timeout makes poll return at once. It returns 1 when data or a hang-up is pending;
    // the go byte was already consumed in start, so only the close remains.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A monotonic clock, so deadlines are not moved by changes to the wall clock.
double seconds_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

TEST_F(TapReaderTest, ReaderInAnotherProcessFollowsThePublisherToItsEnd) {
    // 200 blocks of 480 make 96000 frames, more than the 65536-frame ring. The 500 µs pauses let
    // the reader keep up, so nothing should be lost.
    constexpr int kBlocks = 200, kBlock = 480;
    ChildPublisher child;
    ASSERT_TRUE(child.start("xproc", 0, [](VividTap *tap, int stop) {
        for (int b = 0; b < kBlocks; b++) {
            write_numbered(tap, (uint64_t)b * kBlock, kBlock, 5000000);
            usleep(500);
        }
        char byte;
        while (read(stop, &byte, 1) > 0) {} // until told to stop
        vivid_tap_close(tap);
        return 0;
    }));
    VividTapReader *reader = open_reader("xproc", "t");
    ASSERT_NE(reader, nullptr);
    child.go();

    std::vector<float> out(2 * 1000);
    const uint64_t total = (uint64_t)kBlocks * kBlock;
    uint64_t next = 0, lost = 0;
    // Reads until all 96000 frames arrive or 30 s pass, sleeping 1 ms whenever nothing is ready.
    for (double deadline = seconds_now() + 30; next < total && seconds_now() < deadline;) {
        int32_t n = vivid_tap_read(reader, out.data(), 1000, &lost);
        ASSERT_GE(n, 0);
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(frame_number(out.data(), i), next + i);
        next += (uint64_t)n;
        if (n > 0) {
            // After each non-empty read, the engine frame equals the frames read plus the
            // publisher's 5000000 offset.
            ASSERT_EQ(vivid_tap_reader_engine_frame(reader), next + 5000000);
        }
        if (n == 0) usleep(1000);
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 1000, &lost), 0) << "nothing more, still live";
    EXPECT_EQ(child.stop(), 0);
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 1000, &lost), -1) << "the publisher closed";
    EXPECT_EQ(vivid__tap_reader_end(reader), VIVID_TAP_END_CLOSED);
}

TEST_F(TapReaderTest, DeadPublishersLastFramesAreReadThenItsTapEnds) {
    ChildPublisher child;
    ASSERT_TRUE(child.start("dies", 0, [](VividTap *tap, int) {
        write_numbered(tap, 0, 700);
        return 0; // exits without closing
    }));
    VividTapReader *reader = open_reader("dies", "t");
    ASSERT_NE(reader, nullptr);
    child.go();
    // The child exits without closing, and stop reaps it, so its pid is dead while the file keeps
    // alive = 1.
    EXPECT_EQ(child.stop(), 0);
    std::vector<float> out(2 * 1024);
    // The 700 frames written before the death are still delivered; the end is reported only on the
    // following read.
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, nullptr), 700);
    EXPECT_EQ(frame_number(out.data(), 699), 699u);
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 1024, nullptr), -1);
    EXPECT_EQ(vivid__tap_reader_end(reader), VIVID_TAP_END_GONE);

    EXPECT_TRUE(exists(tap_path("dies", "t")));
    EXPECT_TRUE(list().empty());
    // The dead tap's file stays until a listing finds its pid gone and deletes it.
    EXPECT_FALSE(exists(tap_path("dies", "t"))) << "the next listing deletes the dead tap";
}

// A publisher in another process writes blocks of every size (some longer than
// the 64-frame ring) as fast as it can; the reader keeps falling behind. Every
// frame it returns must be whole and in order, with the skipped ones counted.
TEST_F(TapReaderTest, ReaderRacingTheWrapAroundNeverGetsTornFrames) {
    ChildPublisher child;
    ASSERT_TRUE(child.start("race", 64, [](VividTap *tap, int stop) {
        // Block sizes include 64, 65 and 200, at and past the 64-frame ring, so single writes lap
        // the reader.
        const int32_t sizes[] = {1, 7, 63, 64, 65, 200, 31, 16, 2, 48};
        uint64_t frame = 0;
        std::vector<float> left, right;
        double deadline = seconds_now() + 20;
        for (size_t b = 0;; b++) {
            // The stop pipe and the clock are checked once every 256 blocks; the loop also ends
            // after 20 s.
            if (b % 256 == 0 && (told_to_stop(stop) || seconds_now() > deadline)) break;
            int32_t count = sizes[b % 10];
            frame_samples(frame, count, left, right);
            vivid_tap_write(tap, left.data(), right.data(), count, frame);
            frame += (uint64_t)count;
            // A breath between blocks, so the reader is sometimes ahead too.
            for (double until = seconds_now() + 2e-6; seconds_now() < until;) {}
        }
        vivid_tap_close(tap);
        return 0;
    }));
    VividTapReader *reader = open_reader("race", "t");
    ASSERT_NE(reader, nullptr);
    child.go();

    // Varied request sizes, 1 to 1000 frames, put the reader's position at varied ring offsets.
    const int32_t asks[] = {64, 1, 17, 1000, 40, 63};
    std::vector<float> out(2 * 1000);
    uint64_t next = 0, lost = 0, frames_read = 0;
    long torn = 0, reads_with_frames = 0;
    for (int r = 0; r < 40000; r++) {
        uint64_t lost_before = lost;
        int32_t n = vivid_tap_read(reader, out.data(), asks[r % 6], &lost);
        ASSERT_GE(n, 0) << "the publisher is still running";
        // Frames counted as lost are skipped, so next moves past them first. The frames returned
        // must then continue exactly from next.
        next += lost - lost_before;
        for (int32_t i = 0; i < n; i++) torn += frame_number(out.data(), i) != next + i;
        next += (uint64_t)n;
        frames_read += (uint64_t)n;
        reads_with_frames += n > 0;
        // A 20 µs sleep every 97 reads lets the publisher lap the reader.
        if (r % 97 == 0) usleep(20); // fall behind now and then
    }
    EXPECT_EQ(child.stop(), 0);
    EXPECT_EQ(torn, 0) << "frames returned that were not the frames counted";
    EXPECT_GT(lost, 0u) << "the reader was never overtaken: the test proved nothing";
    EXPECT_GT(reads_with_frames, 100);
    EXPECT_GT(frames_read, 1000u);
    float last[2];
    // The child closed its tap before exiting, so the reader now sees the end.
    EXPECT_EQ(vivid_tap_read(reader, last, 1, nullptr), -1);
}

// ---- Hostile neighbours ------------------------------------------------------
// Tap files are writable by every user of the computer. Whatever another
// process (another user where the test runs as root) does to them must never
// end the publisher's or a reader's process, and the publisher must come back.

// Runs body in a child process, as another user when the test runs as root,
// and returns its exit status (128 + signal when a signal ended it).
template <typename Body>
int as_neighbour(Body body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Exit 90 when switching user fails. Without root the body simply runs as the same user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ino_t inode_of(const std::string &path) {
    struct stat info;
    // 0 when the path is missing, so a deleted file counts as a changed inode.
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class TapHostileTest : public TapReaderTest {
protected:
    // Writes frames first.. through every page of a 65536-frame ring, so a cut
    // file faults in these very writes.
    static void write_whole_ring(VividTap *tap, uint64_t first) {
        // 70 blocks of 1000 frames cover more than the 65536-frame ring, so every page of the
        // sample area is written.
        for (uint64_t f = 0; f < 70000; f += 1000) write_numbered(tap, first + f, 1000);
    }
    // A reader of app.t opened now receives the next block the publisher writes.
    void expect_readable(VividTap *tap, const char *app, uint64_t first) {
        // A new reader starts at the live edge. The next 512 frames written must come back whole
        // and numbered from first.
        VividTapReader *reader = open_reader(app, "t");
        ASSERT_NE(reader, nullptr) << "the tap is not live at its path";
        EXPECT_EQ(vivid_tap_reader_channels(reader), 2u);
        write_numbered(tap, first, 512);
        std::vector<float> out(2 * 1024);
        ASSERT_EQ(vivid_tap_read(reader, out.data(), 1024, nullptr), 512);
        EXPECT_EQ(frame_number(out.data(), 0), first);
        EXPECT_EQ(frame_number(out.data(), 511), first + 511);
        close_reader(reader);
    }
};

TEST_F(TapHostileTest, PublisherSurvivesItsFileBeingCutShortAndRepublishes) {
    // Cut to nothing, to inside the header, and to one page.
    for (off_t length : {(off_t)0, (off_t)100, (off_t)4096}) {
        SCOPED_TRACE("cut to " + std::to_string((long long)length) + " bytes");
        const std::string path = tap_path("cut", "t");
        VividTap *tap = publish("cut", "t");
        ASSERT_NE(tap, nullptr);
        write_numbered(tap, 0, 1000);
        ASSERT_EQ(as_neighbour([&] { return truncate(path.c_str(), length) == 0 ? 0 : 1; }), 0);

        // These writes reach pages past the cut end, and the publisher's process must survive
        // them.
        write_whole_ring(tap, 1000); // faults under the old code: SIGBUS ends the test
        // The tick puts a full-size tap back at the path: 256 + 65536 × 8 bytes.
        vivid_tap_tick(tap, nullptr);

        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << "no tap at the path after the tick";
        EXPECT_EQ((size_t)info.st_size, 256u + 65536u * 8u);
        // Frame 80000 lies past the 71000 written so far, so the block is new to any reader.
        expect_readable(tap, "cut", 80000);
        close_tap(tap);
        EXPECT_FALSE(exists(path));
    }
}

TEST_F(TapHostileTest, ReaderSurvivesTheFileBeingCutShort) {
    VividTap *tap = publish("cutr", "t");
    ASSERT_NE(tap, nullptr);
    VividTapReader *reader = open_reader("cutr", "t");
    ASSERT_NE(reader, nullptr);
    write_numbered(tap, 0, 1000);
    std::vector<float> out(2 * 65536);
    ASSERT_EQ(vivid_tap_read(reader, out.data(), 1000, nullptr), 1000);
    const std::string path = tap_path("cutr", "t");
    ASSERT_EQ(as_neighbour([&] { return truncate(path.c_str(), 0) == 0 ? 0 : 1; }), 0);
    write_whole_ring(tap, 1000);
    // out holds 65536 stereo frames, the whole ring. The read ends with −1 and reason CUT instead
    // of touching the cut mapping.
    EXPECT_EQ(vivid_tap_read(reader, out.data(), 65536, nullptr), -1);
    EXPECT_EQ(vivid__tap_reader_end(reader), VIVID_TAP_END_CUT);
    // After the tick's repair, a new reader opens and reads as before.
    vivid_tap_tick(tap, nullptr);
    expect_readable(tap, "cutr", 90000);
}

// Every field that says what the tap is, overwritten by a neighbour; the next
// tick puts the header back, and readers and listings find the tap again.
TEST_F(TapHostileTest, HeaderGarbageIsUndoneByTheNextTick) {
    const uint32_t gone = (uint32_t)dead_pid();
    struct Case {
        const char *label;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"magic", 0, 0x58585858u},
        {"version", 4, 7u},
        {"header size", 8, 0u},
        {"channels", 12, 64u},
        {"rate", 16, 1u},
        {"capacity", 20, 1u << 30},
        {"publisher pid", 24, gone},
        {"pid zero", 24, 0u},
        {"alive", 28, 0u},
        {"app name", 32, 0x41414141u},
        {"write index", 96, 0xffffffffu},
        {"write index high", 100, 0x7fffffffu},
    };
    VividTap *tap = publish("garbled", "t");
    ASSERT_NE(tap, nullptr);
    write_numbered(tap, 0, 1000);
    const std::string path = tap_path("garbled", "t");
    // The first 128 bytes are saved as the publisher wrote them. The first 96, covering identity,
    // geometry and names, must come back after each tick.
    const std::string original = read_text(path).substr(0, 128);
    uint64_t written = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(as_neighbour([&] {
                      MappedFile file(path);
                      if (!file.ok()) return 1;
                      // The neighbour writes one field through its own shared mapping; the test
                      // waits for it to exit before ticking.
                      file.put_u32(c.offset, c.value);
                      return 0;
                  }),
                  0);
        vivid_tap_tick(tap, nullptr);
        MappedFile now(path);
        ASSERT_TRUE(now.ok());
        EXPECT_EQ(std::string((const char *)now.bytes(), 96), original.substr(0, 96))
            << "identity and geometry are back";
        // The write index and the u64 at 120 go back to the publisher's own count of frames
        // written.
        EXPECT_EQ(now.u64(96), written) << "the write index is the publisher's count";
        EXPECT_EQ(now.u64(120), written);
        std::vector<VividTapInfo> infos = list();
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_STREQ(infos[0].app, "garbled");
        expect_readable(tap, "garbled", written);
        // Each expect_readable call wrote 512 more frames.
        written += 512;
    }
}

// A dead process id in the header makes the tap look abandoned; the publisher
// still holds its file, so neither a listing nor another publisher of the
// same names may delete it.
TEST_F(TapHostileTest, ALiveTapWithADeadPidIsNeitherDeletedNorReplaced) {
    VividTap *tap = publish("held", "t");
    ASSERT_NE(tap, nullptr);
    const std::string path = tap_path("held", "t");
    const ino_t inode = inode_of(path);
    // A reaped pid, so the header looks like a dead publisher's.
    const uint32_t gone = (uint32_t)dead_pid();
    ASSERT_EQ(as_neighbour([&] {
                  MappedFile file(path);
                  if (!file.ok()) return 1;
                  file.put_u32(24, gone);
                  VividTapInfo infos[4];
                  vivid_tap_list(infos, 4); // deletes it under the old code
                  VividTap *other = vivid_tap_publish("held", "t", 2, 0, nullptr, 0, 48000.0);
                  if (other) vivid_tap_close(other);
                  // Exit 2 when the neighbour's publish succeeded.
                  return other ? 2 : 0;
              }),
              0)
        << "2: a second publisher took the live tap over";
    // The inode must not change: the live tap's file is neither deleted nor replaced.
    EXPECT_EQ(inode_of(path), inode) << "the live tap's file was deleted";
    // The tick restores this process's pid, after which the listing shows the tap again.
    vivid_tap_tick(tap, nullptr);
    EXPECT_EQ(list().size(), 1u);
    close_tap(tap);
    EXPECT_FALSE(exists(path)) << "close deletes the file it holds";
}

// A listing that finds a dead publisher's file races a publisher replacing
// that file with a live tap: the new live file must never be deleted.
TEST_F(TapHostileTest, ListingRacingANewPublisherNeverDeletesTheLiveTap) {
    const std::string path = tap_path("racing", "t");
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    // The lister lists in a loop until the pipe closes, deleting any dead taps it finds.
    pid_t lister = fork();
    ASSERT_GE(lister, 0);
    if (lister == 0) {
        close(stop[1]);
        VividTapInfo infos[4];
        while (!told_to_stop(stop[0])) vivid_tap_list(infos, 4);
        _exit(0);
    }
    close(stop[0]);
    int deleted = 0, attempts = 0, published = 0;
    for (double until = seconds_now() + 3.0; seconds_now() < until; attempts++) {
        if (!exists(path)) {
            // When the path is free, a child publishes and dies, leaving a dead tap for this
            // publisher to replace.
            ASSERT_TRUE(died_publishing("racing", "t", 2, 64, 0));
        }
        char error[128] = "";
        VividTap *tap = vivid_tap_publish("racing", "t", 2, 64, error, sizeof error, 48000.0);
        // A refused publish still counts as an attempt, and the loop tries again.
        if (!tap) continue; // the dead file was being looked at: tried again
        published++;
        const ino_t mine = inode_of(path);
        for (int look = 0; look < 20; look++) usleep(50);
        // A different or missing inode after about 1 ms of sleeps means the live tap's file was
        // deleted.
        deleted += inode_of(path) != mine;
        vivid_tap_close(tap);
    }
    close(stop[1]);
    waitpid(lister, nullptr, 0);
    EXPECT_EQ(deleted, 0) << "live taps deleted in " << published << " publishes";
    // More than half of the attempts must succeed despite the lister.
    EXPECT_GT(published, attempts / 2);
}

// A neighbour flips the channels and the capacity of a live tap between valid
// and absurd values while readers open it: every reader must get a geometry
// that passed the checks, and reads stay inside what it mapped.
TEST_F(TapHostileTest, OpeningUsesOneCheckedCopyOfTheHeader) {
    VividTap *tap = publish("flip", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    write_numbered(tap, 0, 64);
    const std::string path = tap_path("flip", "t");
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        close(stop[1]);
        MappedFile file(path);
        if (!file.ok()) _exit(1);
        uint32_t *channels = (uint32_t *)(file.bytes() + 12);
        uint32_t *capacity = (uint32_t *)(file.bytes() + 20);
        // The stop pipe is checked only when i is a multiple of 1024, so most iterations only
        // store.
        for (long i = 0; (i & 1023) || !told_to_stop(stop[0]); i++) {
            // Channels flip between 2 and 64 every iteration, and capacity between 64 and 2^30
            // every second one. The relaxed atomic stores keep each value whole.
            __atomic_store_n(channels, (i & 1) ? 64u : 2u, __ATOMIC_RELAXED);
            __atomic_store_n(capacity, (i & 2) ? (1u << 30) : 64u, __ATOMIC_RELAXED);
        }
        _exit(0);
    }
    close(stop[0]);
    int opened = 0, wrong = 0;
    // Sized for 64 stereo frames plus one float.
    std::vector<float> out(2 * 64 + 1);
    for (double until = seconds_now() + 1.0; seconds_now() < until;) {
        VividTapReader *reader = vivid_tap_open("flip", "t");
        if (!reader) continue;
        opened++;
        // Every reader must report 2 channels; any other value counts as wrong.
        wrong += vivid_tap_reader_channels(reader) != 2;
        // Fresh frames so the read below has data to return.
        write_numbered(tap, 0, 64);
        if (vivid_tap_reader_channels(reader) == 2)
            vivid_tap_read(reader, out.data(), 64, nullptr); // sized for 2 channels
        vivid_tap_reader_close(reader);
    }
    close(stop[1]);
    waitpid(flipper, nullptr, 0);
    EXPECT_EQ(wrong, 0) << "readers opened with a geometry that was never checked";
    EXPECT_GT(opened, 0);
}

// The shared directory is refused when another user could swap the taps in
// it: a symbolic link, writable by others without the sticky bit, or another
// user's without the sticky bit. The reason is in the error text.
TEST_F(TapHostileTest, UnsafeTapDirectoryIsRefusedWithTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    const std::string elsewhere = g_root + "/elsewhere";
    struct Case {
        const char *label;
        const char *expected;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link", " IS A SYMBOLIC LINK; REMOVE IT OR SET QUAVERLY_TAP_DIR",
         [&] {
             // The target directory is itself world-writable and sticky, so only the link makes
             // the path refused.
             mkdir(elsewhere.c_str(), 01777);
             ASSERT_EQ(symlink(elsewhere.c_str(), g_dir.c_str()), 0);
         }},
        {"world-writable, not sticky", " IS WRITABLE BY OTHER USERS BUT NOT STICKY",
         [&] {
             // mkdir, then chmod, so the umask cannot strip the other-write bit.
             ASSERT_EQ(mkdir(g_dir.c_str(), 0700), 0);
             ASSERT_EQ(chmod(g_dir.c_str(), 0777), 0);
         }},
        {"another user's, not sticky", " BELONGS TO ANOTHER USER AND IS NOT STICKY",
         [&] {
             ASSERT_EQ(mkdir(g_dir.c_str(), 0755), 0);
             // Not writable by others, but owned by user 65534 and not sticky.
             ASSERT_EQ(chown(g_dir.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        empty_dir(g_dir);
        ASSERT_TRUE(rmdir(g_dir.c_str()) == 0 || errno == ENOENT);
        c.make();
        char error[600] = "";
        EXPECT_EQ(vivid_tap_publish("dir", "t", 2, 0, error, sizeof error, 48000.0), nullptr);
        EXPECT_EQ(std::string(error), "TAP DIRECTORY " + g_dir + c.expected);
        VividTapInfo infos[2];
        // Listing and opening refuse the same directory, not only publishing.
        EXPECT_EQ(vivid_tap_list(infos, 2), 0);
        EXPECT_EQ(vivid_tap_open("dir", "t"), nullptr);
        // unlink removes the symlink case, and rmdir the real directories.
        if (unlink(g_dir.c_str()) != 0) rmdir(g_dir.c_str());
        rmdir(elsewhere.c_str());
    }
    // A sticky directory of another user is the shared case, and is used.
    ASSERT_EQ(mkdir(g_dir.c_str(), 0700), 0);
    // World-writable and sticky but owned by another user: publishing proceeds.
    ASSERT_EQ(chmod(g_dir.c_str(), 01777), 0);
    ASSERT_EQ(chown(g_dir.c_str(), 65534, 65534), 0);
    EXPECT_NE(publish("dir", "t"), nullptr);
    // Closes the handle that publish() just remembered, then removes the directory.
    close_tap(taps_.back());
    rmdir(g_dir.c_str());
}

// A fault outside every tap mapping still ends the process with SIGBUS, as it
// would without taps; and a handler installed before the first tap still gets
// the faults that are not the taps'.
int fault_outside_taps() {
    // Maps 8192 bytes of an unlinked temporary file, then truncates the file to 0. Offset 4096
    // then lies past the end of the file, so storing there raises SIGBUS. 1 is returned only when
    // setup fails.
    char name[] = "/tmp/tap_test_fault.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return 1;
    // The descriptor keeps the file usable after unlink, and no name is left behind.
    unlink(name);
    if (ftruncate(fd, 8192) != 0) return 1;
    volatile uint8_t *map =
        (volatile uint8_t *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if ((void *)map == MAP_FAILED || ftruncate(fd, 0) != 0) return 1;
    map[4096] = 1; // SIGBUS
    return 0;
}

std::atomic<int> g_foreign_faults{0};
sigjmp_buf g_after_fault;
// Counts the fault, then jumps back to the sigsetjmp in the child test. That sigsetjmp saved the
// signal mask, so SIGBUS is unblocked again.
void foreign_handler(int) {
    g_foreign_faults.fetch_add(1);
    siglongjmp(g_after_fault, 1);
}

TEST_F(TapHostileTest, FaultsElsewhereStillReachTheirHandler) {
    VividTap *tap = publish("guard", "t");
    ASSERT_NE(tap, nullptr);
    // The first publish has installed the tap library's SIGBUS guard.
    EXPECT_TRUE(vivid__tap_guard_installed());
    // Without a sanitizer the default action ends the process with SIGBUS;
    // a sanitizer's own handler, there before the taps', reports and exits.
    const int faulted = as_neighbour([] { return fault_outside_taps(); });
    // rtguard_available() is false under the sanitizer runtime, which has its own SIGBUS handler.
    if (rtguard_available())
        EXPECT_EQ(faulted, 128 + SIGBUS);
    else // the sanitizer's report ends the child with its own exit status, 1 by default
        EXPECT_NE(faulted, 0) << "the fault was swallowed";

    // A fresh process whose own SIGBUS handler was there before its first tap.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Marks the re-executed process so that its TapGuardChild test runs instead of skipping.
        setenv("QV_TAP_GUARD_CHILD", "1", 1);
        // A fresh process image has no guard yet, so its own handler can be installed before the
        // first tap. Only the child test is run.
        execl("/proc/self/exe", "tap_test", "--gtest_filter=TapGuardChild.*", (char *)nullptr);
        // Reached only when execl fails.
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's output";
}

TEST(TapGuardChild, ChainsToTheHandlerInstalledBefore) {
    if (!getenv("QV_TAP_GUARD_CHILD")) GTEST_SKIP() << "runs in a child of the test above";
    // No tap has been published in this fresh process, so no guard is installed yet.
    ASSERT_FALSE(vivid__tap_guard_installed());
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = foreign_handler;
    sigemptyset(&action.sa_mask);
    // The foreign handler is installed before the first tap, so the guard must chain to it.
    ASSERT_EQ(sigaction(SIGBUS, &action, nullptr), 0);
    VividTap *tap = vivid_tap_publish("chain", "t", 2, 0, nullptr, 0, 48000.0);
    ASSERT_NE(tap, nullptr);
    ASSERT_TRUE(vivid__tap_guard_installed());
    // A fault outside every tap reaches the foreign handler exactly once.
    if (sigsetjmp(g_after_fault, 1) == 0) fault_outside_taps();
    EXPECT_EQ(g_foreign_faults.load(), 1);
    // The tap's own fault is absorbed and never reaches the foreign handler.
    ASSERT_EQ(truncate((g_dir + "/chain.t.tap").c_str(), 0), 0);
    std::vector<float> loud(65536, 0.5f);
    // 65536 frames reach every page of the cut ring. The guard absorbs these faults, and the
    // foreign count stays 1.
    vivid_tap_write(tap, loud.data(), nullptr, 65536, 0);
    EXPECT_EQ(g_foreign_faults.load(), 1);
    vivid_tap_close(tap);
}

} // namespace

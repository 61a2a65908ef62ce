// Tests of the tap publisher: names and paths, the file layout, replacing and
// refusing publishers, the symlink-safe shared directory, writing, ticking,
// listener counting and closing. Every test runs in a private tap directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

namespace {

std::string g_root; // private temporary folder of this test binary
std::string g_dir;  // the tap directory inside it, set before the first tap call

// The tap directory is fixed for the life of a process, so the whole binary
// shares one private directory; each test empties it before and after.
class TapDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tap_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_root = pattern;
        chmod(g_root.c_str(), 0755); // other users reach the tap directory, as under /tmp
        g_dir = g_root + "/taps";
        setenv("QUAVERLY_TAP_DIR", g_dir.c_str(), 1);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + g_root + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
};
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new TapDirEnvironment);

void empty_dir(const std::string &dir) {
    DIR *listing = opendir(dir.c_str());
    if (!listing) return;
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(listing);
}

bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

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
    ~MappedFile() {
        if (bytes_) munmap(bytes_, size_);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool ok() const { return bytes_ != nullptr; }
    size_t size() const { return size_; }
    uint8_t *bytes() const { return bytes_; }
    uint32_t u32(size_t offset) const {
        return (uint32_t)bytes_[offset] | (uint32_t)bytes_[offset + 1] << 8 |
               (uint32_t)bytes_[offset + 2] << 16 | (uint32_t)bytes_[offset + 3] << 24;
    }
    uint64_t u64(size_t offset) const {
        return (uint64_t)u32(offset) | (uint64_t)u32(offset + 4) << 32;
    }
    float f32(size_t offset) const {
        uint32_t bits = u32(offset);
        float value;
        memcpy(&value, &bits, 4);
        return value;
    }
    std::string text(size_t offset, size_t size) const {
        return std::string((const char *)bytes_ + offset,
                           strnlen((const char *)bytes_ + offset, size));
    }
    float sample(uint64_t index) const { return f32(256 + 4 * index); }
    void put_u32(size_t offset, uint32_t value) const {
        for (int i = 0; i < 4; i++) bytes_[offset + i] = (uint8_t)(value >> (8 * i));
    }

private:
    uint8_t *bytes_ = nullptr;
    size_t size_ = 0;
};

std::string tap_path(const char *app, const char *name) {
    return g_dir + "/" + app + "." + name + ".tap";
}

// A process id that certainly does not exist any more: a reaped child's.
pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

class TapTest : public ::testing::Test {
protected:
    void SetUp() override { empty_dir(g_dir); }
    void TearDown() override {
        for (VividTap *tap : taps_) vivid_tap_close(tap);
        empty_dir(g_dir);
    }
    // Publishes and remembers the handle for closing; asserts success.
    VividTap *publish(const char *app, const char *name, uint32_t channels = 2,
                      int32_t capacity = 0, double rate = 48000.0) {
        char error[128] = "untouched";
        VividTap *tap = vivid_tap_publish(app, name, channels, capacity, error, sizeof error, rate);
        EXPECT_NE(tap, nullptr) << error;
        EXPECT_STREQ(error, "");
        if (tap) taps_.push_back(tap);
        return tap;
    }
    void close_tap(VividTap *tap) {
        for (auto &held : taps_)
            if (held == tap) held = nullptr;
        vivid_tap_close(tap);
    }
    std::vector<VividTap *> taps_;
};

TEST_F(TapTest, DirectoryComesFromTheEnvironment) {
    EXPECT_EQ(std::string(vivid_tap_dir()), g_dir);
}

TEST_F(TapTest, NamesAreReducedIntoTheFileName) {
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
        EXPECT_EQ(file.text(32, 32), stem.substr(0, dot));
        EXPECT_EQ(file.text(64, 32), stem.substr(dot + 1, stem.size() - dot - 5));
        EXPECT_EQ(std::string(vivid_tap_name(tap)), file.text(64, 32));
        close_tap(tap);
    }
}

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
    EXPECT_EQ(file.size(), 256u + 65536u * 2 * 4);
    EXPECT_EQ(memcmp(file.bytes(), "VTAP", 4), 0);
    EXPECT_EQ(file.u32(4), 1u);
    EXPECT_EQ(file.u32(8), 256u);
    EXPECT_EQ(file.u32(12), 2u);
    EXPECT_EQ(file.u32(16), 48000u);
    EXPECT_EQ(file.u32(20), 65536u);
    EXPECT_EQ((int32_t)file.u32(24), (int32_t)getpid());
    EXPECT_EQ(file.u32(28), 1u);
    EXPECT_EQ(file.text(32, 32), "quaverly-bx");
    EXPECT_EQ(file.text(64, 32), "master");
    for (size_t i = 32 + 11; i < 64; i++) EXPECT_EQ(file.bytes()[i], 0) << "app padding at " << i;
    EXPECT_EQ(file.u64(96), 0u);
    EXPECT_EQ(file.u64(104), 0u);
    EXPECT_EQ(file.u32(112), 0u);
    EXPECT_GE(file.u32(116), before);
    EXPECT_LE(file.u32(116), (uint32_t)time(nullptr));
    for (size_t i = 120; i < 256; i++)
        EXPECT_EQ(file.bytes()[i], 0) << "reserved or slot byte at " << i;
    struct stat info;
    ASSERT_EQ(stat(tap_path("quaverly-bx", "master").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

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
        EXPECT_EQ(vivid_tap_publish(c.app, c.name, c.channels, 0, nullptr, 0, c.rate), nullptr);
    }
    char small[5];
    EXPECT_EQ(vivid_tap_publish("a", "b", 2, 0, small, sizeof small, 0.0), nullptr);
    EXPECT_STREQ(small, "A TA");
}

TEST_F(TapTest, SecondPublishInTheSameProcessReplacesTheFirst) {
    VividTap *first = publish("dup", "t", 2, 65536);
    ASSERT_NE(first, nullptr);
    VividTap *second = publish("dup", "t", 2, 64);
    ASSERT_NE(second, nullptr);
    MappedFile file(tap_path("dup", "t"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.u32(20), 64u);
    EXPECT_EQ(file.size(), 256u + 64 * 2 * 4);

    // The replaced handle keeps writing into its own, now unnamed, file: the
    // new tap neither shrinks under it nor receives its audio.
    std::vector<float> left(4096, 0.5f);
    EXPECT_FLOAT_EQ(vivid_tap_write(first, left.data(), nullptr, 4096, 0), 0.5f);
    EXPECT_EQ(file.u64(96), 0u);
    close_tap(first);
    EXPECT_TRUE(exists(tap_path("dup", "t"))) << "closing the replaced tap deleted its successor";
    EXPECT_EQ(file.u32(28), 1u);
    close_tap(second);
    EXPECT_FALSE(exists(tap_path("dup", "t")));
}

TEST_F(TapTest, LiveTapOfAnotherProcessIsNotReplaced) {
    VividTap *tap = publish("My Mix!", "Main Out");
    ASSERT_NE(tap, nullptr);
    float left[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    vivid_tap_write(tap, left, nullptr, 4, 0);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char error[128] = "";
        VividTap *second =
            vivid_tap_publish("My Mix!", "Main Out", 2, 0, error, sizeof error, 48000.0);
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
    EXPECT_EQ(file.u64(96), 4u);
}

TEST_F(TapTest, TapOfADeadPublisherIsReplaced) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VividTap *tap = vivid_tap_publish("gone", "t", 2, 64, nullptr, 0, 48000.0);
        float left[100] = {0.5f};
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_text(tap_path("old", "t"), c.content);
        VividTap *tap = publish("old", "t", 2, 64);
        ASSERT_NE(tap, nullptr);
        close_tap(tap);
    }
    // A valid tap whose alive bit is clear, though its process (this one) lives.
    VividTap *ended = publish("old", "t", 2, 64);
    ASSERT_NE(ended, nullptr);
    {
        MappedFile file(tap_path("old", "t"));
        file.put_u32(28, 0);
        file.put_u32(24, (uint32_t)getppid());
    }
    EXPECT_NE(publish("old", "t", 2, 64), nullptr);
}

// The tap directory is shared by every user: whatever another user plants
// under a tap's name must never be opened, truncated or created through.
TEST_F(TapTest, PlantedNonRegularFilesAreRefused) {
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
    ASSERT_NE(publish("setup", "dir"), nullptr); // makes the directory
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_text(victim, "precious bytes");
        c.plant(path, victim, missing);
        char error[600] = "";
        EXPECT_EQ(vivid_tap_publish("app", "tap", 2, 0, error, sizeof error, 48000.0), nullptr);
        EXPECT_EQ(std::string(error), "COULD NOT WRITE " + g_dir);
        EXPECT_EQ(read_text(victim), "precious bytes");
        EXPECT_FALSE(exists(missing));
        EXPECT_TRUE(exists(path)) << "the planted entry was removed";
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
}

// Run as root, a child that drops to another user meets root's files.
TEST_F(TapTest, AnotherUsersDeadTapIsReusedInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    pid_t gone = dead_pid();
    VividTap *tap = publish("shared", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    {
        MappedFile file(tap_path("shared", "t"));
        file.put_u32(24, (uint32_t)gone); // as if root's publisher had died
    }
    struct stat before;
    ASSERT_EQ(stat(tap_path("shared", "t").c_str(), &before), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        VividTap *mine = vivid_tap_publish("shared", "t", 1, 128, nullptr, 0, 48000.0);
        if (!mine) _exit(11);
        MappedFile file(tap_path("shared", "t"));
        struct stat after;
        bool same_file =
            stat(tap_path("shared", "t").c_str(), &after) == 0 && after.st_ino == before.st_ino;
        bool header_ok = file.ok() && (int32_t)file.u32(24) == (int32_t)getpid() &&
                         file.u32(12) == 1 && file.size() == 256 + 128 * 4;
        vivid_tap_close(mine);
        _exit(!same_file ? 12 : !header_ok ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no second user, 11: refused, 12: other file, 13: header";
}

TEST_F(TapTest, NewDirectoryIsWorldWritableAndSticky) {
    ASSERT_EQ(rmdir(g_dir.c_str()) == 0 || errno == ENOENT, true);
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
    ASSERT_EQ(rmdir(g_dir.c_str()), 0);
    write_text(g_dir, "a file where the directory should be");
    char error[600] = "";
    EXPECT_EQ(vivid_tap_publish("a", "b", 2, 0, error, sizeof error, 48000.0), nullptr);
    EXPECT_EQ(std::string(error), "COULD NOT WRITE " + g_dir);
    ASSERT_EQ(unlink(g_dir.c_str()), 0);
}

TEST_F(TapTest, WriteStoresInterleavedFramesThenAdvancesTheIndex) {
    VividTap *tap = publish("w", "stereo", 2, 1024);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("w", "stereo"));
    float left[512], right[512];
    for (int i = 0; i < 512; i++) {
        left[i] = (float)i / 1024.0f;
        right[i] = -(float)i / 2048.0f;
    }
    left[100] = -0.875f;
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, right, 512, 1000), 0.875f);
    EXPECT_EQ(file.u64(96), 512u);
    EXPECT_EQ(file.u64(104), 1512u);
    for (int i = 0; i < 512; i++) {
        ASSERT_EQ(file.sample(2 * i), left[i]) << i;
        ASSERT_EQ(file.sample(2 * i + 1), right[i]) << i;
    }
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, nullptr, 10, 5000), 9.0f / 1024.0f)
        << "the peak of this block alone";
    EXPECT_EQ(file.u64(96), 522u);
    EXPECT_EQ(file.u64(104), 5010u);
    EXPECT_EQ(file.sample(2 * 512 + 1), left[0]) << "a null right channel repeats the left";
}

TEST_F(TapTest, MonoStoresLeftButPeakSeesBoth) {
    VividTap *tap = publish("w", "mono", 1, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("w", "mono"));
    float left[3] = {0.1f, 0.2f, 0.3f}, right[3] = {0.0f, -0.9f, 0.0f};
    EXPECT_FLOAT_EQ(vivid_tap_write(tap, left, right, 3, 0), 0.9f);
    for (int i = 0; i < 3; i++) EXPECT_EQ(file.sample(i), left[i]);
    EXPECT_EQ(file.sample(3), 0.0f);
}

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
        vivid_tap_write(tap, frames.data(), nullptr, 200, 68); // frames 68..267 hold 0..199
        EXPECT_EQ(file.u64(96), 268u);
        for (uint64_t f = 268 - 64; f < 268; f++)
            ASSERT_EQ(file.sample((f & 63) * channels), (float)(f - 68)) << f;
        close_tap(tap);
    }
}

TEST_F(TapTest, PeakIsRaisedByWritesAndTakenByTicks) {
    VividTap *tap = publish("peak", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("peak", "t"));
    float loud[2] = {0.5f, -0.75f}, quiet[2] = {0.25f, 0.125f}, bad[2] = {std::nanf(""), 0.0625f};
    vivid_tap_write(tap, loud, nullptr, 2, 0);
    vivid_tap_write(tap, quiet, nullptr, 2, 2);
    EXPECT_FLOAT_EQ(file.f32(112), 0.75f) << "a quieter block must not lower the peak";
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
    EXPECT_EQ(vivid_tap_write(tap, left.data(), right.data(), 67, 140), INFINITY);

    float peak = -1.0f;
    file.put_u32(116, 0);
    EXPECT_EQ(vivid_tap_tick(tap, &peak), 0);
    EXPECT_EQ(peak, INFINITY);
    EXPECT_EQ(file.u32(112), 0u);
    EXPECT_NEAR((double)file.u32(116), (double)time(nullptr), 1.0);
    EXPECT_EQ(vivid_tap_tick(tap, &peak), 0);
    EXPECT_EQ(peak, 0.0f);
    vivid_tap_write(tap, quiet, nullptr, 2, 6);
    EXPECT_EQ(vivid_tap_tick(tap, nullptr), 0);
    EXPECT_FLOAT_EQ(file.f32(112), 0.25f) << "a tick without a peak pointer leaves the peak";
}

TEST_F(TapTest, OnlyLiveListenersAreCounted) {
    VividTap *tap = publish("listen", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("listen", "t"));
    uint32_t now = (uint32_t)time(nullptr);
    int32_t gone = (int32_t)dead_pid();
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
    EXPECT_EQ(vivid__tap_count_listeners_at(file.bytes(), now), expected);
    int32_t direct = count_listeners(file.bytes());
    EXPECT_GE(direct, expected);
    EXPECT_LE(direct, expected + 1);
    EXPECT_EQ(count_listeners(nullptr), 0);
}

TEST_F(TapTest, CloseEndsTheTapAndLeavesNoFile) {
    VividTap *tap = publish("close", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile reader(tap_path("close", "t"));
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.u32(28), 1u);
    close_tap(tap);
    EXPECT_EQ(reader.u32(28), 0u) << "a reader still mapping the file sees the end";
    EXPECT_FALSE(exists(tap_path("close", "t")));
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
    const std::string expected =
        "{\"app\":\"my-mix-\",\"name\":\"main-out\",\"rate\":44100,\"channels\":1,\"path\":\"" +
        tap_path("my-mix-", "main-out") + "\"}";
    char buffer[700];
    EXPECT_EQ(vivid_tap_announce_json(tap, buffer, sizeof buffer), (int32_t)expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    char small[10];
    EXPECT_EQ(vivid_tap_announce_json(tap, small, sizeof small), (int32_t)expected.size());
    EXPECT_EQ(std::string(small), expected.substr(0, 9));
    EXPECT_EQ(vivid_tap_announce_json(tap, small, 1), 0);
    EXPECT_EQ(vivid_tap_announce_json(tap, nullptr, 100), 0);
}

TEST_F(TapTest, NullHandleAndEmptyWritesDoNothing) {
    float samples[4] = {1, 1, 1, 1};
    float peak = 5.0f;
    EXPECT_EQ(vivid_tap_write(nullptr, samples, samples, 4, 0), 0.0f);
    EXPECT_EQ(vivid_tap_tick(nullptr, &peak), 0);
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(vivid_tap_tick(nullptr, nullptr), 0);
    vivid_tap_close(nullptr);
    EXPECT_STREQ(vivid_tap_name(nullptr), "");
    char buffer[64];
    EXPECT_EQ(vivid_tap_announce_json(nullptr, buffer, sizeof buffer), 0);

    VividTap *tap = publish("empty", "t", 2, 64);
    ASSERT_NE(tap, nullptr);
    MappedFile file(tap_path("empty", "t"));
    EXPECT_EQ(vivid_tap_write(tap, nullptr, samples, 4, 0), 0.0f);
    EXPECT_EQ(vivid_tap_write(tap, samples, samples, 0, 0), 0.0f);
    EXPECT_EQ(vivid_tap_write(tap, samples, samples, -3, 0), 0.0f);
    EXPECT_EQ(file.u64(96), 0u);
    EXPECT_EQ(file.u32(112), 0u);
}

} // namespace

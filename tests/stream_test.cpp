// Tests of the stream station: identity, the server on loopback, the send
// queues and the rate conversion. The messages themselves: wire_test.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/wake.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "stream/wire.h"
#include "support/eventually.h"
#include "support/rt_guard.h"
#include "support/station_client.h"
#include "support/thread_wakes.h"
#include "support/wire_bytes.h"

namespace {

// Taps a side of the rate converter's filter: the input it holds back.
constexpr double kConverterHalfLength = 48.0;

// ---- Helpers ---------------------------------------------------------------

// The injected station clock: nanoseconds the test sets.
std::atomic<uint64_t> g_fake_ns{0};
uint64_t fake_counter() { return g_fake_ns.load(std::memory_order_acquire); }

struct FakeClock {
    FakeClock() {
        g_fake_ns.store(1000000000ull);
        qvstream__set_counter(fake_counter);
    }
    ~FakeClock() { qvstream__set_counter(nullptr); }
    void advance_ns(uint64_t ns) { g_fake_ns.fetch_add(ns); }
};

std::string body_of(const std::vector<uint8_t> &m) {
    return m.size() >= 8 ? std::string((const char *)m.data() + 8, m.size() - 8) : std::string();
}

QvWireAudio audio_of(const std::vector<uint8_t> &m) {
    QvWireAudio a = {};
    EXPECT_TRUE(qvwire_parse_audio(m.data(), m.size(), &a));
    return a;
}

// A started station on a free loopback port, stderr captured while it runs.
class StationFixture : public ::testing::Test {
protected:
    QvStation *st = nullptr;
    uint16_t port = 0;

    void SetUp() override {
        st = new QvStation;
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Test Station", "output", "out", 0, ""), 0);
    }
    void start() {
        ASSERT_EQ(qvstream_start(st), 0);
        port = st->port;
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        qvstream_destroy(st);
        delete st;
    }
    void wait_listeners(int n) {
        ASSERT_TRUE(eventually([&] { return st->listeners.load() == n; })) << st->listeners.load();
    }
    // Makes the station afresh on the injected clock and starts it (a station
    // reads its clock's counter from init on).
    void restart_on(FakeClock &) {
        qvstream_destroy(st);
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Test Station", "output", "out", 0, ""), 0);
        start();
    }
    void push_constant(int frames, float value) {
        std::vector<float> samples((size_t)frames * 2, value);
        qvstream_push(st, samples.data(), frames);
    }
};

// ---- Identity --------------------------------------------------------------

class IdentityTest : public ::testing::Test {
protected:
    std::string dir;
    QvStation *st = nullptr;
    void SetUp() override {
        char tmpl[] = "/tmp/qvstream-id-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        st = new QvStation(); // zeroed: a test may destroy it without ever initialising it
    }
    void TearDown() override {
        qvstream_destroy(st);
        delete st;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string read(const std::string &name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string &name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
};

bool valid_sid(const char *sid) {
    if (strlen(sid) != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!((sid[i] >= '0' && sid[i] <= '9') || (sid[i] >= 'a' && sid[i] <= 'f'))) return false;
    return true;
}

TEST_F(IdentityTest, IdentifierFileTable) {
    struct Case {
        const char *content;
        const char *expect; // null: rejected and replaced
    } cases[] = {
        {"0a1b2c3d extra text\n", "0a1b2c3d"},
        {"deadbeef\n", "deadbeef"},
        {"0A1B2C3D\n", nullptr},
        {"0a1b2c3\n", nullptr},
        {"", nullptr},
        {"0a1b 2c3d\n", nullptr},
    };
    for (const Case &c : cases) {
        write("stream.quaverly-bx.sid", c.content);
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
        if (c.expect) {
            EXPECT_STREQ(st->sid, c.expect) << c.content;
        } else {
            EXPECT_TRUE(valid_sid(st->sid)) << st->sid;
            EXPECT_EQ(read("stream.quaverly-bx.sid"), std::string(st->sid) + "\n") << c.content;
        }
        qvstream_destroy(st);
    }
}

TEST_F(IdentityTest, LegacyFileMovesToTheCurrentName) {
    write("stream.sid", "0000beef\n");
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
    EXPECT_STREQ(st->sid, "0000beef");
    EXPECT_EQ(read("stream.quaverly-bx.sid"), "0000beef\n");
    EXPECT_FALSE(exists("stream.sid"));
}

// A replacement that cannot be written (here the disk is full: the current
// name leads to /dev/full) leaves the legacy file, and so the identifier, alone.
TEST_F(IdentityTest, LegacyFileStaysWhenItsReplacementCannotBeWritten) {
    write("stream.sid", "0000beef\n");
    ASSERT_EQ(symlink("/dev/full", (dir + "/stream.quaverly-bx.sid").c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
        EXPECT_STREQ(st->sid, "0000beef") << "round " << round;
        EXPECT_EQ(read("stream.sid"), "0000beef\n") << "round " << round;
        qvstream_destroy(st);
    }
}

// Whatever sits at the identifier file's path that is not a regular file is
// neither opened through nor waited on: a FIFO would block open() for good
// (and the host with it when the plug-in is switched off), a link would make
// the station write wherever it points.
TEST_F(IdentityTest, PlantedFifoLinkOrFolderIsIgnoredWithoutBlocking) {
    const std::string target = dir + "/elsewhere";
    write("elsewhere", "0000beef\n");
    struct Case {
        const char *label;
        std::function<int(const std::string &)> plant;
    } cases[] = {
        {"fifo", [](const std::string &path) { return mkfifo(path.c_str(), 0644); }},
        {"link", [&](const std::string &path) { return symlink(target.c_str(), path.c_str()); }},
        {"folder", [](const std::string &path) { return mkdir(path.c_str(), 0755); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *name : {"stream.quaverly-bx.sid", "stream.sid"}) {
            const std::string path = dir + "/" + name;
            unlink((dir + "/stream.quaverly-bx.sid").c_str());
            ASSERT_EQ(c.plant(path), 0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                QvStation *mine = new QvStation;
                int ok = qvstream_init(mine, "quaverly-bx", "BX", "output", "out", 0,
                                       dir.c_str()) == 0 &&
                         valid_sid(mine->sid) && strcmp(mine->sid, "0000beef") != 0;
                _exit(ok ? 0 : 1);
            }
            int status = -1;
            for (int waited = 0; waited < 500 && waitpid(child, &status, WNOHANG) == 0; waited++)
                usleep(10000);
            if (waitpid(child, nullptr, WNOHANG) == 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                ADD_FAILURE() << name << ": the station blocked on what sits at the path";
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
            }
            EXPECT_EQ(read("elsewhere"), "0000beef\n") << "written through a link";
            if (unlink(path.c_str()) != 0) rmdir(path.c_str());
        }
    }
}

TEST_F(IdentityTest, CurrentFileWinsOverLegacy) {
    write("stream.sid", "11111111\n");
    write("stream.quaverly-bx.sid", "22222222\n");
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
    EXPECT_STREQ(st->sid, "22222222");
    EXPECT_TRUE(exists("stream.sid"));
}

TEST_F(IdentityTest, IdentifierSurvivesReinitialisation) {
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
    std::string first = st->sid;
    EXPECT_TRUE(valid_sid(first.c_str()));
    qvstream_destroy(st);
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, dir.c_str()), 0);
    EXPECT_EQ(first, st->sid);
}

TEST_F(IdentityTest, NoDirectoryGeneratesAndWritesNothing) {
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, ""), 0);
    EXPECT_TRUE(valid_sid(st->sid));
    EXPECT_FALSE(exists("stream.quaverly-bx.sid"));
    qvstream_destroy(st);
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, nullptr), 0);
    EXPECT_TRUE(valid_sid(st->sid));
}

TEST_F(IdentityTest, InitCutsTextsAndNamesTheFileWithTheCutApp) {
    std::string app(40, 'a');
    std::string an(40, 'n');
    ASSERT_EQ(qvstream_init(st, app.c_str(), an.c_str(), "a-very-long-kind-text", "outer", 47495,
                            dir.c_str()),
              0);
    EXPECT_EQ(std::string(st->app), app.substr(0, 31));
    EXPECT_EQ(std::string(st->an), an.substr(0, 31));
    EXPECT_EQ(std::string(st->kind), "a-very-long-kin");
    EXPECT_STREQ(st->tref, "out");
    EXPECT_EQ(st->port, 47495);
    EXPECT_TRUE(exists("stream." + app.substr(0, 31) + ".sid"));
    EXPECT_TRUE(st->live.load());
    EXPECT_TRUE(st->sentLive);
    EXPECT_EQ(st->listenSocket, -1);
    for (const QvListenerSlot &s : st->slots) {
        EXPECT_EQ(s.socket, -1);
        EXPECT_NE(s.queue, nullptr);
    }
    EXPECT_NE(st->ring, nullptr);
    EXPECT_NE(st->scratch, nullptr);
    EXPECT_GT(strlen(st->dev), 0u);
}

// The computer name goes as the station keeps it into the header and the TXT
// record, so a longer name is cut at a character boundary, never inside one.
// The name is set in a UTS namespace of a child process (needs root, as CI has).
// Claims: an identifier is held by one live station at a time, whoever
// asks for it, in this process or another; a dead holder's is free again.
TEST_F(IdentityTest, ClaimsKeepIdentifiersUniqueAmongLiveStations) {
    write("stream.quaverly-bx.sid", "0a1b2c3d\n");
    QvSidClaim account, duplicate, wanted, again;
    EXPECT_EQ(qvstream_claim_sid(&account, dir.c_str(), "quaverly-bx", ""), 0);
    EXPECT_STREQ(account.sid, "0a1b2c3d") << "the account's identifier for a BX without one";
    EXPECT_GE(account.fd, 0);

    // A duplicated track whose state carries the live station's identifier.
    EXPECT_EQ(qvstream_claim_sid(&duplicate, dir.c_str(), "quaverly-bx", "0a1b2c3d"), 1);
    EXPECT_TRUE(valid_sid(duplicate.sid));
    EXPECT_STRNE(duplicate.sid, "0a1b2c3d");
    // A second BX without an identifier, while the account's is live.
    QvSidClaim second;
    EXPECT_EQ(qvstream_claim_sid(&second, dir.c_str(), "quaverly-bx", ""), 1);
    EXPECT_STRNE(second.sid, "0a1b2c3d");
    EXPECT_STRNE(second.sid, duplicate.sid);
    EXPECT_EQ(read("stream.quaverly-bx.sid"), "0a1b2c3d\n") << "the account's file stays";

    // A saved identifier nobody holds comes back as it was.
    EXPECT_EQ(qvstream_claim_sid(&wanted, dir.c_str(), "quaverly-bx", "feedbeef"), 0);
    EXPECT_STREQ(wanted.sid, "feedbeef");

    // Another process sees them held too; and once released, free.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QvSidClaim other;
        int got = qvstream_claim_sid(&other, dir.c_str(), "quaverly-bx", "feedbeef");
        _exit(got == 1 && strcmp(other.sid, "feedbeef") != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got feedbeef";
    qvstream_release_sid(&wanted);
    EXPECT_EQ(wanted.fd, -1);
    EXPECT_EQ(qvstream_claim_sid(&again, dir.c_str(), "quaverly-bx", "feedbeef"), 0);
    for (QvSidClaim *claim : {&account, &duplicate, &second, &again}) qvstream_release_sid(claim);
    qvstream_release_sid(&again); // twice is harmless
}

// A host that crashed holding an identifier leaves its claim file behind;
// the next station takes that identifier again, and only one of several
// racing for it does.
TEST_F(IdentityTest, StaleClaimIsReusedAndNeverDuplicated) {
    pid_t crashed = fork();
    ASSERT_GE(crashed, 0);
    if (crashed == 0) {
        QvSidClaim claim;
        _exit(qvstream_claim_sid(&claim, dir.c_str(), "quaverly-bx", "00c0ffee") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(crashed, &status, 0), crashed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(exists("live/00c0ffee.lock")) << "a crash leaves the claim file";

    int go[2], release[2], result[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(result), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte;
            if (::read(go[0], &byte, 1) != 1) _exit(3);
            QvSidClaim claim;
            int got = qvstream_claim_sid(&claim, dir.c_str(), "quaverly-bx", "00c0ffee");
            char answer[9] = {};
            if (got >= 0) memcpy(answer, claim.sid, 9);
            if (::write(result[1], answer, 9) != 9) _exit(3);
            if (::read(release[0], &byte, 1) != 1) _exit(3); // hold it until all have one
            qvstream_release_sid(&claim);
            _exit(0);
        }
        children.push_back(child);
    }
    ASSERT_EQ(::write(go[1], "xxxx", 4), 4);
    std::vector<std::string> sids;
    for (int i = 0; i < 4; i++) {
        char answer[9];
        ASSERT_EQ(::read(result[0], answer, 9), 9);
        sids.push_back(answer);
    }
    ASSERT_EQ(::write(release[1], "xxxx", 4), 4);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    EXPECT_EQ(std::count(sids.begin(), sids.end(), "00c0ffee"), 1);
    std::sort(sids.begin(), sids.end());
    EXPECT_EQ(std::unique(sids.begin(), sids.end()), sids.end()) << "an identifier twice";
    for (const std::string &sid : sids) EXPECT_TRUE(valid_sid(sid.c_str())) << sid;
    EXPECT_FALSE(exists("live/00c0ffee.lock")) << "released claims leave nothing behind";
    for (int fd : {go[0], go[1], release[0], release[1], result[0], result[1]}) close(fd);
}

TEST(IdentityClaimTest, WithoutAFolderTheIdentifierIsUsedUnclaimed) {
    QvSidClaim claim;
    EXPECT_EQ(qvstream_claim_sid(&claim, "", "quaverly-bx", "12345678"), -1);
    EXPECT_STREQ(claim.sid, "12345678");
    EXPECT_EQ(claim.fd, -1);
    EXPECT_EQ(qvstream_claim_sid(&claim, nullptr, "quaverly-bx", "bad"), -1);
    EXPECT_TRUE(valid_sid(claim.sid));
    EXPECT_EQ(qvstream_claim_sid(nullptr, "/tmp", "quaverly-bx", ""), -1);
    qvstream_release_sid(nullptr);
}

TEST(IdentityComputerNameTest, LongNameIsCutAtACharacterBoundary) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string result = "skip";
        std::string name = std::string(62, 'a') + "\xC3\xA9"; // 64 bytes: the longest host name
        // A pretty name in /etc/machine-info would win over the host name:
        // hidden in the child's own mount namespace.
        if (unshare(CLONE_NEWUTS | CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            (access("/etc/machine-info", F_OK) != 0 ||
             mount("/dev/null", "/etc/machine-info", nullptr, MS_BIND, nullptr) == 0) &&
            sethostname(name.data(), name.size()) == 0) {
            QvStation *st = new QvStation;
            qvstream_init(st, "quaverly-bx", "BX", "output", "out", 0, "");
            result = st->dev;
        }
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char chunk[256];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got == "skip") GTEST_SKIP() << "no UTS namespace to name the computer in (needs root)";
    EXPECT_EQ(got, std::string(62, 'a'));
}

TEST(IdentityNullTest, EveryCallAcceptsNull) {
    EXPECT_EQ(qvstream_init(nullptr, "a", "b", "c", "d", 0, ""), -1);
    EXPECT_EQ(qvstream_start(nullptr), -1);
    EXPECT_EQ(qvstream_now_ns(nullptr), 0u);
    qvstream_stop(nullptr);
    qvstream_destroy(nullptr);
    qvstream_set_live(nullptr, true);
    qvstream_set_latency_ns(nullptr, 5);
    float f[2] = {0, 0};
    qvstream_push_rate(nullptr, f, 1, 44100);
    qvstream_push(nullptr, f, 1);
    EXPECT_EQ(qvstream_default_sid_dir(nullptr, 10), 0);
}

TEST(IdentityNullTest, DestroyAndStartOnANeverInitialisedRecordAreSafe) {
    QvStation *st = new QvStation();
    EXPECT_EQ(qvstream_start(st), -1); // no buffers
    qvstream_set_live(st, false);
    qvstream_destroy(st);
    delete st;
}

// Saves and restores the environment variables a test changes.
struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> missing;
    explicit EnvGuard(std::initializer_list<const char *> names) {
        for (const char *name : names) {
            const char *value = getenv(name);
            if (value)
                saved.emplace_back(name, value);
            else
                missing.emplace_back(name);
        }
    }
    ~EnvGuard() {
        for (auto &entry : saved) setenv(entry.first.c_str(), entry.second.c_str(), 1);
        for (auto &name : missing) unsetenv(name.c_str());
    }
};

TEST(SupportDirTest, EnvironmentChoosesTheDirectoryAndCreatesIt) {
    EnvGuard env({"APPDATA", "XDG_DATA_HOME", "HOME"});
    char tmpl[] = "/tmp/qvstream-env-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/A").c_str(), 0755), 0);
    struct Case {
        const char *appdata, *xdg, *home; // under root; null: unset
        const char *expect;
    } cases[] = {
        {"/A", "/X", "/H", "/A/Quaverly"},
        {"", "/X", "/H", "/X/Quaverly"}, // empty APPDATA does not count
        {nullptr, "", "/H", "/H/.local/share/Quaverly"},
        {nullptr, nullptr, "/H2", "/H2/.local/share/Quaverly"},
    };
    for (const Case &c : cases) {
        const char *names[3] = {"APPDATA", "XDG_DATA_HOME", "HOME"};
        const char *values[3] = {c.appdata, c.xdg, c.home};
        for (int i = 0; i < 3; ++i) {
            if (!values[i])
                unsetenv(names[i]);
            else
                setenv(names[i], values[i][0] ? (root + values[i]).c_str() : "", 1);
        }
        if (c.home) mkdir((root + c.home).c_str(), 0755);
        char buffer[QVSTREAM_SID_DIR_BYTES];
        EXPECT_EQ(qvstream_default_sid_dir(buffer, sizeof buffer), 1) << c.expect;
        EXPECT_EQ(std::string(buffer), root + c.expect);
        struct stat info;
        EXPECT_EQ(stat(buffer, &info), 0) << buffer;
        EXPECT_EQ(qvstream_default_sid_dir(buffer, sizeof buffer), 0) << "already there";
    }
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(ClockTest, StationClockFollowsTheInjectedCounterFromOrigin) {
    FakeClock clock;
    QvStation *st = new QvStation;
    ASSERT_EQ(qvstream_init(st, "a", "b", "c", "d", 0, ""), 0);
    EXPECT_EQ(qvstream_now_ns(st), 0u);
    clock.advance_ns(1234567891ull);
    EXPECT_EQ(qvstream_now_ns(st), 1234567891ull);
    st->origin.store(g_fake_ns.load() + 10); // a counter behind the origin reads 0
    EXPECT_EQ(qvstream_now_ns(st), 0u);
    qvstream_destroy(st);
    delete st;
}

// ---- Send queues -----------------------------------------------------------

class QueueTest : public ::testing::Test {
protected:
    QvListenerSlot slot = {};
    std::vector<uint8_t> storage =
        std::vector<uint8_t>((size_t)QVSTREAM_QUEUE_ENTRIES * QVSTREAM_QUEUE_ENTRY_BYTES);
    void SetUp() override { slot.queue = storage.data(); }
    // A message whose first byte names it.
    void add(uint8_t id, size_t size = 40) {
        std::vector<uint8_t> m(size, id);
        qvstream__enqueue(&slot, m.data(), m.size());
    }
    void add_front(uint8_t id) {
        std::vector<uint8_t> m(32, id);
        qvstream__enqueue_front(&slot, m.data(), m.size());
    }
    std::vector<int> order() {
        std::vector<int> ids;
        for (int i = 0; i < slot.count; ++i) {
            int at = (slot.head + i) % QVSTREAM_QUEUE_ENTRIES;
            const uint8_t *e = slot.queue + (size_t)at * QVSTREAM_QUEUE_ENTRY_BYTES;
            for (int b = 1; b < slot.sizes[at]; ++b)
                EXPECT_EQ(e[b], e[0]) << "message " << (int)e[0] << " was mixed up";
            ids.push_back(e[0]);
        }
        return ids;
    }
};

TEST_F(QueueTest, FullQueueDropsTheOldestUnstartedMessage) {
    for (int i = 0; i < 50; ++i) add((uint8_t)i);
    add(50);
    std::vector<int> ids = order();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 50);
}

TEST_F(QueueTest, FullQueueKeepsAPartlySentMessageWhole) {
    for (int i = 0; i < 50; ++i) add((uint8_t)i, i == 0 ? 1956 : 40);
    slot.sent = 100;
    add(50);
    std::vector<int> ids = order();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(slot.sizes[slot.head], 1956);
    EXPECT_EQ(ids[1], 2); // the second-oldest went
    EXPECT_EQ(ids.back(), 50);
    EXPECT_EQ(slot.sent, 100);
}

TEST_F(QueueTest, FrontMessageGoesAfterAPartlySentOne) {
    struct Case {
        int queued;
        int sent;
        std::vector<int> expect_head; // first ids
        size_t expect_count;
    } cases[] = {
        {0, 0, {99}, 1},         {3, 0, {99, 0, 1, 2}, 4}, {3, 10, {0, 99, 1, 2}, 4},
        {50, 0, {99, 0, 1}, 50}, {50, 10, {0, 99, 1}, 50},
    };
    for (const Case &c : cases) {
        slot.head = 17; // anywhere in the ring
        slot.count = 0;
        slot.sent = 0;
        for (int i = 0; i < c.queued; ++i) add((uint8_t)i);
        slot.sent = c.sent;
        add_front(99);
        std::vector<int> ids = order();
        ASSERT_EQ(ids.size(), c.expect_count) << c.queued << "/" << c.sent;
        for (size_t i = 0; i < c.expect_head.size(); ++i)
            EXPECT_EQ(ids[i], c.expect_head[i]) << c.queued << "/" << c.sent << " at " << i;
        if (c.queued == 50) {
            EXPECT_EQ(ids.back(), 48); // the newest made room
        }
        EXPECT_EQ(slot.sent, c.sent);
    }
}

// ---- Inbox parsing (no sockets) ---------------------------------------------

class InboxTest : public StationFixture {
protected:
    QvListenerSlot *slot() { return &st->slots[0]; }
    void feed(const std::vector<uint8_t> &bytes) {
        QvListenerSlot *s = slot();
        s->inUse = true;
        memcpy(s->inbox + s->inboxFill, bytes.data(), bytes.size());
        s->inboxFill += (int32_t)bytes.size();
    }
    static std::vector<uint8_t> message(uint8_t type, const std::string &body,
                                        uint8_t version = 1) {
        std::vector<uint8_t> m(8 + body.size());
        qvwire_put_prefix(m.data(), (uint32_t)body.size(), type);
        m[6] = version;
        memcpy(m.data() + 8, body.data(), body.size());
        return m;
    }
};

TEST_F(InboxTest, HelloSetsNamesAndLogsThemPrintable) {
    testing::internal::CaptureStderr();
    feed(message(QVWIRE_HELLO,
                 "{\"app\":\"kiln\",\"an\":\"Quaverly RX\\u001b[2J\x1b\x07\",\"dev\":\"ho\nst\"}"));
    EXPECT_TRUE(qvstream__parse_inbox(st, slot()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(slot()->helloSeen);
    EXPECT_FALSE(slot()->probe);
    EXPECT_STREQ(slot()->an, "QUAVERLY RX\\U001B[2J??");
    EXPECT_STREQ(slot()->dev, "ho?st");
    EXPECT_EQ(log, "qvstream: QUAVERLY RX\\U001B[2J?? (ho?st) is listening\n");
    EXPECT_EQ(slot()->inboxFill, 0);
}

TEST_F(InboxTest, MessageTable) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool keeps;
        bool hello_seen;
        int queued; // pongs queued
        int left;   // bytes left in the inbox
    } cases[] = {
        {"plain hello", message(16, "{\"an\":\"a\"}"), true, true, 0, 0},
        {"probe hello", message(16, "{\"an\":\"a\",\"probe\":true}"), true, true, 0, 0},
        {"ping", message(17, "12345678"), true, false, 1, 0},
        {"short ping skipped", message(17, "1234567"), true, false, 0, 0},
        {"wrong version skipped", message(16, "{}", 2), true, false, 0, 0},
        {"unknown type skipped", message(3, "{\"state\":\"live\"}"), true, false, 0, 0},
        {"half a message waits", {0, 0, 0, 20, 'Q', 'V', 1}, true, false, 0, 7},
        {"L = 2000 ends it", {0, 0, 7, 0xD0, 'Q', 'V', 1, 16}, false, false, 0, -1},
        {"L = 1020 waits", {0, 0, 3, 0xFC, 'Q', 'V', 1, 16}, true, false, 0, 8},
        {"L = 2 skipped", {0, 0, 0, 2, 'Q', 'V'}, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        QvListenerSlot *s = slot();
        s->helloSeen = s->probe = false;
        s->count = s->head = s->sent = 0;
        s->inboxFill = 0;
        testing::internal::CaptureStderr();
        feed(c.bytes);
        bool keeps = qvstream__parse_inbox(st, s);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(keeps, c.keeps) << c.what;
        EXPECT_EQ(s->helloSeen, c.hello_seen) << c.what;
        EXPECT_EQ(s->count, c.queued) << c.what;
        if (c.left >= 0) {
            EXPECT_EQ(s->inboxFill, c.left) << c.what;
        }
    }
}

TEST_F(InboxTest, TwoMessagesInOneReadAreBothHandled) {
    std::vector<uint8_t> both = message(17, "AAAAAAAA");
    std::vector<uint8_t> second = message(17, "BBBBBBBBextra");
    both.insert(both.end(), second.begin(), second.end());
    feed(both);
    ASSERT_TRUE(qvstream__parse_inbox(st, slot()));
    ASSERT_EQ(slot()->count, 2);
    // Each pong goes to the front, so the later ping's answer is first.
    const uint8_t *first = slot()->queue + (size_t)slot()->head * QVSTREAM_QUEUE_ENTRY_BYTES;
    EXPECT_EQ(bytes_of(first + 8, 8), "BBBBBBBB");
}

// ---- The station on loopback -----------------------------------------------

class StationTest : public StationFixture {};

TEST_F(StationTest, JoiningListenerGetsHeaderThenPausedStateOnlyWhenPaused) {
    for (bool live : {false, true}) {
        qvstream_stop(st);
        qvstream_set_live(st, live); // as the stream starts: nothing to announce
        start();
        Client c(port);
        ASSERT_GE(c.fd, 0);
        std::vector<uint8_t> header = c.message();
        ASSERT_GE(header.size(), 8u);
        EXPECT_EQ(header[7], QVWIRE_HEADER);
        std::string json = body_of(header);
        EXPECT_EQ(json_value(json, "an"), "Test Station");
        EXPECT_EQ(json_value(json, "sid"), st->sid);
        if (!live) {
            std::vector<uint8_t> state = c.message();
            ASSERT_EQ(state.size(), 26u);
            EXPECT_EQ(body_of(state), "{\"state\":\"paused\"}");
        }
        EXPECT_TRUE(c.quiet_for(60)) << "live=" << live;
    }
}

TEST_F(StationTest, HelloCountsAtOnceSilentConnectionAfter300ms) {
    FakeClock clock;
    restart_on(clock);
    Client silent(port);
    ASSERT_FALSE(silent.message().empty());
    Client greeter(port);
    ASSERT_FALSE(greeter.message().empty());
    ASSERT_TRUE(greeter.hello());
    wait_listeners(1);
    clock.advance_ns(300000000ull); // exactly 300 ms: not yet
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(st->listeners.load(), 1);
    clock.advance_ns(1);
    wait_listeners(2);
}

// A connection that never says hello is counted once its grace is over, and
// from then on the worker sleeps: its grace is no deadline any more.
TEST_F(StationTest, SilentConnectionLeavesTheWorkerAsleepOnceCounted) {
    start();
    Client silent(port);
    ASSERT_FALSE(silent.message().empty());
    wait_listeners(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A spinning poll never sleeps, so it is seen in the time the worker ran.
    long long before = thread_run_ns("qv-station");
    if (before < 0) GTEST_SKIP() << "the kernel keeps no run time per thread";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(thread_run_ns("qv-station") - before, 60000000ll)
        << "the worker spun on a passed grace";
}

TEST_F(StationTest, ProbeIsNeverCountedAndGetsNoAudio) {
    FakeClock clock;
    restart_on(clock);
    testing::internal::CaptureStderr();
    Client probe(port);
    ASSERT_TRUE(probe.hello("Quaverly RX", "x", true));
    ASSERT_EQ(probe.message()[7], QVWIRE_HEADER);
    ASSERT_TRUE(probe.sync());
    Client listener(port);
    ASSERT_TRUE(listener.hello());
    wait_listeners(1);
    clock.advance_ns(2000000000ull);
    push_constant(480, 0.5f);
    ASSERT_EQ(listener.next_of(QVWIRE_AUDIO).size(), 1956u);
    EXPECT_TRUE(probe.quiet_for(50));
    EXPECT_EQ(st->listeners.load(), 1);
    probe.shut();
    ASSERT_TRUE(listener.sync());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "qvstream: QUAVERLY RX (x) is listening\n"); // nothing about the probe
}

TEST_F(StationTest, ThousandFramesGiveTwoBlocksAndFortyWait) {
    start();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    push_constant(1000, 0.25f);
    std::vector<uint8_t> first = c.next_of(QVWIRE_AUDIO), second = c.next_of(QVWIRE_AUDIO);
    ASSERT_EQ(first.size(), 1956u);
    ASSERT_EQ(second.size(), 1956u);
    QvWireAudio a = audio_of(first), b = audio_of(second);
    EXPECT_EQ(a.sequence, 0u);
    EXPECT_EQ(b.sequence, 1u);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(b.index, 480u);
    EXPECT_EQ(a.flags, QVWIRE_FLAG_DISCONTINUITY);
    EXPECT_EQ(b.flags, 0);
    EXPECT_EQ(a.frames, 480u);
    EXPECT_FLOAT_EQ(qvwire_pcm16_sample(a.pcm, 0), 8191.0f / 32768.0f);
    EXPECT_TRUE(c.quiet_for(60));
    EXPECT_EQ(st->written.load() - st->read.load(), 40u);
}

// The worker sleeps while there is nothing to do, even with a listener, and a
// push or a live change wakes it at once.
TEST_F(StationTest, IdleWorkerSleepsUntilAPushOrLiveChange) {
    start();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long before = thread_wakes("qv-station");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(thread_wakes("qv-station") - before, 6) << "woke without work";
    push_constant(480, 0.25f);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).index, 0u);
    qvstream_set_live(st, false);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"paused\"}");
}

// Without listeners the worker skips whole blocks only when it must (a
// newcomer's header, half the ring filled), yet the index follows the ring.
TEST_F(StationTest, WithoutListenersSequenceStaysAndIndexFollowsTheRing) {
    start();
    push_constant(1000, 0.25f);
    push_constant(500, 0.25f); // 1500 in all: three whole blocks skipped
    Client c(port);
    std::vector<uint8_t> header = c.message();
    EXPECT_EQ(json_value(body_of(header), "idx"), ""); // a number, not a string
    std::string json = body_of(header);
    EXPECT_NE(json.find("\"idx\":960,"), std::string::npos) << json;
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    push_constant(480, 0.25f); // 60 waiting + 480
    QvWireAudio a = audio_of(c.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(a.sequence, 0u);
    EXPECT_EQ(a.index, 1440u);
    EXPECT_EQ(a.flags & QVWIRE_FLAG_DISCONTINUITY, QVWIRE_FLAG_DISCONTINUITY);
}

// Nobody listening for longer than the ring holds: the pushes wake the worker
// often enough that none is dropped.
TEST_F(StationTest, WithoutListenersTheRingNeverOverflows) {
    start();
    for (int i = 0; i < 400; ++i) { // 200000 frames, more than twice the ring
        push_constant(500, 0.25f);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(st->written.load(), 200000u) << "a push found the ring full and was dropped";
    EXPECT_TRUE(eventually([&] { return st->read.load() >= 200000 - QVSTREAM_RING_FRAMES / 2; }));
    EXPECT_EQ(st->sequence, 0u);
}

TEST_F(StationTest, PauseMovesTheIndexByThePausedFramesWithDiscontinuity) {
    FakeClock clock;
    restart_on(clock);
    testing::internal::CaptureStderr();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    push_constant(480, 0.25f);
    QvWireAudio a = audio_of(c.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(a.index, 0u);
    qvstream_set_live(st, false);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"paused\"}");
    clock.advance_ns(1500000000ull);
    qvstream_set_live(st, true);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"live\"}");
    push_constant(480, 0.25f);
    QvWireAudio b = audio_of(c.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(b.index, 480u + 72000u);
    EXPECT_EQ(b.sequence, 1u);
    EXPECT_EQ(b.flags & QVWIRE_FLAG_DISCONTINUITY, QVWIRE_FLAG_DISCONTINUITY);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("qvstream: paused\nqvstream: live\n"), std::string::npos) << log;
}

TEST_F(StationTest, PresentationTimeFollowsTheLastPushItsHandOverAndLatency) {
    FakeClock clock;
    restart_on(clock);
    qvstream_set_latency_ns(st, 5000000);
    Client c(port);
    ASSERT_NE(c.message().size(), 0u);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    clock.advance_ns(7000000000ull);
    // One push of 960 frames: both blocks are timed from this push.
    push_constant(960, 0.25f);
    QvWireAudio a = audio_of(c.next_of(QVWIRE_AUDIO)), b = audio_of(c.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(a.time_ns, 7000000000ull + 5000000ull);
    EXPECT_EQ(b.time_ns, 7000000000ull + 5000000ull + 10000000ull);
    // A pusher that relays the audio says how long ago it was handed over,
    // or when, as a counter reading (the station clock is the counter less
    // its reading at the start, 1 s here).
    qvstream_set_push_age(st, 2000000);
    push_constant(480, 0.25f);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).time_ns, 7000000000ull + 5000000ull - 2000000ull);
    qvstream_set_push_time(st, 1000000000ull + 6500000000ull);
    push_constant(480, 0.25f);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).time_ns, 6500000000ull + 5000000ull);
    qvstream_set_push_time(st, 0);
    qvstream_set_push_age(st, 0);
    push_constant(480, 0.25f);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).time_ns, 7000000000ull + 5000000ull);
    // A large negative latency clamps at zero.
    qvstream_set_latency_ns(st, -100000000000ll);
    push_constant(480, 0.25f);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).time_ns, 0u);
    Client late(port);
    EXPECT_NE(body_of(late.message()).find("\"latNs\":-100000000000,"), std::string::npos);
}

TEST_F(StationTest, SilentBlocksGoOutAs36Bytes) {
    start();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    push_constant(480, 0.0f);
    std::vector<uint8_t> m = c.next_of(QVWIRE_AUDIO);
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(m[11], QVWIRE_FLAG_DISCONTINUITY | QVWIRE_FLAG_SILENT);
}

TEST_F(StationTest, PingIsAnsweredWithEchoAndStationTimes) {
    FakeClock clock;
    restart_on(clock);
    Client c(port);
    ASSERT_FALSE(c.message().empty());
    clock.advance_ns(42);
    const uint8_t value[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t ping[24];
    size_t n = qvwire_encode_ping(ping, value);
    ASSERT_TRUE(c.send_all(ping, n));
    std::vector<uint8_t> pong = c.next_of(QVWIRE_PONG);
    ASSERT_EQ(pong.size(), 32u);
    EXPECT_EQ(hex(pong.data() + 8, 8), "09 08 07 06 05 04 03 02");
    EXPECT_EQ(qvwire_get_u64(pong.data() + 16), 42u);
    EXPECT_EQ(qvwire_get_u64(pong.data() + 24), 42u);
}

// The listener stops reading until the station's socket is full, so the
// oldest queued message is partly sent; its pong must jump the queue without
// cutting any message.
TEST_F(StationTest, PingOvertakesQueuedAudioWithoutCuttingAMessage) {
    start();
    Client c(port, 4096);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    // About 4 MB of audio: more than the socket buffers on both sides can hold.
    for (int i = 0; i < 200; ++i) {
        push_constant(4800, 0.25f);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(eventually([&] { return st->read.load() == st->written.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint8_t value[8] = {'p', 'i', 'n', 'g', 0, 0, 0, 1};
    uint8_t ping[24];
    ASSERT_TRUE(c.send_all(ping, qvwire_encode_ping(ping, value)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int audio_after_pong = -1, audio_before_pong = 0;
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> m = c.message();
        if (m.empty()) break;
        QvWireFrame f;
        ASSERT_EQ(qvwire_frame(m.data(), m.size(), QVWIRE_LISTENER_MAX_L, &f), QVWIRE_COMPLETE);
        ASSERT_TRUE(f.well_formed) << "message " << i << " is cut";
        if (f.type == QVWIRE_PONG) {
            EXPECT_EQ(bytes_of(m.data() + 8, 8), bytes_of(value, 8));
            audio_after_pong = 0;
        } else if (f.type == QVWIRE_AUDIO) {
            if (audio_after_pong >= 0)
                ++audio_after_pong;
            else
                ++audio_before_pong;
        }
        if (audio_after_pong >= 0 && c.quiet_for(100)) break;
    }
    EXPECT_GE(audio_after_pong, 40)
        << "the pong waited behind the queue (" << audio_before_pong << " before it)";
}

TEST_F(StationTest, StopSaysByeToEveryConnectionAndLogsRealListeners) {
    start();
    testing::internal::CaptureStderr();
    Client listener(port), probe(port), silent(port);
    ASSERT_TRUE(listener.hello("rx one", ""));
    ASSERT_TRUE(probe.hello("rx", "x", true));
    wait_listeners(1);
    ASSERT_TRUE(probe.sync());
    ASSERT_FALSE(silent.message().empty());
    qvstream_stop(st);
    for (Client *c : {&listener, &probe, &silent}) {
        std::vector<uint8_t> last;
        for (int i = 0; i < 10; ++i) {
            std::vector<uint8_t> m = c->message();
            if (m.empty()) break;
            last = m;
        }
        EXPECT_EQ(hex(last.data(), last.size()), "00 00 00 04 51 56 01 04");
        EXPECT_TRUE(c->closed_by_peer());
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("qvstream: RX ONE is listening\n"), std::string::npos) << log;
    EXPECT_NE(log.find("qvstream: RX ONE left ("), std::string::npos) << log;
    EXPECT_NE(log.find("qvstream: a listener left ("), std::string::npos) << log;
    EXPECT_EQ(log.find("RX left"), std::string::npos) << log; // the probe is not logged
    EXPECT_NE(log.find("qvstream: off air\n"), std::string::npos) << log;
    EXPECT_EQ(st->listenSocket, -1);
    EXPECT_EQ(st->listeners.load(), 0);
    qvstream_stop(st); // a second stop does nothing
}

// Standard error pointing at a pipe that is full and that nobody reads, as
// behind a paused terminal or a stalled reader, until release() drains it.
struct StalledStderr {
    int saved = -1, reader = -1, writer = -1;
    StalledStderr() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        reader = fds[0];
        writer = fds[1];
        fcntl(writer, F_SETPIPE_SZ, 4096);
        fcntl(writer, F_SETFL, O_NONBLOCK);
        char byte = 'x';
        while (write(writer, &byte, 1) == 1) {}
        fcntl(writer, F_SETFL, 0); // blocking, as standard error normally is
        saved = dup(2);
        dup2(writer, 2);
    }
    ~StalledStderr() { release(); }
    bool ready() const { return saved >= 0; }
    void release() {
        if (saved < 0) return;
        dup2(saved, 2);
        close(saved);
        saved = -1;
        fcntl(reader, F_SETFL, O_NONBLOCK);
        char chunk[4096];
        while (read(reader, chunk, sizeof chunk) > 0) {}
        close(reader);
        close(writer);
    }
};

// A stalled standard error costs log lines, never the worker's time: the
// worker keeps serving while listeners come and go, and stop returns once the
// worker has said bye and ended (it used to give up after 2 s and free the
// queues under a worker still blocked in its log write).
TEST_F(StationTest, StalledStandardErrorHoldsUpNeitherTheWorkerNorItsStop) {
    start();
    StalledStderr stalled;
    ASSERT_TRUE(stalled.ready());
    for (int i = 0; i < 3; ++i) {
        Client passing(port);
        ASSERT_TRUE(passing.hello("passing"));
        wait_listeners(1);
    }
    wait_listeners(0);
    Client staying(port);
    ASSERT_TRUE(staying.hello("staying"));
    wait_listeners(1);
    push_constant(480, 0.25f);
    EXPECT_EQ(staying.next_of(QVWIRE_AUDIO).size(), 1956u);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        qvstream_stop(st);
        stopped.store(true);
    });
    std::vector<uint8_t> last;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> m = staying.message();
        if (m.empty()) break;
        last = m;
    }
    EXPECT_EQ(hex(last.data(), last.size()), "00 00 00 04 51 56 01 04");
    EXPECT_TRUE(staying.closed_by_peer());
    bool returned = eventually([&] { return stopped.load(); });
    stalled.release(); // a worker still stuck in its log write would run on from here
    stopper.join();
    EXPECT_TRUE(returned);
}

// Standard error into a temporary file that the test reads while the station runs.
struct StderrFile {
    int saved = -1;
    FILE *file = nullptr;
    StderrFile() {
        file = tmpfile();
        if (!file) return;
        fflush(stderr);
        saved = dup(2);
        dup2(fileno(file), 2);
    }
    ~StderrFile() {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        if (file) fclose(file);
    }
    std::string text() const {
        struct stat info;
        if (!file || fstat(fileno(file), &info) != 0) return {};
        std::string out((size_t)info.st_size, 0);
        ssize_t got = pread(fileno(file), &out[0], out.size(), 0);
        out.resize(got > 0 ? (size_t)got : 0);
        return out;
    }
    int count(const std::string &needle) const {
        std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
};

// Listener lines come from peers: a listener repeating its hello is named
// once, and a churn of connections writes at most 20 of them per second of
// station clock, then one line saying how many were left out. Start-up,
// on-air and off-air lines always go out.
TEST_F(StationTest, ListenerLinesAreLimitedAndRepeatedHellosAreNotLogged) {
    FakeClock clock;
    StderrFile log;
    ASSERT_NE(log.file, nullptr);
    restart_on(clock);
    Client chatty(port);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(chatty.hello("chatty"));
    ASSERT_TRUE(chatty.sync());
    wait_listeners(1);
    const int churn = 50; // each says hello and leaves: two lines
    for (int i = 0; i < churn; ++i) {
        Client passing(port);
        ASSERT_EQ(passing.message()[7], QVWIRE_HEADER);
        ASSERT_TRUE(passing.hello("passing"));
        wait_listeners(2);
        passing.shut();
        wait_listeners(1);
    }
    qvstream_set_live(st, false);
    ASSERT_TRUE(eventually([&] { return log.count("qvstream: paused\n") == 1; })) << log.text();
    EXPECT_EQ(log.count("qvstream: CHATTY (x) is listening\n"), 1);
    EXPECT_EQ(log.count(" is listening\n") + log.count(" left ("), 20) << log.text();
    EXPECT_EQ(log.count("left out"), 0);

    clock.advance_ns(1000000000ull); // the second is over
    std::string summary =
        "qvstream: " + std::to_string(1 + 2 * churn - 20) + " listener lines left out\n";
    EXPECT_TRUE(eventually([&] { return log.count(summary) == 1; })) << log.text();
    Client late(port);
    ASSERT_TRUE(late.hello("late"));
    EXPECT_TRUE(eventually([&] { return log.count("qvstream: LATE (x) is listening\n") == 1; }));
    qvstream_stop(st);
    std::string all = log.text();
    EXPECT_NE(all.find("qvstream: station Test Station on :"), std::string::npos) << all;
    EXPECT_NE(all.find("qvstream: off air\n"), std::string::npos) << all;
}

// A slow listener (it reads little and often, so the station's socket is
// mostly full and often holds a message half sent) when the station stops:
// everything it receives parses message by message. The bye never lands
// inside another message: it comes last, after whole messages, or not at all
// when the socket cannot take it (the stream then ends after a whole message
// or inside the half-sent one).
TEST_F(StationTest, StopNeverPutsTheByeInsideAHalfSentMessage) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        qvstream_stop(st);
        start();
        Client c(port, 4096);
        ASSERT_TRUE(c.hello());
        wait_listeners(1);
        int small = 4096; // the station's side fills quickly too
        setsockopt(st->slots[0].socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::vector<uint8_t> bytes;
        std::thread reader([&] {
            uint8_t chunk[300];
            for (ssize_t got; (got = recv(c.fd, chunk, sizeof chunk, 0)) > 0;) {
                bytes.insert(bytes.end(), chunk, chunk + got);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        for (int i = 0; i < 20 + 3 * round; ++i) {
            push_constant(960, 0.25f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        qvstream_stop(st);
        reader.join();
        size_t at = 0;
        int messages = 0, byes = 0;
        bool cut_short = false;
        while (at < bytes.size()) {
            QvWireFrame f;
            int found =
                qvwire_frame(bytes.data() + at, bytes.size() - at, QVWIRE_LISTENER_MAX_L, &f);
            ASSERT_NE(found, QVWIRE_TOO_LONG) << "message " << messages << " is garbled";
            if (found == QVWIRE_NEED_MORE) { // the half-sent message, and nothing after it
                cut_short = true;
                break;
            }
            ASSERT_TRUE(f.well_formed) << "message " << messages << " is garbled";
            ASSERT_EQ(byes, 0) << "a message follows the bye";
            if (f.type == QVWIRE_BYE) ++byes;
            at += f.total;
            ++messages;
        }
        EXPECT_GT(messages, 1);
        EXPECT_FALSE(byes == 1 && cut_short) << "a bye before a cut message";
    }
}

// Socket numbers above 1023 (a host with many files open) work like any
// other: the station waits with poll, never with a fixed-size descriptor set.
TEST_F(StationTest, SocketNumbersAbove1023Work) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    struct rlimit raised = limit;
    if (raised.rlim_cur < 2048) raised.rlim_cur = raised.rlim_max < 2048 ? raised.rlim_max : 2048;
    if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot open more than 1200 files here";
    std::vector<int> filler; // takes every number below 1100
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
         fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
        filler.push_back(fd);
    start();
    EXPECT_GT(st->listenSocket, 1023);
    {
        Client c(port);
        EXPECT_GT(c.fd, 1023);
        ASSERT_TRUE(c.hello());
        wait_listeners(1);
        push_constant(480, 0.25f);
        EXPECT_EQ(c.next_of(QVWIRE_AUDIO).size(), 1956u);
        qvstream_stop(st);
        std::vector<uint8_t> last;
        for (int i = 0; i < 10; ++i) {
            std::vector<uint8_t> m = c.message();
            if (m.empty()) break;
            last = m;
        }
        EXPECT_EQ(hex(last.data(), last.size()), "00 00 00 04 51 56 01 04");
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(StationTest, NinthConnectionIsClosedAtOnceAndSlotsAreReused) {
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new Client(port));
        ASSERT_EQ(clients.back()->message()[7], QVWIRE_HEADER);
    }
    Client ninth(port);
    EXPECT_TRUE(ninth.closed_by_peer());
    clients[3]->shut();
    // Once the worker has seen the close, the freed slot takes the next connection.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        Client again(port);
        std::vector<uint8_t> m = again.message();
        served = !m.empty() && m[7] == QVWIRE_HEADER;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(served);
}

TEST_F(StationTest, OversizedMessageClosesOnlyThatConnection) {
    start();
    testing::internal::CaptureStderr();
    Client bad(port), good(port);
    ASSERT_TRUE(bad.hello("bad"));
    ASSERT_TRUE(good.hello("good"));
    wait_listeners(2);
    uint8_t big[8];
    qvwire_put_prefix(big, 2000 - 4, QVWIRE_HELLO);
    ASSERT_TRUE(bad.send_all(big, sizeof big));
    EXPECT_TRUE(bad.closed_by_peer());
    wait_listeners(1);
    push_constant(480, 0.25f);
    EXPECT_EQ(good.next_of(QVWIRE_AUDIO).size(), 1956u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("qvstream: BAD left (1 listening)\n"), std::string::npos) << log;
}

TEST_F(StationTest, SecondStationOnTheSamePortFailsWithTheBindLine) {
    start();
    QvStation *other = new QvStation;
    ASSERT_EQ(qvstream_init(other, "quaverly-bx", "Other", "output", "out", port, ""), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvstream_start(other), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "qvstream: port " + std::to_string(port) +
                       " is in use (another station or program holds it)\n");
    EXPECT_EQ(other->listenSocket, -1);
    EXPECT_FALSE(other->running.load());
    qvstream_set_live(other, true); // a station that failed to start still accepts these
    qvstream_destroy(other);
    delete other;
}

// Ports free right now, found by binding the wildcard address on any port.
std::vector<uint16_t> free_ports(int count) {
    std::vector<uint16_t> ports;
    std::vector<int> held;
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        socklen_t length = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 &&
            getsockname(fd, (sockaddr *)&a, &length) == 0)
            ports.push_back(ntohs(a.sin_port));
        held.push_back(fd);
    }
    for (int fd : held) close(fd);
    return ports;
}

// A plain listening socket, no station, holding a port on every address.
int hold_port(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(StationPortTest, TheStationPortsComeInTheOrderReceiversProbeThem) {
    std::vector<uint16_t> ports;
    for (int32_t i = -1; i <= QVSTREAM_STATION_PORTS; i++)
        ports.push_back(qvstream_station_port(i));
    std::vector<uint16_t> expected = {0, 47495};
    for (uint16_t p = 47494; p >= 47480; p--) expected.push_back(p);
    expected.insert(expected.end(), {47496, 47497, 0});
    EXPECT_EQ(ports, expected);
}

// Several stations take the first free port of a list, skipping one that a
// program that is no station holds; once every port is taken the next one
// says so and does not start. A stopped station's port is free at once.
TEST(StationPortTest, StationsTakeTheFirstFreePortsAndSkipOtherPrograms) {
    std::vector<uint16_t> ports = free_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    int holder = hold_port(ports[1]);
    ASSERT_GE(holder, 0);
    QvStation *stations[3];
    for (QvStation *&st : stations) {
        st = new QvStation;
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "S", "output", "out", 0, ""), 0);
    }
    ASSERT_EQ(qvstream_start_first_free(stations[0], ports.data(), 3), 0);
    EXPECT_EQ(stations[0]->port, ports[0]);
    ASSERT_EQ(qvstream_start_first_free(stations[1], ports.data(), 3), 0);
    EXPECT_EQ(stations[1]->port, ports[2]) << "the plain socket's port is skipped";
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvstream_start_first_free(stations[2], ports.data(), 3), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "qvstream: no free station port: all 3 from " + std::to_string(ports[0]) +
                       " on are taken\n");
    EXPECT_FALSE(stations[2]->running.load());

    qvstream_stop(stations[0]);
    ASSERT_EQ(qvstream_start_first_free(stations[2], ports.data(), 3), 0);
    EXPECT_EQ(stations[2]->port, ports[0]) << "a stopped station frees its port at once";
    for (QvStation *st : stations) {
        qvstream_destroy(st);
        delete st;
    }
    close(holder);
}

// Stations started at the same moment from several processes never share a
// port: each child reports the port it got.
TEST(StationPortTest, RacingStationsNeverShareAPort) {
#if defined(__SANITIZE_THREAD__)
    // The children start a worker thread after forking a process that has
    // threads, which the thread sanitizer's runtime does not support.
    GTEST_SKIP() << "forked children start threads";
#endif
    std::vector<uint16_t> ports = free_ports(4);
    ASSERT_EQ(ports.size(), 4u);
    int go[2], release[2], result[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(result), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            QvStation *st = new QvStation;
            char byte;
            if (qvstream_init(st, "quaverly-bx", "S", "output", "out", 0, "") != 0 ||
                read(go[0], &byte, 1) != 1)
                _exit(3);
            uint16_t got = qvstream_start_first_free(st, ports.data(), 4) == 0 ? st->port : 0;
            if (write(result[1], &got, sizeof got) != sizeof got) _exit(3);
            if (read(release[0], &byte, 1) != 1) _exit(3); // keep the port until all have one
            _exit(0);
        }
        children.push_back(child);
    }
    ASSERT_EQ(write(go[1], "xxxx", 4), 4);
    std::vector<uint16_t> got(4);
    for (uint16_t &port : got) ASSERT_EQ(read(result[0], &port, sizeof port), (ssize_t)sizeof port);
    ASSERT_EQ(write(release[1], "xxxx", 4), 4);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    std::sort(got.begin(), got.end());
    std::vector<uint16_t> expected = ports;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "every station a port of its own";
    for (int fd : {go[0], go[1], release[0], release[1], result[0], result[1]}) close(fd);
}

TEST_F(StationTest, StartLogsAndRunsUnadvertisedWhenAdvertisingIsUnavailable) {
    testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(qvstream_start(st), 0); // already running
    std::string log = testing::internal::GetCapturedStderr();
    std::string line = "qvstream: station Test Station on :" + std::to_string(port) + " (sid " +
                       st->sid + ", output, tref=out)\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("qvstream: cannot advertise the station: "), std::string::npos) << log;
    EXPECT_FALSE(st->advertised.load());
    Client c(port);
    EXPECT_EQ(c.message()[7], QVWIRE_HEADER);
}

TEST_F(StationTest, HeaderWithHostileComputerNameStillParses) {
    qvstream_destroy(st);
    ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Mix \"A\\B\"", "output", "out", 0, ""), 0);
    snprintf(st->dev, sizeof st->dev, "%s", "Stu\"dio\\\x01\x1b");
    start();
    Client c(port);
    std::string json = body_of(c.message());
    expect_well_formed_json(json);
    EXPECT_EQ(json_value(json, "an"), "Mix 'A/B'");
    EXPECT_EQ(json_value(json, "dev"), "Stu'dio/  ");
    EXPECT_EQ(json_value(json, "sid"), st->sid);
    EXPECT_EQ(json_value(json, "tref"), "out");
}

TEST_F(StationTest, RestartResetsTheStream) {
    start();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    push_constant(960, 0.25f);
    ASSERT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).sequence, 0u);
    qvstream_stop(st);
    ASSERT_EQ(qvstream_start(st), 0);
    Client d(st->port);
    ASSERT_TRUE(d.hello());
    wait_listeners(1);
    push_constant(480, 0.25f);
    QvWireAudio a = audio_of(d.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(a.sequence, 0u);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(a.flags & QVWIRE_FLAG_DISCONTINUITY, QVWIRE_FLAG_DISCONTINUITY);
}

// The worker and the pushing thread never allocate or lock while audio flows.
TEST_F(StationTest, WorkerAndPushNeitherAllocateNorLock) {
    if (!rtguard_available())
        GTEST_SKIP() << "the sanitizers replace the allocator and lock entry points";
    ASSERT_TRUE(rtguard_self_check());
    start();
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    std::vector<float> samples(1024, 0.25f);
    const uint8_t value[8] = {};
    uint8_t ping[16];
    qvwire_encode_ping(ping, value);
    qvstream_prepare_rate(st, 44100.0); // the converter's filter is made before audio flows
    rtguard_reset();
    rtguard_arm();
    rtguard_arm_others();
    // The interposed calls do see other threads' allocations and locks.
    std::thread([] {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        free(malloc(16));
    }).join();
    RtGuardCounts probe = rtguard_other_counts();
    ASSERT_GE(probe.allocations + probe.locks, 3);
    rtguard_reset();
    rtguard_reset_others();
    for (int i = 0; i < 50; ++i) {
        qvstream_push_rate(st, samples.data(), 512, 44100.0);
        qvstream_push(st, samples.data(), 100);
        if (i % 10 == 0) send(c.fd, ping, sizeof ping, MSG_NOSIGNAL);
        qvstream_set_live(st, i % 20 < 15);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RtGuardCounts own = rtguard_counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rtguard_disarm_others();
    rtguard_disarm();
    RtGuardCounts others = rtguard_other_counts();
    EXPECT_EQ(own.allocations + own.locks, 0);
    EXPECT_EQ(others.allocations + others.locks, 0);
    // The data really flowed.
    EXPECT_GT(st->sequence, 10u);
}

// ---- A station driven by its owner's thread ---------------------------------

// A station without a worker, run as the publisher runs it: the fixture's
// driver thread pushes what the test hands it and sets the live state the
// test asks for, drives the station's pass, then sleeps on the station's
// sockets and its own wake-up.
class DrivenStationTest : public ::testing::Test {
protected:
    QvStation *st = nullptr;
    QvStationWork work = {};
    uint16_t port = 0;

    void SetUp() override {
        st = new QvStation;
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Driven", "output", "out", 0, ""), 0);
        wake_ = qvwake_open();
        ASSERT_GE(wake_, 0);
        uint16_t any_port = 0;
        ASSERT_EQ(qvstream__start_driven(st, &any_port, 1, 1, &work), 0);
        port = st->port;
        driver_ = std::thread([this] { drive(); });
    }
    void TearDown() override {
        stop();
        qvstream_destroy(st);
        delete st;
        qvwake_close(wake_);
    }
    void push(int frames) {
        frames_.fetch_add(frames);
        qvwake_signal(wake_);
    }
    void set_live(bool live) {
        live_.store(live ? 1 : 0);
        qvwake_signal(wake_);
    }
    void stop() {
        if (!driver_.joinable()) return;
        running_.store(false);
        qvwake_signal(wake_);
        driver_.join();
    }
    void wait_listeners(int n) {
        ASSERT_TRUE(eventually([&] { return st->listeners.load() == n; })) << st->listeners.load();
    }

private:
    int wake_ = -1;
    std::thread driver_;
    std::atomic<bool> running_{true};
    std::atomic<int> frames_{0}, live_{-1};
    std::vector<float> samples_ = std::vector<float>(2 * 4096, 0.25f); // made before it runs

    void drive() {
        while (running_.load()) {
            if (int frames = frames_.exchange(0)) qvstream_push(st, samples_.data(), frames);
            if (int live = live_.exchange(-1); live >= 0) qvstream_set_live(st, live == 1);
            qvstream__drive_pass(&work);
            qvstream__drive_wait(&work, wake_, qvwake_now_ns() + 1000000000ull);
        }
        qvstream__stop_driven(st, &work);
    }
};

// Everything a listener gets from a station with a worker, it gets from a
// driven one: the header, live changes, counting on hello, pongs while the
// driver sleeps, whole blocks in order, the bye and the log lines.
TEST_F(DrivenStationTest, ServesListenersAsAWorkerWouldWithoutOne) {
    EXPECT_EQ(thread_wakes("qv-station"), -1) << "a driven station started a worker";
    testing::internal::CaptureStderr();
    Client c(port);
    ASSERT_GE(c.fd, 0);
    EXPECT_GT(c.next_of(QVWIRE_HEADER).size(), 8u);
    EXPECT_TRUE(c.quiet_for(60)) << "a live stream's newcomer gets its header alone";
    set_live(false);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"paused\"}");
    set_live(true);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"live\"}");
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    ASSERT_TRUE(c.sync()) << "a ping went unanswered while the driver slept";
    push(1000);
    std::vector<uint8_t> first = c.next_of(QVWIRE_AUDIO), second = c.next_of(QVWIRE_AUDIO);
    ASSERT_EQ(first.size(), 1956u);
    ASSERT_EQ(second.size(), 1956u);
    QvWireAudio a = audio_of(first), b = audio_of(second);
    EXPECT_EQ(a.sequence, 0u);
    EXPECT_EQ(b.sequence, 1u);
    EXPECT_EQ(b.index, a.index + 480);
    EXPECT_TRUE(c.quiet_for(60)) << "the 40 frames left over went out";
    EXPECT_EQ(st->written.load() - st->read.load(), 40u);
    set_live(false);
    EXPECT_EQ(body_of(c.next_of(QVWIRE_STATE)), "{\"state\":\"paused\"}");
    stop();
    EXPECT_EQ(c.next_of(QVWIRE_BYE).size(), 8u);
    EXPECT_TRUE(c.closed_by_peer());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("qvstream: QUAVERLY RX (x) is listening\n"), std::string::npos) << log;
    EXPECT_NE(log.find("qvstream: QUAVERLY RX left (0 listening)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("qvstream: off air\n"), std::string::npos) << log;
}

// The driver's passes neither allocate nor lock while audio flows, pings come
// and the live state changes.
TEST_F(DrivenStationTest, DriverNeitherAllocatesNorLocks) {
    if (!rtguard_available())
        GTEST_SKIP() << "the sanitizers replace the allocator and lock entry points";
    ASSERT_TRUE(rtguard_self_check());
    set_live(true);
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    ASSERT_TRUE(c.sync());
    const uint8_t value[8] = {};
    uint8_t ping[16];
    qvwire_encode_ping(ping, value);
    rtguard_reset();
    rtguard_arm(); // this thread's own calls are not the driver's
    rtguard_reset_others();
    rtguard_arm_others();
    for (int i = 0; i < 50; ++i) {
        push(512);
        if (i % 10 == 0) send(c.fd, ping, sizeof ping, MSG_NOSIGNAL);
        if (i % 20 == 15) set_live(false);
        if (i % 20 == 0) set_live(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rtguard_disarm_others();
    rtguard_disarm();
    RtGuardCounts others = rtguard_other_counts();
    EXPECT_EQ(others.allocations + others.locks, 0);
    EXPECT_GT(st->sequence, 10u) << "the audio did not flow";
}

// ---- Rate conversion -------------------------------------------------------

// A started station without listeners; frames pushed stay readable in the ring.
class RateTest : public StationFixture {
protected:
    FakeClock clock;
    void SetUp() override {
        StationFixture::SetUp();
        qvstream_destroy(st);
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Rate", "output", "out", 0, ""), 0);
        restart();
    }
    // A fresh start; the clock moves off 0 so the first push opens a window.
    void restart() {
        qvstream_stop(st);
        start();
        clock.advance_ns(1000000);
    }
    std::vector<float> ramp(int frames, float start = 0.0f) {
        std::vector<float> s((size_t)frames * 2);
        for (int i = 0; i < frames; ++i) {
            s[2 * i] = start + (float)i;
            s[2 * i + 1] = -(start + (float)i);
        }
        return s;
    }
    float ring_left(uint64_t frame) { return st->ring[(frame % QVSTREAM_RING_FRAMES) * 2]; }
    float ring_right(uint64_t frame) { return st->ring[(frame % QVSTREAM_RING_FRAMES) * 2 + 1]; }
    // Pushes seconds of audio in chunks, advancing the clock at delivered frames per second.
    uint64_t deliver(double delivered, double reported, double seconds, int chunk = 64) {
        std::vector<float> s((size_t)chunk * 2, 0.1f);
        uint64_t before = st->written.load();
        double pushed = 0, t = 0;
        while (t < seconds) {
            // The worker skips what nobody hears; let it keep up so nothing overflows.
            EXPECT_TRUE(eventually([&] { return st->written.load() - st->read.load() < 48000; }));
            qvstream_push_rate(st, s.data(), chunk, reported);
            pushed += chunk;
            double next = pushed / delivered;
            clock.advance_ns((uint64_t)llround((next - t) * 1e9));
            t = next;
        }
        return st->written.load() - before;
    }
};

TEST_F(RateTest, FortyEightKilohertzPassesThroughUnchanged) {
    for (double rate : {48000.0, 47999.5, 48000.9, 0.0, -5.0}) {
        uint64_t before = st->written.load();
        std::vector<float> s = ramp(512, 1000.0f);
        qvstream_push_rate(st, s.data(), 512, rate);
        ASSERT_EQ(st->written.load() - before, 512u) << rate;
        for (uint64_t i = 0; i < 512; ++i) {
            EXPECT_EQ(ring_left(before + i), s[2 * i]) << rate;
            EXPECT_EQ(ring_right(before + i), s[2 * i + 1]) << rate;
        }
    }
}

// Signal to error in dB of a tone of hz at 48000 Hz in the ring's left
// channel, frames [from, to), its amplitude and phase fitted.
static double ring_tone_db(const std::function<float(uint64_t)> &left, uint64_t from, uint64_t to,
                           double hz) {
    double scc = 0, sss = 0, scs = 0, sxc = 0, sxs = 0;
    for (uint64_t i = from; i < to; i++) {
        double c = cos(2 * M_PI * hz * (double)i / 48000.0),
               s = sin(2 * M_PI * hz * (double)i / 48000.0);
        scc += c * c, sss += s * s, scs += c * s, sxc += left(i) * c, sxs += left(i) * s;
    }
    double det = scc * sss - scs * scs;
    double a = (sxc * sss - sxs * scs) / det, b = (sxs * scc - sxc * scs) / det;
    double signal = 0, error = 0;
    for (uint64_t i = from; i < to; i++) {
        double m = a * cos(2 * M_PI * hz * (double)i / 48000.0) +
                   b * sin(2 * M_PI * hz * (double)i / 48000.0);
        signal += m * m;
        error += (left(i) - m) * (left(i) - m);
    }
    return 10 * log10(signal / (error + 1e-30));
}

struct ConversionCase {
    double rate, hz;
    double min_db; // signal to error of the converted tone; below 0: its level must be this low
};

// Every standard rate converts to the stream's 48000 Hz by a band-limited
// filter: a tone keeps its purity far beyond what the 16-bit stream carries,
// the pushes yield rate-proportional frame counts, and what lies above the
// stream's band (30 kHz at 96 kHz) is removed, not folded to 18 kHz.
TEST_F(RateTest, StandardRatesConvertCleanlyAndUltrasonicsVanish) {
    const ConversionCase cases[] = {{44100, 1000, 100},  {44100, 19000, 95}, {96000, 1000, 100},
                                    {96000, 19000, 100}, {22050, 1000, 100}, {88200, 10000, 100},
                                    {96000, 30000, -100}};
    for (const ConversionCase &c : cases) {
        TearDown();
        SetUp();
        ASSERT_EQ(qvstream_prepare_rate(st, c.rate), 0);
        const int block = 512;
        const int blocks = (int)(c.rate / block); // about a second
        std::vector<float> s(2 * block);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < block; ++i) {
                double t = (double)(b * block + i) / c.rate;
                s[2 * i] = s[2 * i + 1] = (float)(0.5 * sin(2 * M_PI * c.hz * t));
            }
            uint64_t before = st->written.load();
            qvstream_push_rate(st, s.data(), block, c.rate);
            double expected = block * 48000.0 / c.rate;
            // The first push also fills the filter, which holds back its length.
            if (b > 0) {
                EXPECT_NEAR((double)(st->written.load() - before), expected, 1.0) << c.rate;
            }
        }
        uint64_t total = st->written.load();
        double behind = blocks * block * 48000.0 / c.rate - (double)total;
        EXPECT_GE(behind, 0.0) << c.rate;
        EXPECT_LE(behind, 2.1 * kConverterHalfLength * std::max(1.0, 48000.0 / c.rate)) << c.rate;
        auto left = [&](uint64_t k) { return ring_left(k); };
        if (c.min_db > 0) {
            EXPECT_GE(ring_tone_db(left, 2000, total, c.hz), c.min_db)
                << c.hz << " Hz from " << c.rate;
        } else {
            double sum = 0;
            for (uint64_t k = 2000; k < total; k++) sum += ring_left(k) * ring_left(k);
            double db = 10 * log10(sum / (double)(total - 2000) / (0.125) + 1e-30);
            EXPECT_LT(db, c.min_db) << c.hz << " Hz from " << c.rate;
        }
    }
}

TEST_F(RateTest, MeasurementSnapsAndIsTrustedOnceTwoWindowsAgree) {
    struct Case {
        double delivered;
        float measured; // after two windows
    } cases[] = {
        {44100, 44100.0f},
        {44200, 44100.0f}, // snaps
        {45000, 45000.0f}, // too far from any standard rate: used as measured
        {96500, 96000.0f},
    };
    for (const Case &c : cases) {
        restart();
        deliver(c.delivered, 48000, 2.05);
        EXPECT_EQ(st->measureCount, 1) << c.delivered;
        EXPECT_EQ(st->measuredRate, 0.0f) << "one window is not trusted yet";
        deliver(c.delivered, 48000, 2.05);
        EXPECT_EQ(st->measureCount, 2);
        EXPECT_NEAR(st->measuredRate, c.measured, c.measured * 1e-4) << c.delivered;
    }
}

TEST_F(RateTest, WrongReportedRateIsCorrectedAfterTwoAgreeingWindows) {
    // The host says 48000 but delivers 44100 frames a second.
    uint64_t first = deliver(44100, 48000, 2.05);
    EXPECT_NEAR((double)first, 2.05 * 44100, 441); // unconverted
    uint64_t second = deliver(44100, 48000, 2.05);
    EXPECT_EQ(st->measuredRate, 44100.0f);
    uint64_t third = deliver(44100, 48000, 2.0);
    EXPECT_NEAR((double)third, 2.0 * 48000, 600); // now converted from 44100
    (void)second;
}

TEST_F(RateTest, DisagreeingOrStarvedWindowsAreNotTrusted) {
    deliver(44100, 44100, 2.05);
    deliver(48000, 44100, 2.05); // differs by more than 0.5 %
    EXPECT_EQ(st->measuredRate, 0.0f);
    EXPECT_EQ(st->measureCount, 2);
    // A long silence resets the count: the next window alone is not trusted.
    clock.advance_ns(10000000000ull);
    std::vector<float> s(2 * 100, 0.1f);
    qvstream_push_rate(st, s.data(), 100, 44100); // closes a window of about 10 fps
    EXPECT_EQ(st->measureCount, 0);
    EXPECT_EQ(st->lastMeasured, 0.0);
    deliver(48000, 44100, 2.05);
    EXPECT_EQ(st->measuredRate, 0.0f);
    deliver(48000, 44100, 2.05);
    EXPECT_EQ(st->measuredRate, 48000.0f);
}

TEST_F(RateTest, PushThatWouldOverfillTheRingIsDroppedWhole) {
    // No worker drains this one: the station is marked running by hand.
    QvStation *raw = new QvStation;
    ASSERT_EQ(qvstream_init(raw, "a", "b", "c", "d", 0, ""), 0);
    raw->running.store(true);
    std::vector<float> s(2 * 96000, 0.5f);
    qvstream_push(raw, s.data(), 95000);
    qvstream_push_rate(raw, s.data(), 1000, 48000); // exactly full
    EXPECT_EQ(raw->written.load(), 96000u);
    EXPECT_FALSE(raw->overflow.load());
    qvstream_push_rate(raw, s.data(), 1, 48000);
    EXPECT_EQ(raw->written.load(), 96000u);
    EXPECT_TRUE(raw->overflow.load());
    raw->running.store(false);
    qvstream_destroy(raw);
    delete raw;
}

TEST_F(RateTest, OverflowFlagsTheNextBlockAsDiscontinuous) {
    Client c(port);
    ASSERT_TRUE(c.hello());
    wait_listeners(1);
    std::vector<float> s(2 * 97000, 0.5f);
    qvstream_push(st, s.data(), 480);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).flags, QVWIRE_FLAG_DISCONTINUITY);
    qvstream_push(st, s.data(), 480);
    EXPECT_EQ(audio_of(c.next_of(QVWIRE_AUDIO)).flags, 0);
    qvstream_push(st, s.data(), 97000); // can never fit: dropped whole
    EXPECT_EQ(st->written.load(), 960u);
    qvstream_push(st, s.data(), 480);
    QvWireAudio a = audio_of(c.next_of(QVWIRE_AUDIO));
    EXPECT_EQ(a.flags, QVWIRE_FLAG_DISCONTINUITY);
    EXPECT_EQ(a.index, 960u);
}

TEST_F(RateTest, NothingChangesForEmptyNullOrStoppedPushes) {
    std::vector<float> s(2 * 16, 0.5f);
    struct Case {
        const char *what;
        std::function<void()> push;
    } cases[] = {
        {"zero frames", [&] { qvstream_push_rate(st, s.data(), 0, 44100); }},
        {"negative frames", [&] { qvstream_push(st, s.data(), -3); }},
        {"null samples", [&] { qvstream_push_rate(st, nullptr, 16, 44100); }},
        {"null station", [&] { qvstream_push_rate(nullptr, s.data(), 16, 44100); }},
    };
    for (const Case &c : cases) {
        c.push();
        EXPECT_EQ(st->written.load(), 0u) << c.what;
        EXPECT_EQ(st->windowStart, 0u) << c.what;
    }
    qvstream_stop(st);
    qvstream_push_rate(st, s.data(), 16, 44100);
    qvstream_push(st, s.data(), 16);
    EXPECT_EQ(st->written.load(), 0u);
}

TEST_F(RateTest, LargePushConvertsAllItsInputInChunks) {
    std::vector<float> s = ramp(4096);
    qvstream_push_rate(st, s.data(), 4096, 11025.0); // about 17829 outputs, beyond the scratch
    // Every input frame yields its share but what the filter holds back (its
    // length, kConverterHalfLength input frames a side).
    double expect = 4096.0 * 48000.0 / 11025.0;
    EXPECT_LE((double)st->written.load(), expect);
    EXPECT_GE((double)st->written.load(), expect - 2 * kConverterHalfLength * 48000.0 / 11025.0);
}

// Chunk boundaries leave no trace: a 440 Hz sine pushed at 44100 Hz in
// chunks of any size converts to the samples one long push gives, a pure
// 48000 Hz sine.
TEST_F(RateTest, ChunkBoundariesLeaveNoTraceInAConvertedSine) {
    const double in_rate = 44100.0, tone = 440.0;
    const int input_frames = 22050; // half a second: about 24000 outputs
    std::vector<float> sine((size_t)input_frames * 2);
    for (int i = 0; i < input_frames; ++i) {
        sine[2 * i] = (float)sin(2 * M_PI * tone * i / in_rate);
        sine[2 * i + 1] = -sine[2 * i];
    }
    // Pushes the whole sine in chunks into a fresh station; returns its output.
    auto convert = [&](int chunk) {
        qvstream_destroy(st);
        EXPECT_EQ(qvstream_init(st, "quaverly-bx", "Rate", "output", "out", 0, ""), 0);
        restart();
        for (int at = 0; at < input_frames; at += chunk)
            qvstream_push_rate(st, sine.data() + 2 * at, std::min(chunk, input_frames - at),
                               in_rate);
        std::vector<float> out;
        for (uint64_t k = 0; k < st->written.load(); ++k) {
            out.push_back(ring_left(k));
            out.push_back(ring_right(k));
        }
        return out;
    };
    std::vector<float> whole = convert(input_frames);
    ASSERT_NEAR((double)whole.size() / 2, input_frames * 48000.0 / in_rate,
                2.5 * kConverterHalfLength);
    auto whole_left = [&](uint64_t k) { return whole[2 * k]; };
    EXPECT_GE(ring_tone_db(whole_left, 1000, whole.size() / 2, tone), 100.0);
    for (int chunk : {512, 1, 7, 4096}) {
        std::vector<float> chunked = convert(chunk);
        size_t frames = std::min(whole.size(), chunked.size()) / 2;
        EXPECT_LE(std::max(whole.size(), chunked.size()) / 2 - frames, 1u) << chunk;
        double worst_step = 0;
        for (size_t k = 0; k < frames; ++k) {
            worst_step = std::max(worst_step, (double)fabs(chunked[2 * k] - whole[2 * k]));
            worst_step = std::max(worst_step, (double)fabs(chunked[2 * k + 1] - whole[2 * k + 1]));
        }
        EXPECT_LT(worst_step, 1e-6) << "chunks of " << chunk;
    }
}

} // namespace

/* e2e.h: what the end-to-end tests share: network namespaces of their own,
 * programs started inside them, their output read while they run, and the
 * figures of a process (memory, threads, descriptors, CPU time) read from
 * /proc. Starting, waiting for and reading programs in general is
 * support/process.h's; its names are brought in here.
 *
 * Every run of BX and RX gets a network namespace made for it (loopback
 * only), so the station's fixed port and the probe range meet nobody else's
 * and several runs go on at once. Making one needs root; tests skip without
 * it. Programs are found through the paths the build hands the test
 * (QV_HOST_TOOL, QV_BUNDLE, ...). Tests only; one thread uses these.
 */
#ifndef QV_TESTS_E2E_E2E_H
#define QV_TESTS_E2E_E2E_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scratch_dir.h"

namespace e2e {

using qvtest::ended;
using qvtest::find_in;
using qvtest::finish;
using qvtest::now_seconds;
using qvtest::number_after;
using qvtest::Process;
using qvtest::sleep_seconds;
using qvtest::slurp;
using qvtest::spawn;
using qvtest::stop;
using qvtest::wait_for;

/* A network namespace with only its loopback, up; held by a child process
 * that waits until the namespace is no longer needed. */
class NetNamespace {
public:
    NetNamespace() {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        holder_ = fork();
        if (holder_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that crashed
            close(ready[0]);
            if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) _exit(1);
            if (write(ready[1], "1", 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 0;
        ok_ = holder_ > 0 && read(ready[0], &answer, 1) == 1;
        close(ready[0]);
    }
    ~NetNamespace() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return ok_; }
    std::string path() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

    /* Moves the calling thread into the namespace (for sockets the test makes). */
    bool enter() const {
        int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        return entered;
    }

    /* Runs work on a thread of its own inside the namespace and waits for it. */
    template <typename Work>
    void run_inside(Work work) const {
        std::thread([&] {
            if (enter()) work();
        }).join();
    }

private:
    static bool loopback_up() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct ifreq request;
        memset(&request, 0, sizeof request);
        strcpy(request.ifr_name, "lo");
        bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        close(fd);
        return up;
    }
    pid_t holder_ = -1;
    bool ok_ = false;
};

/* Whether this process may make network namespaces (root). */
inline bool can_make_namespaces() {
    NetNamespace probe;
    return probe.ok();
}

/* Starts a program as qvtest::spawn does, inside ns (or here when null). */
inline Process spawn(const std::vector<std::string> &args, const std::string &out,
                     const std::string &err, const NetNamespace *ns,
                     const std::map<std::string, std::string> &env = {}) {
    const std::string ns_path = ns ? ns->path() : "";
    return qvtest::spawn(args, out, err, env, ns ? ns_path.c_str() : nullptr);
}

/* ---- Figures of a running process ------------------------------------------ */

struct ProcFigures {
    long rss_kib = -1;
    long threads = -1;
    long fds = -1;
    double cpu_seconds = -1; // user and system time so far
};

inline ProcFigures figures_of(pid_t pid) {
    ProcFigures f;
    std::string base = "/proc/" + std::to_string(pid);
    std::istringstream status(slurp(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0) f.threads = strtol(line.c_str() + 8, nullptr, 10);
    }
    if (DIR *dir = opendir((base + "/fd").c_str())) {
        f.fds = 0;
        while (struct dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') f.fds++;
        closedir(dir);
    }
    std::string stat = slurp(base + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream fields(stat.substr(close_paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; i++) {
            if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
            if (i == 15) {
                stime = strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        f.cpu_seconds = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    return f;
}

/* ---- Scratch directories ------------------------------------------------------ */

/* A directory under /tmp for one test's files; removed by the test when it
 * passed (keep = false), left for a look when it failed. */
class Scratch {
public:
    explicit Scratch(const char *what) : dir_((std::string("quaverly-") + what).c_str()) {}
    ~Scratch() {
        if (keep) dir_.release();
    }
    const std::string &dir() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_.path(name); }
    bool keep = false;

private:
    qvtest::ScratchDir dir_;
};

/* ---- quaverly-host ------------------------------------------------------------ */

/* The environment every host of one run shares: its support folder (made
 * here, like a user's; the station's identifier lives in it and so stays the
 * same across restarts) and tap directory. */
inline std::map<std::string, std::string> host_env(const Scratch &scratch) {
    mkdir((scratch / "support").c_str(), 0755);
    return {{"APPDATA", scratch / "support"}, {"QUAVERLY_TAP_DIR", scratch / "taps"}};
}

/* quaverly-host running BX, broadcasting `input` under name. */
inline std::vector<std::string> bx_args(const std::string &name, double rate, double seconds,
                                        const std::string &input = "tone") {
    return {QV_HOST_TOOL,
            "--bundle",
            QV_BUNDLE,
            "--class",
            "BX",
            "--rate",
            std::to_string((int)rate),
            "--input",
            input,
            "--broadcast",
            "on",
            "--name",
            name,
            "--seconds",
            std::to_string(seconds)};
}

/* quaverly-host running RX, playing the source called name and measuring its
 * output; recording it to wav when one is named. */
inline std::vector<std::string> rx_args(const std::string &name, double rate, double seconds,
                                        const std::string &wav = "") {
    std::vector<std::string> args = {QV_HOST_TOOL,
                                     "--bundle",
                                     QV_BUNDLE,
                                     "--class",
                                     "RX",
                                     "--rate",
                                     std::to_string((int)rate),
                                     "--source",
                                     name,
                                     "--seconds",
                                     std::to_string(seconds),
                                     "--measure"};
    if (!wav.empty()) args.insert(args.end(), {"--output", wav});
    return args;
}

} // namespace e2e

#endif

/* e2e.h: what the end-to-end tests share: network namespaces of their own,
 * programs started inside them, their output read while they run, and the
 * figures of a process (memory, threads, descriptors, CPU time) read from
 * /proc.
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

extern char **environ;

namespace e2e {

inline double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

inline void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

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

/* A program started by the test, its standard output and error in files. */
struct Process {
    pid_t pid = -1;
    std::string out, err;
    int status = -1; // exit code once finished; -1 running; -2 killed by a signal
    double started = 0;
};

/* Starts args[0] with args, the environment plus `env` (a value of "" unsets),
 * inside ns (or here when null), standard output and error into the files. */
inline Process spawn(const std::vector<std::string> &args, const std::string &out,
                     const std::string &err, const NetNamespace *ns = nullptr,
                     const std::map<std::string, std::string> &env = {}) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto &kv : env)
        if (!kv.second.empty()) environment.push_back(kv.first + "=" + kv.second);
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string ns_path = ns ? ns->path() : "";

    Process p;
    p.out = out;
    p.err = err;
    p.started = now_seconds();
    p.pid = fork();
    if (p.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // a host ends cleanly when the test dies
        if (!ns_path.empty()) {
            int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
        }
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return p;
}

/* True once the process has ended (status then set). */
inline bool ended(Process &p) {
    if (p.pid <= 0 || p.status != -1) return true;
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) != p.pid) return false;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return true;
}

/* Waits up to seconds for the process to end; kills it when it overstays.
 * Returns its exit code, -2 after a signal, -3 when it had to be killed. */
inline int finish(Process &p, double seconds) {
    double until = now_seconds() + seconds;
    while (!ended(p) && now_seconds() < until) sleep_seconds(0.02);
    if (!ended(p)) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, nullptr, 0);
        p.status = -3;
    }
    return p.status;
}

/* Asks the process to stop (SIGTERM) and waits for it. */
inline int stop(Process &p, double seconds = 15) {
    if (!ended(p)) kill(p.pid, SIGTERM);
    return finish(p, seconds);
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Where text first appears in the file at or after offset (npos: not yet). */
inline size_t find_in(const std::string &path, const std::string &text, size_t offset = 0) {
    std::string all = slurp(path);
    return offset > all.size() ? std::string::npos : all.find(text, offset);
}

/* Waits up to seconds for text to appear in the file at or after offset.
 * Returns its position (and *when, the moment it was seen), or npos. The file
 * is looked at every 20 ms, so *when is late by that much at most. */
inline size_t wait_for(const std::string &path, const std::string &text, double seconds,
                       size_t offset = 0, double *when = nullptr) {
    double until = now_seconds() + seconds;
    for (;;) {
        size_t at = find_in(path, text, offset);
        if (at != std::string::npos) {
            if (when) *when = now_seconds();
            return at;
        }
        if (now_seconds() >= until) return std::string::npos;
        sleep_seconds(0.02);
    }
}

/* The number after key in text (the first occurrence at or after from), or NAN. */
inline double number_after(const std::string &text, const std::string &key, size_t from = 0) {
    size_t at = text.find(key, from);
    return at == std::string::npos ? NAN : strtod(text.c_str() + at + key.size(), nullptr);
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
    explicit Scratch(const char *what) {
        std::string pattern = std::string("/tmp/quaverly-") + what + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (mkdtemp(name.data())) dir_ = name.data();
    }
    ~Scratch() {
        if (!keep && !dir_.empty()) {
            std::string command = "rm -rf '" + dir_ + "'";
            (void)!system(command.c_str());
        }
    }
    const std::string &dir() const { return dir_; }
    std::string operator/(const std::string &name) const { return dir_ + "/" + name; }
    bool keep = false;

private:
    std::string dir_;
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

/* quaverly-host running RX, playing the source called name and measuring its output. */
inline std::vector<std::string> rx_args(const std::string &name, double rate, double seconds) {
    return {QV_HOST_TOOL,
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
}

} // namespace e2e

#endif

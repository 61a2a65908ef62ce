/* process.h: programs a test starts and watches: started with their output
 * in files, waited for with a limit, asked to stop, their output read while
 * they run; and a tool run to its end with both streams captured.
 *
 *   Process p = qvtest::spawn({QV_HOST_TOOL, "--seconds", "5"}, dir + "/h.out",
 *                             dir + "/h.err");
 *   size_t at = qvtest::wait_for(p.out, "On air", 20);  // npos when it never came
 *   int code = qvtest::stop(p);   // SIGTERM, then waits (kills when it overstays)
 *
 * finish() waits for a program that ends by itself and kills it when it
 * overstays; stop() asks it to end first. Both are harmless on a program that
 * already ended or never started. Every wait is bounded. Children get SIGTERM
 * when the test process dies, so a crashed test leaves none running.
 *
 * Tests only; one thread uses these (spawn may run while other threads do:
 * between fork and exec the child makes only async-signal-safe calls). */
#ifndef QV_TESTS_SUPPORT_PROCESS_H
#define QV_TESTS_SUPPORT_PROCESS_H

#include <fcntl.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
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

namespace qvtest {

/* Seconds on the monotonic clock. */
inline double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

inline void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

/* The whole file as text ("" when it cannot be read). */
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* A program started by the test, its standard output and error in files. */
struct Process {
    pid_t pid = -1;
    std::string out, err;
    int status = -1; // exit code once finished; -1 running; -2 killed by a signal
    double started = 0;
};

/* Where a program named without a slash is found on PATH (as the shell would);
 * a name with a slash, or one not found, stands as it is. Looked up before
 * fork, so the child only has to exec. */
inline std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t end = dirs.find(':', from);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(from, end - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = end + 1;
    }
    return name;
}

/* Starts args[0] (found on PATH when it has no slash) with args and the
 * environment plus `env` (a value of "" unsets the variable), standard input
 * from /dev/null, standard output and error into the files out and err. With
 * netns (a path like /proc/<pid>/ns/net) the program runs in that network
 * namespace. A program that could not be started ends at once with 126 or 127. */
inline Process spawn(const std::vector<std::string> &args, const std::string &out,
                     const std::string &err, const std::map<std::string, std::string> &env = {},
                     const char *netns = nullptr) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto &kv : env)
        if (!kv.second.empty()) environment.push_back(kv.first + "=" + kv.second);
    const std::string program = args.empty() ? "" : find_program(args[0]);
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string ns_path = netns ? netns : "";

    Process p;
    p.out = out;
    p.err = err;
    p.started = now_seconds();
    p.pid = fork();
    if (p.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // a child ends cleanly when the test dies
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
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return p;
}

/* True once the process has ended (status then set), or never started. */
inline bool ended(Process &p) {
    if (p.pid <= 0 || p.status != -1) return true;
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) != p.pid) return false;
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return true;
}

/* Waits up to seconds for the process to end; kills it when it overstays.
 * Returns its exit code, -2 after a signal, -3 when it had to be killed
 * (and -1 for a process that never started). */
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

/* Asks the process to stop (SIGTERM) and waits as finish() does. */
inline int stop(Process &p, double seconds = 15) {
    if (!ended(p)) kill(p.pid, SIGTERM);
    return finish(p, seconds);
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

/* ---- A command-line tool run to its end ----------------------------------- */

struct ToolRun {
    int code = -1; // exit code; -1 when it did not exit normally or could not run
    std::string out, err;
};

/* Runs `tool arguments` through the shell and waits for it, capturing standard
 * output and standard error. The tool's path is quoted here; arguments go to
 * the shell as they stand, so the caller makes them shell-safe (and may add
 * redirections such as "< file"). */
inline ToolRun run_tool(const std::string &tool, const std::string &arguments) {
    ToolRun run;
    char err_path[] = "/tmp/qvtool-err-XXXXXX";
    int err_fd = mkstemp(err_path);
    if (err_fd < 0) return run;
    close(err_fd);
    const std::string command = "'" + tool + "' " + arguments + " 2>" + err_path;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        const int status = pclose(pipe);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = slurp(err_path);
    }
    unlink(err_path);
    return run;
}

} // namespace qvtest

#endif

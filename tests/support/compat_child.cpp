// A small program the process tests start as their child. What it does is
// chosen by its first argument:
//   (none) or "args"   writes every argument, argv[0] included, each followed
//                      by a zero byte, to standard output
//   "exit" N           ends with status N
//   "sleep" MS [N]     sleeps MS milliseconds, then ends with status N (0)
//   "fds"              writes where descriptors 0, 1 and 2 lead and then the
//                      numbers of every other open descriptor, zero-separated
//   "cwd"              writes its current folder
//   "cat"              copies standard input to standard output
//   "stderr" TEXT      writes TEXT to standard error and "done" to standard output
//   "sigpipe"          writes "default" or "ignored": how it meets a closed pipe
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static void put(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fputc(0, stdout);
}

static std::string link_of(int fd) {
    char path[64], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string("closed");
}

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "args";
    if (mode == "args") {
        for (int i = 0; i < argc; i++) put(argv[i]);
    } else if (mode == "exit" && argc > 2) {
        return atoi(argv[2]);
    } else if (mode == "sleep" && argc > 2) {
        usleep((useconds_t)atoi(argv[2]) * 1000u);
        return argc > 3 ? atoi(argv[3]) : 0;
    } else if (mode == "fds") {
        for (int fd = 0; fd < 3; fd++) put(link_of(fd));
        DIR *listing = opendir("/proc/self/fd");
        while (struct dirent *entry = listing ? readdir(listing) : nullptr) {
            int fd = atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(listing)) put(entry->d_name);
        }
        if (listing) closedir(listing);
    } else if (mode == "cwd") {
        char folder[PATH_MAX];
        put(getcwd(folder, sizeof folder) ? folder : "?");
    } else if (mode == "cat") {
        char chunk[4096];
        ssize_t n;
        while ((n = read(0, chunk, sizeof chunk)) > 0) fwrite(chunk, 1, (size_t)n, stdout);
    } else if (mode == "sigpipe") {
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        put(action.sa_handler == SIG_IGN ? "ignored" : "default");
    } else if (mode == "stderr" && argc > 2) {
        fputs(argv[2], stderr);
        put("done");
    } else {
        return 100;
    }
    return 0;
}

/* thread_wakes.h: how often the threads of this process with a given name
 * were switched out (voluntary and involuntary context switches, from
 * /proc/self/task/TID/status), for tests that show a thread sleeps while it
 * has nothing to do rather than waking on a short tick; and how long they
 * ran (/proc/self/task/TID/schedstat), for a thread that spins without ever
 * being switched out. */
#ifndef QV_TESTS_SUPPORT_THREAD_WAKES_H
#define QV_TESTS_SUPPORT_THREAD_WAKES_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>

/* Calls visit(task folder) for every thread of this process named name;
 * returns how many there were. */
template <typename Visit>
inline int for_each_thread_named(const char *name, Visit visit) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    int found = 0;
    while (struct dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        char comm[64] = "";
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = 0;
        if (strcmp(comm, name) != 0) continue;
        found++;
        visit(base);
    }
    closedir(tasks);
    return found;
}

/* Sum of the context switches of every thread named name; -1 when none. */
inline long thread_wakes(const char *name) {
    long total = 0;
    int threads = for_each_thread_named(name, [&](const std::string &base) {
        FILE *status = fopen((base + "/status").c_str(), "r");
        if (!status) return;
        char line[256];
        while (fgets(line, sizeof line, status)) {
            long value = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %ld", &value) == 1)
                total += value;
        }
        fclose(status);
    });
    return threads ? total : -1;
}

/* Nanoseconds the threads named name have run, summed; -1 when none (or
 * the kernel keeps no such figure). */
inline long long thread_run_ns(const char *name) {
    long long total = -1;
    for_each_thread_named(name, [&](const std::string &base) {
        FILE *stats = fopen((base + "/schedstat").c_str(), "r");
        if (!stats) return;
        long long ran = 0;
        if (fscanf(stats, "%lld", &ran) == 1) total = (total < 0 ? 0 : total) + ran;
        fclose(stats);
    });
    return total;
}

#endif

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

/* Sum of the context switches of every thread named name; -1 when none. */
inline long thread_wakes(const char *name) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long total = -1;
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
        FILE *status = fopen((base + "/status").c_str(), "r");
        if (!status) continue;
        char line[256];
        long count = 0;
        while (fgets(line, sizeof line, status)) {
            long value = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %ld", &value) == 1)
                count += value;
        }
        fclose(status);
        total = (total < 0 ? 0 : total) + count;
    }
    closedir(tasks);
    return total;
}

/* Nanoseconds the threads named name have run, summed; -1 when none (or
 * the kernel keeps no such figure). */
inline long long thread_run_ns(const char *name) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long long total = -1;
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
        FILE *stats = fopen((base + "/schedstat").c_str(), "r");
        if (!stats) continue;
        long long ran = 0;
        if (fscanf(stats, "%lld", &ran) == 1) total = (total < 0 ? 0 : total) + ran;
        fclose(stats);
    }
    closedir(tasks);
    return total;
}

#endif

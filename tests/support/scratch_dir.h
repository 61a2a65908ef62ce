/* scratch_dir.h: a fresh folder under /tmp for a test's files, removed with
 * everything in it when the owner is destroyed.
 *
 *   qvtest::ScratchDir scratch("qv-files");       // /tmp/qv-files-XXXXXX
 *   ASSERT_TRUE(scratch.ok());
 *   write_file(scratch.path("a.txt"));
 *
 * Removal walks the tree itself and gives back the owner's rights to every
 * folder on the way down, so a test that took them away (to make a write
 * fail) still leaves nothing behind. remove() does it early and says whether
 * all went; the destructor does it quietly. Tests only; not thread-safe. */
#ifndef QV_TESTS_SUPPORT_SCRATCH_DIR_H
#define QV_TESTS_SUPPORT_SCRATCH_DIR_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvtest {

class ScratchDir {
public:
    /* Makes /tmp/<prefix>-XXXXXX (mode 0700); ok() tells whether it was made. */
    explicit ScratchDir(const char *prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (mkdtemp(name.data())) dir_ = name.data();
    }
    ~ScratchDir() { remove(); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !dir_.empty(); }
    /* The folder ("" when it could not be made or was removed). */
    const std::string &path() const { return dir_; }
    /* A name inside the folder. */
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    /* Leaves the folder and all in it in place (for a look after a failure)
     * and forgets it; returns its path. */
    std::string release() {
        std::string kept;
        kept.swap(dir_);
        return kept;
    }

    /* Removes the folder and all in it now; true when nothing is left. */
    bool remove() {
        if (dir_.empty()) return true;
        bool removed = remove_tree(dir_);
        dir_.clear();
        return removed;
    }

private:
    static bool remove_tree(const std::string &path) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) return false;
        if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
        chmod(path.c_str(), info.st_mode | S_IRWXU);
        bool removed = true;
        if (DIR *listing = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent *entry = readdir(listing)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(listing);
            for (const std::string &name : names) removed &= remove_tree(path + "/" + name);
        }
        return rmdir(path.c_str()) == 0 && removed;
    }

    std::string dir_;
};

} // namespace qvtest

#endif

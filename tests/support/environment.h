/* environment.h: environment variables set for one test and restored after.
 *
 * EnvironmentScope::Set(name, value) sets a variable (null value: unsets it)
 * and remembers what it was before its first change in this scope; the
 * destructor puts every variable back. Tests only; not thread-safe, like
 * setenv itself. */
#ifndef QV_TESTS_SUPPORT_ENVIRONMENT_H
#define QV_TESTS_SUPPORT_ENVIRONMENT_H

#include <stdlib.h>

#include <map>
#include <string>
#include <utility>

class EnvironmentScope {
public:
    EnvironmentScope() = default;
    EnvironmentScope(const EnvironmentScope &) = delete;
    EnvironmentScope &operator=(const EnvironmentScope &) = delete;

    void Set(const char *name, const char *value) {
        if (!saved_.count(name)) {
            const char *old = getenv(name);
            saved_[name] =
                old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentScope() {
        for (const auto &entry : saved_) {
            if (entry.second.first)
                setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
            else
                unsetenv(entry.first.c_str());
        }
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

#endif

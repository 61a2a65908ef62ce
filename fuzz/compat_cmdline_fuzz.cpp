// Fuzzes the command-line splitter that turns a program's command line into
// the argument vector of the child it starts: any text splits without reading
// or writing outside its block, and every argument vector survives being
// quoted by the inverse rules and split again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "compat/compat_internal.h"

static std::vector<std::string> split(const std::string &text) {
    char **argv = nullptr;
    int count = kiln__split_command_line(text.c_str(), &argv);
    if (count < 0) __builtin_trap();
    if ((count == 0) != (argv == nullptr)) __builtin_trap();
    std::vector<std::string> arguments;
    for (int i = 0; i < count; i++) arguments.push_back(argv[i]);
    if (count > 0 && argv[count] != nullptr) __builtin_trap(); // null-terminated
    free(argv);
    return arguments;
}

// One argument written so that the splitter gives it back unchanged.
static std::string quoted(const std::string &argument) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\'); // doubled before the closing quote
    return out + "\"";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A command line is a C string: it ends at the first zero byte.
    const std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    const std::vector<std::string> arguments = split(text);

    size_t total = 0;
    for (const std::string &argument : arguments) total += argument.size();
    if (total > text.size()) __builtin_trap(); // splitting never adds characters

    // Without quotes and backslashes, splitting is splitting at blanks.
    if (text.find_first_of("\"\\") == std::string::npos) {
        std::vector<std::string> words;
        std::string word;
        for (char c : text + ' ') {
            if (c == ' ' || c == '\t') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (words != arguments) __builtin_trap();
    }

    std::string line;
    for (const std::string &argument : arguments)
        line += (line.empty() ? "" : " ") + quoted(argument);
    if (split(line) != arguments) __builtin_trap();
    return 0;
}

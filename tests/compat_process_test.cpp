// Child processes, pipes and standard streams under desktop names, with a real
// child program (tests/support/compat_child.cpp) that reports what it got.
#include "compat/compat_internal.h"
#include "compat/desktop/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the compat layer's desktop-style process, pipe and standard-handle calls by launching the
// child program at kChild and comparing what it writes back, NUL-separated, with the expected
// strings. Start attaches a fresh pipe to the child's output, drains it until ReadFile fails, then
// waits and collects the exit code. StartChild returns only the process handle, for tests that
// wait, query or terminate on their own. SplitZeros turns the child's reports into a list of
// strings, SignalAction scopes a change of signal disposition, and ProcessState reads a child's
// state letter from /proc to check reaping.
const std::string kChild = QV_COMPAT_CHILD;
constexpr uint64_t kSlackMs = 2000; // generous: a slow machine must not fail a wait

// Keeps only pieces that end in a NUL, so trailing bytes without one are dropped: "a\0\0b" gives
// {"a", ""} and the "b" is lost, and empty input gives an empty vector.
std::vector<std::string> SplitZeros(const std::string &bytes) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = 0; at < bytes.size(); at++)
        if (bytes[at] == 0) {
            parts.push_back(bytes.substr(start, at - start));
            start = at + 1;
        }
    return parts;
}

// Gives a signal another action for a scope and puts the old one back on
// every way out of it, so a failed assertion leaves no test binary exposed.
class SignalAction {
public:
    // The zeroed struct leaves sa_flags at 0, and the previous action goes to old_ so the
    // destructor can restore it.
    SignalAction(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = handler; // no SA_RESTART: a blocked read() returns EINTR
        sigaction(signal_, &action, &old_);
    }
    ~SignalAction() { sigaction(signal_, &old_, nullptr); }
    // Copying is refused so exactly one object restores old_; two copies would each put it back
    // when destroyed.
    SignalAction(const SignalAction &) = delete;
    SignalAction &operator=(const SignalAction &) = delete;

private:
    int signal_;
    struct sigaction old_;
};

// Loops until ReadFile returns false. For a pipe that happens once the data is drained and no
// writer remains, so callers must close their own writer first or this blocks forever. Any other
// failure also ends the loop without a report.
std::string ReadAll(HANDLE reader) {
    std::string out;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(reader, chunk, sizeof chunk, &got, nullptr)) out.append(chunk, got);
    return out;
}

// started and error come from the CreateProcessA call and GetLastError right after it; exitCode
// and output are filled only when started is nonzero.
struct ChildRun {
    BOOL started = 0;
    DWORD error = 0;
    DWORD exitCode = 0;
    std::string output;
};

// Starts a child with its standard output on a pipe (standard input and
// error on /dev/null), reads everything it writes and waits for it.
ChildRun Start(const char *application, const char *command_line, const char *directory = nullptr) {
    ChildRun run;
    HANDLE reader = nullptr, writer = nullptr;
    EXPECT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer;
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof info);
    std::vector<char> line;
    // CreateProcessA takes a writable command line, so the text is copied with its NUL into a
    // buffer; a null command_line is passed on as null so that case can be tested too.
    if (command_line) line.assign(command_line, command_line + strlen(command_line) + 1);
    // Cleared first so run.error cannot carry a code left over from an earlier call.
    SetLastError(0);
    run.started = CreateProcessA(application, command_line ? line.data() : nullptr, nullptr,
                                 nullptr, 0, 0, nullptr, directory, &startup, &info);
    run.error = GetLastError();
    // Without this close, ReadAll below would never see the end of the pipe, because this process
    // would still hold a writer.
    CloseHandle(writer); // the child holds the only writer now
    if (run.started) {
        // The layer reports no thread handle or thread id, only a process id and handle.
        EXPECT_EQ(info.hThread, nullptr);
        EXPECT_EQ(info.dwThreadId, 0u);
        EXPECT_GT(info.dwProcessId, 0u);
        // Output is read before waiting, so a child that fills the pipe is never left blocked
        // while this process waits on it.
        run.output = ReadAll(reader);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(GetExitCodeProcess(info.hProcess, &run.exitCode), 1);
        EXPECT_EQ(CloseHandle(info.hProcess), 1);
    }
    CloseHandle(reader);
    return run;
}

// Only wraps the path in double quotes, without escaping, so a path with blanks stays one argument
// under the splitting rules tested below.
std::string Quoted(const std::string &path) { return "\"" + path + "\""; }

// Passes no startup info and returns nullptr on failure. The caller owns the returned handle and
// must CloseHandle it, and pid is written only when a pointer is given.
HANDLE StartChild(const std::string &arguments, DWORD *pid = nullptr) {
    std::string line = Quoted(kChild) + " " + arguments;
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                        &info))
        return nullptr;
    if (pid) *pid = info.dwProcessId;
    return info.hProcess;
}

// ---- command lines --------------------------------------------------------

struct SplitCase {
    const char *line; // after the child's path and its "args" mode
    std::vector<std::string> arguments;
};

TEST(ProcessCommandLineTest, ChildReceivesTheArgumentsTheDesktopRulesGive) {
    const SplitCase cases[] = {
        {R"(a "b c" d)", {"a", "b c", "d"}},
        {"a \t  b\t", {"a", "b"}},           // runs of blanks make no empty arguments
        {R"("" "")", {"", ""}},              // empty quotes make empty arguments
        {R"(a""b "x y"z)", {"ab", "x yz"}},  // quotes toggle inside an argument
        {R"("say \"hi\"")", {"say \"hi\""}}, // one backslash escapes a quote
        {R"("x\\\\" y)", {"x\\\\", "y"}},    // four, then a quote: two, and it closes
        {R"(a\\b c\d)", {"a\\\\b", "c\\d"}}, // backslashes before a letter stay
        {R"(\\\"q)", {"\\\"q"}},             // three, then a quote: one and a quote
        {R"(end\)", {"end\\"}},              // a closing backslash stays
        {R"("open to the end)", {"open to the end"}},
        {R"(a;b|c $(d) `e` &f)", {"a;b|c", "$(d)", "`e`", "&f"}}, // no shell reads them
    };
    for (const SplitCase &c : cases) {
        // In "args" mode the child echoes every argv entry followed by a NUL, including its own
        // path and "args", which is why the expected list starts with those two.
        std::string line = Quoted(kChild) + " args " + c.line;
        ChildRun run = Start(nullptr, line.c_str());
        ASSERT_TRUE(run.started) << c.line;
        std::vector<std::string> expected = {kChild, "args"};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(SplitZeros(run.output), expected) << c.line;
    }
}

TEST(ProcessCommandLineTest, NoArgumentFailsWithFileNotFound) {
    // The cast gives the initializer list one element type so that a null line can sit beside the
    // blank ones.
    for (const char *line : {"", "   ", " \t ", (const char *)nullptr}) {
        ChildRun run = Start(nullptr, line);
        EXPECT_EQ(run.started, 0) << (line ? line : "(null)");
        EXPECT_EQ(run.error, ERROR_FILE_NOT_FOUND);
    }
    char **argv = nullptr;
    // Checked directly as well: a line of blanks splits into zero arguments and argv is left null.
    EXPECT_EQ(kiln__split_command_line("  \t", &argv), 0);
    EXPECT_EQ(argv, nullptr);
}

TEST(ProcessCommandLineTest, ApplicationNameAloneOrBeforeTheCommandLine) {
    // Only the application name: it is the one argument.
    std::vector<WCHAR> wide(kChild.begin(), kChild.end());
    wide.push_back(0);
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer;
    PROCESS_INFORMATION info;
    ASSERT_EQ(CreateProcessW(wide.data(), nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                             &startup, &info),
              1);
    CloseHandle(writer);
    EXPECT_EQ(SplitZeros(ReadAll(reader)), std::vector<std::string>{kChild});
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(reader);

    // With both, the application name is the program and the first argument.
    ChildRun run = Start(kChild.c_str(), "whatever args x");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(SplitZeros(run.output), (std::vector<std::string>{kChild, "args", "x"}));
}

TEST(ProcessCommandLineTest, WideCommandLineTooLongFailsInsteadOfBeingCut) {
    // 9000 characters of "x" after the child's path; the call is expected to fail with
    // ERROR_FILE_NOT_FOUND rather than run the child with a shortened line.
    std::wstring line = L"\"" + std::wstring(kChild.begin(), kChild.end()) + L"\" args ";
    line += std::wstring(9000, L'x');
    SetLastError(0);
    EXPECT_EQ(CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                             nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- finding programs -------------------------------------------------------

// The first of the program folders that holds an executable python3.
std::string FirstPython() {
    // stat follows symbolic links, so a link to a regular python3 counts, and access checks the
    // execute bit for this process. The test compares against the resolved path of the first
    // match, so the folder order matters, and "" means none was found.
    for (const char *folder :
         {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
        std::string path = std::string(folder) + "/python3";
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

TEST(ProcessProgramTest, DesktopPythonNamesRunPython3FromTheProgramFolders) {
    const std::string python = FirstPython();
    if (python.empty()) GTEST_SKIP() << "no python3 in the program folders";
    // mkdtemp replaces the XXXXXX in base itself, so base names the new folder afterwards.
    char base[] = "/tmp/qv-process-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    FILE *script = fopen((std::string(base) + "/script.py").c_str(), "w");
    ASSERT_NE(script, nullptr);
    // The script writes its own argv from /proc/self/cmdline, NUL-separated, then its resolved
    // executable path and a NUL, so the output splits into argv entries plus the executable.
    fputs("import os, sys\n"
          "sys.stdout.buffer.write(open('/proc/self/cmdline', 'rb').read())\n"
          "sys.stdout.buffer.write(os.path.realpath('/proc/self/exe').encode() + b'\\0')\n",
          script);
    fclose(script);
    char expected_exe[PATH_MAX];
    ASSERT_NE(realpath(python.c_str(), expected_exe), nullptr);

    // Case variants, an .exe suffix and a drive-letter path must all reach python3, with argv[0]
    // rewritten to "python3".
    for (const char *name : {"python.exe", "python", "PY.EXE", "py", "C:/Tools/Python.Exe"}) {
        std::string line = std::string(name) + " script.py";
        // Runs in the new folder, so the relative script.py is found there.
        ChildRun run = Start(nullptr, line.c_str(), base);
        ASSERT_TRUE(run.started) << name;
        EXPECT_EQ(SplitZeros(run.output),
                  (std::vector<std::string>{"python3", "script.py", expected_exe}))
            << name;
    }
    // Cleanup is skipped when an ASSERT above ends the test early.
    unlink((std::string(base) + "/script.py").c_str());
    rmdir(base);
}

TEST(ProcessProgramTest, MissingProgramOrFolderFailsWithFileNotFound) {
    // Kept as a named string because the cases below store c_str pointers into it, which must stay
    // valid through the loop.
    const std::string in_folder = Quoted(kChild) + " cwd";
    struct Case {
        const char *line, *directory;
    } cases[] = {
        {"qv-no-such-program-here --flag", nullptr},
        {"/nonexistent/tool", nullptr},
        {in_folder.c_str(), "/nonexistent-folder"},
    };
    for (const Case &c : cases) {
        ChildRun run = Start(nullptr, c.line, c.directory);
        EXPECT_EQ(run.started, 0) << c.line;
        EXPECT_EQ(run.error, ERROR_FILE_NOT_FOUND) << c.line;
    }
}

TEST(ProcessProgramTest, ChildStartsInTheGivenFolder) {
    const std::string line = Quoted(kChild) + " cwd";
    // "cwd" mode reports the child's working folder; /usr is used as a folder that exists.
    ChildRun run = Start(nullptr, line.c_str(), "/usr");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(SplitZeros(run.output), std::vector<std::string>{"/usr"});
    run = Start(nullptr, line.c_str(), ""); // empty: this process's folder
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(SplitZeros(run.output), std::vector<std::string>{here});
}

// ---- standard handles ---------------------------------------------------------

TEST(ProcessHandlesTest, MissingStandardHandlesGoToDevNullAndNothingElseIsInherited) {
    // A descriptor this process leaves open on exec must not reach the child.
    int stray = open("/dev/zero", O_RDONLY);
    ASSERT_GE(stray, 0);
    const std::string line = Quoted(kChild) + " fds";
    ChildRun run = Start(nullptr, line.c_str()); // input and error handles are null
    close(stray);
    ASSERT_TRUE(run.started);
    std::vector<std::string> fds = SplitZeros(run.output);
    // Exactly three entries means the stray descriptor opened above did not reach the child.
    ASSERT_EQ(fds.size(), 3u) << "the child got more than its three standard descriptors";
    EXPECT_EQ(fds[0], "/dev/null");
    // rfind at position 0 is a prefix test: the child's output must be a pipe, unlike its input
    // and error.
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    EXPECT_EQ(fds[2], "/dev/null");
}

TEST(ProcessHandlesTest, PipesCarryInputAndOutputThroughTheChild) {
    HANDLE in_read, in_write, out_read, out_write;
    ASSERT_EQ(CreatePipe(&in_read, &in_write, nullptr, 0), 1);
    ASSERT_EQ(CreatePipe(&out_read, &out_write, nullptr, 0), 1);
    // The child must not receive a copy of its own input's writer; with one, its input would never
    // reach the end, "cat" would never stop, and the read below would not finish.
    EXPECT_EQ(SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0), 1);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    std::string line = Quoted(kChild) + " cat";
    PROCESS_INFORMATION info;
    ASSERT_EQ(CreateProcessA(nullptr, line.data(), nullptr, nullptr, 1, 0, nullptr, nullptr,
                             &startup, &info),
              1);
    // The parent closes the child-side ends, so out_read reports the end only once the child has
    // closed its output.
    CloseHandle(in_read);
    CloseHandle(out_write);
    const std::string sent(100000, 'q'); // more than a pipe holds at once
    // Writing happens on its own thread because both pipes can fill. Writing 100000 bytes from
    // this thread while nothing drains the output could leave the child and this process blocked
    // on each other.
    std::thread feeder([&] {
        DWORD written = 0;
        EXPECT_EQ(WriteFile(in_write, sent.data(), (DWORD)sent.size(), &written, nullptr), 1);
        EXPECT_EQ(written, sent.size());
        // Closing the writer gives the child the end of its input, which lets "cat" exit.
        CloseHandle(in_write);
    });
    EXPECT_EQ(ReadAll(out_read), sent);
    feeder.join();
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(out_read);
}

TEST(ProcessHandlesTest, ChildHandlesClosedPipesByDefaultEvenWhenWeIgnoreSigpipe) {
    const std::string line = Quoted(kChild) + " sigpipe";
    ChildRun run;
    {
        // An ignored signal stays ignored across exec, so the child is launched while SIGPIPE is
        // ignored here. The scope closes before checking, so this process gets its old action
        // back.
        SignalAction ignore(SIGPIPE, SIG_IGN);
        run = Start(nullptr, line.c_str());
    }
    // The child reports "default", meaning its SIGPIPE action was reset despite the parent's
    // setting.
    EXPECT_EQ(SplitZeros(run.output), std::vector<std::string>{"default"});
}

TEST(ProcessHandlesTest, StandardStreamHandlesAreFixedRecords) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    EXPECT_NE(in, out);
    EXPECT_NE(out, err);
    EXPECT_EQ(GetStdHandle(12345), err); // anything else is the error stream
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    EXPECT_EQ(CloseHandle(err), 1); // never released: still usable
    DWORD written = 99;
    // A zero-byte write to the error stream succeeds and sets written to 0, overwriting the 99.
    EXPECT_EQ(WriteFile(err, "", 0, &written, nullptr), 1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(SetHandleInformation(err, 1, 1), 0); // only open files and pipe ends
}

// ---- exit codes, waits and reaping -------------------------------------------

TEST(ProcessExitTest, ExitCodeIsStillActiveThenTheStatusOrOneForASignal) {
    // The expected code is the child's exit status, or 1 when it was ended by a signal.
    struct Case {
        const char *arguments;
        bool terminate;
        DWORD expected;
    } cases[] = {
        {"sleep 300 3", false, 3},
        {"exit 0", false, 0},
        {"sleep 20000", true, 1}, // ended by SIGTERM
    };
    for (const Case &c : cases) {
        HANDLE child = StartChild(c.arguments);
        ASSERT_NE(child, nullptr) << c.arguments;
        DWORD code = 0;
        // STILL_ACTIVE is asserted only for children that are surely still running; "exit 0" may
        // already have ended.
        if (c.terminate || strncmp(c.arguments, "sleep", 5) == 0) {
            ASSERT_EQ(GetExitCodeProcess(child, &code), 1);
            EXPECT_EQ(code, STILL_ACTIVE) << c.arguments;
        }
        if (c.terminate) {
            // The code passed is 0, yet the case expects 1, because the child ends by a signal.
            EXPECT_EQ(TerminateProcess(child, 0), 1);
        }
        EXPECT_EQ(WaitForSingleObject(child, INFINITE), WAIT_OBJECT_0) << c.arguments;
        // A second round shows that the status and the signalled state survive the first query and
        // wait.
        for (int again = 0; again < 2; again++) {
            ASSERT_EQ(GetExitCodeProcess(child, &code), 1);
            EXPECT_EQ(code, c.expected) << c.arguments;
            EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
        }
        // Waited for: its process id may be another process's now.
        EXPECT_EQ(TerminateProcess(child, 0), 0);
        EXPECT_EQ(CloseHandle(child), 1);
    }
}

TEST(ProcessExitTest, ShortWaitOnALongChildTimesOutAfterItsTime) {
    HANDLE child = StartChild("sleep 1000");
    ASSERT_NE(child, nullptr);
    uint64_t start = GetTickCount64();
    // A 50 ms wait on a running child must time out and must not return early.
    EXPECT_EQ(WaitForSingleObject(child, 50), WAIT_TIMEOUT);
    uint64_t waited = GetTickCount64() - start;
    EXPECT_GE(waited, 50u);
    EXPECT_LT(waited, 50u + kSlackMs);
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_TIMEOUT);
    // Generous bound: a longer wait must see the child end, and it exits with 0 since no code was
    // given.
    EXPECT_EQ(WaitForSingleObject(child, 5000 + kSlackMs), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_EQ(GetExitCodeProcess(child, &code), 1);
    EXPECT_EQ(code, 0u);
    CloseHandle(child);
}

TEST(ProcessExitTest, ManyWaitersOnOneChildAllSeeItsEnd) {
    HANDLE child = StartChild("sleep 200 7");
    ASSERT_NE(child, nullptr);
    // Atomic because the four waiter threads increment it concurrently.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&, i] {
            // Odd-numbered threads wait without limit and even ones up to 10000 ms, so both kinds
            // of wait are covered on the same child.
            DWORD timeout = i % 2 ? INFINITE : 10000;
            if (WaitForSingleObject(child, timeout) == WAIT_OBJECT_0) woken.fetch_add(1);
            DWORD code = 0;
            // Every thread queries after the end, so the status must remain available to all
            // waiters, not only to the first one that sees the exit.
            GetExitCodeProcess(child, &code);
            EXPECT_EQ(code, 7u); // every waiter learns the real status
        });
    for (auto &waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 4);
    CloseHandle(child);
}

// The state letter of a process in /proc, or 0 when it is gone.
char ProcessState(DWORD pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE *file = fopen(path, "r");
    if (!file) return 0;
    char line[512] = "";
    char *got = fgets(line, sizeof line, file);
    fclose(file);
    const char *after_name = got ? strrchr(line, ')') : nullptr;
    return after_name && after_name[1] == ' ' ? after_name[2] : '?';
}

TEST(ProcessExitTest, ClosingAnUnwaitedChildLeavesNoZombie) {
    DWORD ended_pid = 0, running_pid = 0;
    HANDLE ended = StartChild("exit 4", &ended_pid);
    HANDLE running = StartChild("sleep 150", &running_pid);
    ASSERT_NE(ended, nullptr);
    ASSERT_NE(running, nullptr);
    // The first child has ended but nobody waited: a zombie until reaped.
    for (int i = 0; i < 500 && ProcessState(ended_pid) != 'Z'; i++) usleep(2000);
    EXPECT_EQ(ProcessState(ended_pid), 'Z');
    EXPECT_EQ(CloseHandle(ended), 1);
    EXPECT_EQ(CloseHandle(running), 1);
    // After both handles are closed, each pid must vanish from /proc within 500 polls of 10 ms, so
    // neither is left behind as a zombie.
    for (DWORD pid : {ended_pid, running_pid}) {
        char state = 'Z';
        for (int i = 0; i < 500 && (state = ProcessState(pid)) != 0; i++) usleep(10000);
        EXPECT_EQ(state, 0) << "process " << pid << " still listed with state " << state;
    }
}

// ---- pipes ----------------------------------------------------------------------

TEST(ProcessPipeTest, PeekReportsWaitingBytesAndWhetherWritersRemain) {
    struct Case {
        const char *what;
        const char *waiting;
        bool closeWriter;
        BOOL result;
        DWORD available;
    } cases[] = {
        {"empty, open", "", false, 1, 0},
        {"five bytes, open", "hello", false, 1, 5},
        {"five bytes, writer closed", "hello", true, 1, 5},
        {"empty, writer closed", "", true, 0, 0},
    };
    for (const Case &c : cases) {
        HANDLE reader, writer;
        ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
        DWORD written = 0;
        // The empty cases write zero bytes, and that write must still succeed.
        ASSERT_EQ(WriteFile(writer, c.waiting, (DWORD)strlen(c.waiting), &written, nullptr), 1);
        if (c.closeWriter) CloseHandle(writer);
        // Outputs start at 9 so the test can tell that they were set to 0 rather than left alone.
        DWORD got = 9, available = 9, left = 9;
        char buffer[8] = "";
        EXPECT_EQ(PeekNamedPipe(reader, buffer, sizeof buffer, &got, &available, &left), c.result)
            << c.what;
        EXPECT_EQ(available, c.available) << c.what;
        EXPECT_EQ(got, 0u) << c.what;
        EXPECT_EQ(left, 0u) << c.what;
        EXPECT_EQ(buffer[0], 0) << c.what << ": peeking copies nothing";
        if (!c.closeWriter) CloseHandle(writer);
        CloseHandle(reader);
    }
}

TEST(ProcessPipeTest, ReadingAfterTheWriterClosedGivesTheRestThenZero) {
    HANDLE reader, writer;
    ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    DWORD count = 0;
    ASSERT_EQ(WriteFile(writer, "abc", 3, &count, nullptr), 1);
    CloseHandle(writer);
    char buffer[16];
    ASSERT_EQ(ReadFile(reader, buffer, sizeof buffer, &count, nullptr), 1);
    EXPECT_EQ(std::string(buffer, count), "abc");
    // Preset so the test sees that the failed read at the end sets the count to 0.
    count = 77;
    EXPECT_EQ(ReadFile(reader, buffer, sizeof buffer, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(reader, buffer, 0, &count, nullptr), 1); // nothing asked
    CloseHandle(reader);
}

TEST(ProcessPipeTest, WritingToAPipeWithoutReaderFailsWithoutKillingUs) {
    // SIGPIPE keeps its default action here, which would end the test binary.
    SignalAction fallback(SIGPIPE, SIG_DFL);
    HANDLE reader, writer;
    ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    CloseHandle(reader);
    DWORD written = 5;
    // The write fails and reports 0 bytes written, overwriting the 5.
    EXPECT_EQ(WriteFile(writer, "lost", 4, &written, nullptr), 0);
    EXPECT_EQ(written, 0u);
    sigset_t pending;
    // Surviving the write shows SIGPIPE did not take its default action; the pending set is
    // checked too, because a signal left pending would fire later.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the raised signal was taken back";
    CloseHandle(writer);
}

// A global is used because a signal handler cannot capture state; it is atomic because the handler
// runs on the reader thread while the main thread reads it.
std::atomic<int> g_interruptions{0};
void CountInterruption(int) { g_interruptions.fetch_add(1); }

TEST(ProcessPipeTest, ReadsRetryWhenASignalInterruptsThem) {
    // With no SA_RESTART, the blocked read gets EINTR each time the signal arrives, and ReadFile
    // is expected to retry instead of returning.
    SignalAction counting(SIGUSR1, CountInterruption);
    HANDLE reader, writer;
    ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    std::atomic<bool> reading{true};
    BOOL result = 0;
    DWORD count = 0;
    char buffer[8] = "";
    std::thread blocked([&] {
        result = ReadFile(reader, buffer, sizeof buffer, &count, nullptr);
        reading.store(false);
    });
    g_interruptions.store(0);
    // Up to 20 signals, 5 ms apart, stopping early if the read has returned.
    for (int i = 0; i < 20 && reading.load(); i++) {
        // pthread_kill aims the signal at the reader thread, not at whichever thread the process
        // would pick.
        pthread_kill(blocked.native_handle(), SIGUSR1);
        usleep(5000);
    }
    EXPECT_GT(g_interruptions.load(), 0);
    EXPECT_TRUE(reading.load()) << "an interrupted read must not return";
    DWORD written = 0;
    // Only this write lets the retried read finish, so the join below waits on it.
    ASSERT_EQ(WriteFile(writer, "late", 4, &written, nullptr), 1);
    blocked.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::string(buffer, count), "late");
    CloseHandle(reader);
    CloseHandle(writer);
}

TEST(ProcessPipeTest, WrongKindsAndMissingHandlesFail) {
    HANDLE event = CreateEventA(nullptr, 1, 1, nullptr);
    HANDLE reader, writer;
    ASSERT_EQ(CreatePipe(&reader, &writer, nullptr, 0), 1);
    char buffer[4];
    DWORD count = 0, code = 0;
    // A null handle, INVALID_HANDLE_VALUE and a live handle of another kind must each make every
    // one of these calls fail.
    for (HANDLE wrong : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, event}) {
        EXPECT_EQ(ReadFile(wrong, buffer, sizeof buffer, &count, nullptr), 0);
        EXPECT_EQ(WriteFile(wrong, "x", 1, &count, nullptr), 0);
        EXPECT_EQ(PeekNamedPipe(wrong, nullptr, 0, nullptr, &count, nullptr), 0);
        EXPECT_EQ(SetHandleInformation(wrong, 1, 1), 0);
        EXPECT_EQ(GetExitCodeProcess(wrong, &code), 0);
        EXPECT_EQ(TerminateProcess(wrong, 1), 0);
    }
    // A pipe end is not a process, so asking it for an exit code fails and waiting on it returns
    // WAIT_FAILED.
    EXPECT_EQ(GetExitCodeProcess(reader, &code), 0);
    EXPECT_EQ(WaitForSingleObject(reader, 0), WAIT_FAILED);
    // A null pointer for the read end makes CreatePipe fail.
    EXPECT_EQ(CreatePipe(nullptr, &writer, nullptr, 0), 0);
    CloseHandle(reader);
    CloseHandle(writer);
    CloseHandle(event);
}

} // namespace

// Shell requests, program search and message boxes. The desktop's programs
// are replaced by a recording launcher, so the tests see the exact argument
// vectors that would run, or by small fake programs on PATH for the real
// launcher.
#include "compat/compat_internal.h"
#include "compat/desktop/shell.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Records every program the calls would run and answers with scripted
// statuses, one per run, by program name (0 when none is scripted).
struct Recorder {
    // One argument vector per launch, in call order, with the null terminator left off.
    std::vector<Argv> runs;
    // Runs in parallel with runs: the wait each launch was given, at the same index.
    std::vector<DWORD> timeouts;
    // Keyed by argv[0]. Each launch of that program takes the front status off its queue. With
    // {"dbus-send", {1}}, the first dbus-send run gets 1 and every later one gets 0.
    std::map<std::string, std::vector<int>> statuses;

    // Has the launcher's signature, so kiln__set_launcher can route every launch here. The context
    // pointer carries the Recorder, and the return value stands in for the program's exit status.
    static int Launch(const char *const *argv, DWORD timeout_ms, void *context) {
        auto *self = static_cast<Recorder *>(context);
        Argv run;
        for (const char *const *arg = argv; *arg; arg++) run.push_back(*arg);
        self->runs.push_back(run);
        self->timeouts.push_back(timeout_ms);
        // operator[] creates an empty queue for a program with no script, which makes the check
        // below return 0.
        std::vector<int> &queue = self->statuses[run[0]];
        if (queue.empty()) return 0;
        int status = queue.front();
        queue.erase(queue.begin());
        return status;
    }
};

class ShellTest : public ::testing::Test {
protected:
    // Each test starts with an empty recorder in place of real programs. TearDown clears the hook
    // so that no later call reaches this fixture's recorder after it is destroyed.
    void SetUp() override { kiln__set_launcher(Recorder::Launch, &recorder_); }
    void TearDown() override { kiln__set_launcher(nullptr, nullptr); }
    Recorder recorder_;
};

// ShellExecuteA follows the Windows convention of returning an HINSTANCE that is really a status
// code: above 32 means success, and 2 means file not found. The cast makes these comparable with
// plain integers.
intptr_t Result(HINSTANCE value) { return (intptr_t)value; }

// Gives the absolute form expected for relative documents such as "--help". It returns an empty
// string when getcwd fails.
std::string Here() {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) ? here : "";
}

// The exact dbus-send call a reveal should make: one file URI in the array and an empty second
// string argument.
Argv ShowItems(const std::string &uri) {
    return {"dbus-send",
            "--session",
            "--print-reply",
            "--reply-timeout=5000",
            "--dest=org.freedesktop.FileManager1",
            "--type=method_call",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + uri,
            "string:"};
}

TEST_F(ShellTest, RequestsBecomeOneArgumentEachForTheDesktopsPrograms) {
    const std::string here = Here();
    // what labels failures, statuses scripts the fake exit codes, runs lists the argument vectors
    // expected in order, and result is ShellExecuteA's expected return.
    struct Case {
        const char *what, *operation, *file, *parameters;
        std::map<std::string, std::vector<int>> statuses;
        std::vector<Argv> runs;
        intptr_t result;
    } cases[] = {
        {"reveal a quoted path",
         nullptr,
         "explorer.exe",
         "/select,\"/tmp/My Docs/report, final.txt\"",
         {},
         {ShowItems("file:///tmp/My%20Docs/report%2C%20final.txt")},
         42},
        {"reveal without quotes, any letter case",
         "open",
         "EXPLORER.EXE",
         "/SELECT,/srv/a&b;c.txt",
         {},
         {ShowItems("file:///srv/a%26b%3Bc.txt")},
         42},
        {"reveal without a file manager service opens the folder",
         nullptr,
         "explorer.exe",
         "/select,\"/tmp/My Docs/x.txt\"",
         {{"dbus-send", {1}}},
         {ShowItems("file:///tmp/My%20Docs/x.txt"), {"xdg-open", "/tmp/My Docs"}},
         42},
        {"reveal that nothing can show",
         nullptr,
         "explorer.exe",
         "/select,/x.txt",
         {{"dbus-send", {-1}}, {"xdg-open", {4}}},
         {ShowItems("file:///x.txt"), {"xdg-open", "/"}},
         2},
        {"a link",
         nullptr,
         "https://example.com/?q=a;b&c=$(d)",
         nullptr,
         {},
         {{"xdg-open", "https://example.com/?q=a;b&c=$(d)"}},
         42},
        {"a mail link",
         "open",
         "mailto:someone@example.com",
         nullptr,
         {},
         {{"xdg-open", "mailto:someone@example.com"}},
         42},
        {"a document with shell characters",
         "open",
         "/data/a b; rm -rf ~ `x`.pdf",
         nullptr,
         {},
         {{"xdg-open", "/data/a b; rm -rf ~ `x`.pdf"}},
         42},
        {"a relative document that looks like an option",
         nullptr,
         "--help",
         nullptr,
         {},
         {{"xdg-open", here + "/--help"}},
         42},
        {"a folder to explore",
         "explore",
         "/srv/music",
         nullptr,
         {},
         {{"xdg-open", "/srv/music"}},
         42},
        {"explorer.exe without /select is a document",
         nullptr,
         "explorer.exe",
         "/e,/tmp",
         {{"xdg-open", {4}}},
         {{"xdg-open", here + "/explorer.exe"}},
         2},
        {"no opener installed",
         nullptr,
         "/doc.txt",
         nullptr,
         {{"xdg-open", {-1}}},
         {{"xdg-open", "/doc.txt"}},
         2},
    };
    for (const Case &c : cases) {
        // Resetting the recorder keeps one case's runs and leftover statuses out of the next case.
        recorder_ = Recorder();
        recorder_.statuses = c.statuses;
        EXPECT_EQ(Result(ShellExecuteA(nullptr, c.operation, c.file, c.parameters, nullptr, 1)),
                  c.result)
            << c.what;
        EXPECT_EQ(recorder_.runs, c.runs) << c.what;
    }
    recorder_ = Recorder();
    // A null file gives file not found without running anything.
    EXPECT_EQ(Result(ShellExecuteA(nullptr, "open", nullptr, nullptr, nullptr, 1)), 2);
    EXPECT_TRUE(recorder_.runs.empty());
}

TEST_F(ShellTest, OpenersGetABoundedWaitAndTheFileManagerCallItsOwn) {
    // No status is scripted, so dbus-send reports 0 and no xdg-open fallback follows. That leaves
    // exactly one run for each call.
    ShellExecuteA(nullptr, nullptr, "explorer.exe", "/select,/a", nullptr, 1);
    ShellExecuteA(nullptr, nullptr, "/b", nullptr, nullptr, 1);
    ASSERT_EQ(recorder_.timeouts.size(), 2u);
    EXPECT_EQ(recorder_.timeouts[0], INFINITE); // dbus-send ends itself after its reply time-out
    EXPECT_LT(recorder_.timeouts[1], 10000u);   // xdg-open may go on running the application
}

TEST_F(ShellTest, MessageBoxAsksZenityThenKdialogThenStandardError) {
    EnvironmentScope scope;
    // Makes a graphical session appear present. Without one, MessageBoxA runs no dialog program,
    // as the next test shows.
    scope.Set("DISPLAY", ":99");
    // The text "--help" reaches zenity only glued into --text=. kdialog receives it as its own
    // argument after the dialog switch.
    const Argv zenity_yes_no = {"zenity",           "--question",    "--no-markup",
                                "--title=Save?",    "--text=--help", "--ok-label=Yes",
                                "--cancel-label=No"};
    const Argv kdialog_yes_no = {"kdialog", "--title",     "Save?", "--warningyesno",
                                 "--help",  "--yes-label", "Yes",   "--no-label",
                                 "No"};
    struct Case {
        const char *what;
        UINT type;
        const char *caption;
        std::map<std::string, std::vector<int>> statuses;
        std::vector<Argv> runs;
        int result;
    } cases[] = {
        {"yes", 0x24, "Save?", {}, {zenity_yes_no}, IDYES},
        {"no", 0x24, "Save?", {{"zenity", {1}}}, {zenity_yes_no}, IDNO},
        {"kdialog when zenity is missing",
         0x24,
         "Save?",
         {{"zenity", {-1}}, {"kdialog", {1}}},
         {zenity_yes_no, kdialog_yes_no},
         IDNO},
        {"kdialog closed",
         0x24,
         "Save?",
         {{"zenity", {-1}}, {"kdialog", {2}}},
         {zenity_yes_no, kdialog_yes_no},
         IDNO},
        {"error style",
         MB_ICONERROR,
         "Oops",
         {},
         {{"zenity", "--error", "--no-markup", "--title=Oops", "--text=--help"}},
         IDOK},
        {"warning style, default caption",
         MB_OK,
         nullptr,
         {},
         {{"zenity", "--warning", "--no-markup", "--title=kiln", "--text=--help"}},
         IDOK},
        {"kdialog error",
         MB_ICONERROR,
         "Oops",
         {{"zenity", {-1}}},
         {{"zenity", "--error", "--no-markup", "--title=Oops", "--text=--help"},
          {"kdialog", "--title", "Oops", "--error", "--help"}},
         IDOK},
        {"dialog closed",
         MB_OK,
         "Note",
         {{"zenity", {1}}},
         {{"zenity", "--warning", "--no-markup", "--title=Note", "--text=--help"}},
         IDNO},
    };
    for (const Case &c : cases) {
        recorder_ = Recorder();
        recorder_.statuses = c.statuses;
        EXPECT_EQ(MessageBoxA(nullptr, "--help", c.caption, c.type), c.result) << c.what;
        EXPECT_EQ(recorder_.runs, c.runs) << c.what;
        // Dialogs wait for the user with no time limit.
        for (DWORD timeout : recorder_.timeouts) EXPECT_EQ(timeout, INFINITE) << c.what;
    }
}

// Whenever no dialog answers, the message is still written to standard error as "caption: text".
// The result is the non-affirmative button: IDNO for yes/no boxes and IDCANCEL for OK boxes.
TEST_F(ShellTest, MessageBoxWithoutDialogGoesToStandardError) {
    struct Case {
        bool display;
        std::map<std::string, std::vector<int>> statuses;
        UINT type;
        int result;
        size_t runs;
    } cases[] = {
        // Nobody answered, so the answer is never the first button.
        {false, {}, MB_YESNO, IDNO, 0},                                    // no graphical session
        {false, {}, MB_OK, IDCANCEL, 0},                                   // no graphical session
        {true, {{"zenity", {-1}}, {"kdialog", {-1}}}, MB_OK, IDCANCEL, 2}, // no dialog program
        {true, {{"zenity", {-1}}, {"kdialog", {-1}}}, MB_YESNO, IDNO, 2},  // no dialog program
        {true, {{"zenity", {255}}}, MB_YESNO, IDNO, 1},                    // it could not show it
    };
    for (const Case &c : cases) {
        EnvironmentScope scope;
        // Passing nullptr unsets the variable, so DISPLAY alone decides whether a session exists.
        // WAYLAND_DISPLAY is cleared on the next line for the same reason.
        scope.Set("DISPLAY", c.display ? ":99" : nullptr);
        scope.Set("WAYLAND_DISPLAY", nullptr);
        recorder_ = Recorder();
        recorder_.statuses = c.statuses;
        // Stderr is captured for each case so that only this call's message is compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(MessageBoxA(nullptr, "Disk full", "Recorder", c.type), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Recorder: Disk full\n");
        EXPECT_EQ(recorder_.runs.size(), c.runs);
    }
}

// ---- the real launcher with fake desktop programs ---------------------------------

class FakeProgramsTest : public ::testing::Test {
protected:
    // The scratch folder goes first on PATH, so the fakes shadow any real desktop programs while
    // ordinary tools remain reachable.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        scope_.Set("PATH", (dir_ + ":/usr/bin:/bin").c_str());
    }
    // A program that writes its argument count and arguments to a log.
    void Fake(const std::string &name, int status) {
        // Writes a shell script that appends "name argc" and then each argument in brackets to the
        // shared log, and exits with status. %% survives fprintf as a single %. Calling xdg-open
        // with "/x" logs "xdg-open 1\n[/x]\n".
        const std::string path = dir_ + "/" + name;
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fprintf(
            file,
            "#!/bin/sh\n"
            "{ printf '%%s\\n' \"%s $#\"; for a in \"$@\"; do printf '[%%s]\\n' \"$a\"; done; } "
            ">> '%s/log'\n"
            "exit %d\n",
            name.c_str(), dir_.c_str(), status);
        fclose(file);
        // The mode makes the script executable, so the launcher can start it and SearchPathA
        // accepts it.
        chmod(path.c_str(), 0755);
    }
    // Returns the whole log, or an empty string if no fake has run yet.
    std::string Log() {
        FILE *file = fopen((dir_ + "/log").c_str(), "r");
        if (!file) return "";
        std::string text;
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        fclose(file);
        return text;
    }
    qvtest::ScratchDir scratch_{"qv-shell"};
    std::string dir_;
    EnvironmentScope scope_;
};

TEST_F(FakeProgramsTest, OpenerReceivesThePathAsOneArgument) {
    Fake("xdg-open", 0);
    const char *document = "/data/a b; touch pwned $(touch pwned2) `x`.pdf";
    EXPECT_EQ(Result(ShellExecuteA(nullptr, "open", document, nullptr, nullptr, 1)), 42);
    // A count of 1 and the unchanged text show the path arrived as one argument, not split by a
    // shell.
    EXPECT_EQ(Log(), std::string("xdg-open 1\n[") + document + "]\n");
    // Relative to the working directory, where `touch pwned` would have created the file if a
    // shell had read the path.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));

    // Rewriting the script changes only its exit status. A nonzero status from the opener turns
    // into file not found.
    Fake("xdg-open", 3); // the opener could not open it
    EXPECT_EQ(Result(ShellExecuteA(nullptr, "open", "/x", nullptr, nullptr, 1)), 2);
}

TEST_F(FakeProgramsTest, RevealFallsBackToTheFolderWhenTheFileManagerDoesNotAnswer) {
    Fake("dbus-send", 1);
    Fake("xdg-open", 0);
    EXPECT_EQ(Result(ShellExecuteA(nullptr, nullptr, "explorer.exe",
                                   "/select,\"/tmp/My Docs/a,b.txt\"", nullptr, 1)),
              42);
    // dbus-send exits 1, so the reveal falls back to opening the folder that contains the file,
    // here "/tmp/My Docs".
    EXPECT_EQ(Log(), "dbus-send 9\n[--session]\n[--print-reply]\n[--reply-timeout=5000]\n"
                     "[--dest=org.freedesktop.FileManager1]\n[--type=method_call]\n"
                     "[/org/freedesktop/FileManager1]\n[org.freedesktop.FileManager1.ShowItems]\n"
                     "[array:string:file:///tmp/My%20Docs/a%2Cb.txt]\n[string:]\n"
                     "xdg-open 1\n[/tmp/My Docs]\n");
}

TEST_F(FakeProgramsTest, LauncherReportsStatusSignalAndMissingPrograms) {
    const char *exits[] = {"sh", "-c", "exit 3", nullptr};
    // The status comes back the same whether the wait is unbounded or limited.
    EXPECT_EQ(kiln__launch(exits, INFINITE, nullptr), 3);
    EXPECT_EQ(kiln__launch(exits, 10000, nullptr), 3);
    const char *killed[] = {"sh", "-c", "kill -TERM $$", nullptr};
    // A process killed by a signal reports 128 plus the signal number, the shell convention;
    // SIGTERM therefore gives 143 on Linux.
    EXPECT_EQ(kiln__launch(killed, INFINITE, nullptr), 128 + SIGTERM);
    const char *missing[] = {"qv-no-such-program", nullptr};
    // -1 marks a program that could not be started at all.
    EXPECT_EQ(kiln__launch(missing, INFINITE, nullptr), -1);
    // Still running at the time-out: started, and left to run.
    const char *slow[] = {"sleep", "0.3", nullptr};
    uint64_t start = GetTickCount64();
    // sleep runs for 300 ms, so it is still alive when the 50 ms wait ends. The launcher reports 0
    // and returns without waiting further. The 2000 ms bound only checks that the call did not
    // block.
    EXPECT_EQ(kiln__launch(slow, 50, nullptr), 0);
    EXPECT_LT(GetTickCount64() - start, 2000u);
}

TEST_F(FakeProgramsTest, SearchPathFindsExecutablesInPathThenTheBrewFolders) {
    // A directory named tool comes earlier on PATH and must be skipped as not executable.
    fs::create_directories(dir_ + "/first/tool"); // a folder of that name is passed over
    fs::create_directories(dir_ + "/bin");
    Fake("tool", 0);
    Fake("bin/tool", 0);
    // Created with default permissions and no execute bit, so the search must reject it.
    FILE *plain = fopen((dir_ + "/bin/data").c_str(), "w");
    fclose(plain); // not executable
    // An empty entry is not the current folder.
    scope_.Set("PATH", (":" + dir_ + "/first:" + dir_ + ":" + dir_ + "/bin:/usr/bin").c_str());

    char buffer[PATH_MAX];
    char *file_part = nullptr;
    const std::string first = dir_ + "/tool";
    // The first PATH match wins over bin/tool. The return is the path length without the
    // terminator, and file_part points at the name inside buffer.
    EXPECT_EQ(SearchPathA(nullptr, "tool", nullptr, sizeof buffer, buffer, &file_part),
              first.size());
    EXPECT_EQ(std::string(buffer), first);
    EXPECT_STREQ(file_part, "tool");
    EXPECT_EQ(SearchPathA(nullptr, "data", nullptr, sizeof buffer, buffer, nullptr), 0u);
    EXPECT_EQ(SearchPathA(nullptr, "qv-nowhere", nullptr, sizeof buffer, buffer, nullptr), 0u);
    EXPECT_EQ(SearchPathA(nullptr, "sh", nullptr, sizeof buffer, buffer, nullptr),
              strlen("/usr/bin/sh"));
    EXPECT_STREQ(buffer, "/usr/bin/sh");

    char small[6];
    EXPECT_EQ(SearchPathA(nullptr, "sh", nullptr, sizeof small, small, nullptr),
              strlen("/usr/bin/sh")); // the result's length, cut or not
    EXPECT_STREQ(small, "/usr/");
    EXPECT_EQ(SearchPathA(nullptr, nullptr, nullptr, sizeof buffer, buffer, nullptr), 0u);

    // The brew folders come after PATH; an unset PATH means /usr/bin:/bin.
    scope_.Set("PATH", nullptr);
    // With PATH unset, /usr/bin comes before any brew folder, so sh is found at /usr/bin/sh.
    EXPECT_EQ(SearchPathA(nullptr, "sh", nullptr, sizeof buffer, buffer, nullptr),
              strlen("/usr/bin/sh"));
}

} // namespace

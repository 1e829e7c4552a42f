// The host program as a user starts it: brivel-host itself, on the test X servers, with its
// keychain signed in by the dev stack. One instance per user (a second start brings the first's
// window forward and leaves with status 0, saying so), the window at launch, the tray icon, and the menu's
// Quit, which ends the program with status 0 and no `ended` to a connected viewer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LiveViewer.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "base/Bytes.hpp"
#include "platform/Keychain.hpp"
#include "platform/Services.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"
#include "support/desktop/TestImages.hpp"
#include "support/process/PeakMemory.hpp"
#include "viewer/ViewerLinks.hpp"

extern char** environ;

namespace brivel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using M = ControlMessage;

// What a command prints on its standard output.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A program started with the test's environment plus `extra`, its output kept in `log`;
// killed if the test leaves it running.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra, const fs::path& log) {
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : extra) environment[name] = value;
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = arguments;
        for (auto& argument : args) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    // Its exit status (128 + the signal that ended it), once it has ended within the limit.
    std::optional<int> wait(std::chrono::seconds limit = 30s) {
        test::ChangeWatch().process(pid_).until([this] { return reap(); }, limit);
        return status_;
    }
    void signal(int number) {
        if (running()) kill(pid_, number);
    }
    bool reap() {
        if (status_ || pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_TRAY", "The test X server with a tray");
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_WIDE", "The wide test X server");
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_KEYRING", "The test keyring");
        std::string pattern = (fs::temp_directory_path() / "brivel-program.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        for (const char* sub : {"runtime", "state", "config"}) fs::create_directory(folder_ / sub);
        chmod((folder_ / "runtime").c_str(), 0700);
    }
    void TearDown() override {
        programs_.clear();
        if (devstack_) devstack_->signal(SIGTERM), devstack_->wait();
        devstack_.reset();
        if (HasFailure())
            for (const auto& entry : fs::directory_iterator(folder_))
                if (entry.path().extension() == ".log") {
                    std::ifstream in(entry.path());
                    std::cerr << "--- " << entry.path().filename().string() << "\n" << in.rdbuf() << "\n";
                }
        fs::remove_all(folder_);
    }

    // Checks `done` again whenever a window of the test's X servers, a file of the test's folder
    // (the programs' logs, the dev stack's env file) or a program changed, until the limit.
    bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        test::ChangeWatch watch;
        watch.windows(trayDisplay_).windows(bareDisplay_).folder(folder_.string());
        for (const auto& program : programs_) watch.process(program->pid());
        return watch.until(done, limit);
    }

    // The dev stack signs the host in to its loopback account in the test keyring, with the
    // viewer device whose pairing key it prints.
    void signIn() {
        const fs::path env = folder_ / "devstack.env";
        devstack_ = std::make_unique<Child>(std::vector<std::string>{BRIVEL_DEVSTACK_PROGRAM, "--env-file", env.string(),
                                                                     "--sign-in-host"},
                                            std::map<std::string, std::string>{}, folder_ / "devstack.log");
        ASSERT_TRUE(eventually([&] { return !value(env, "BRIVEL_PSK").empty(); }, 60s)) << "the dev stack did not sign in";
        pairID_ = value(env, "BRIVEL_VIEWER_ID");
        key_ = fromHex(value(env, "BRIVEL_PSK"));
        ASSERT_TRUE(key_);
    }

    static std::string value(const fs::path& env, const std::string& name) {
        std::ifstream in(env);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + "='", 0) == 0 && line.size() > name.size() + 3)
                return line.substr(name.size() + 2, line.size() - name.size() - 3);
        return {};
    }

    // The program on `display`, as this user (the runtime, state and settings folders of the test).
    Child& start(const std::string& display, const std::string& name) {
        programs_.push_back(std::make_unique<Child>(std::vector<std::string>{BRIVEL_HOST_PROGRAM},
                                                    std::map<std::string, std::string>{
                                                        {"DISPLAY", display},
                                                        {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                                                        {"XDG_STATE_HOME", (folder_ / "state").string()},
                                                        {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                                    },
                                                    folder_ / (name + ".log")));
        return *programs_.back();
    }

    static std::string xdotool(const std::string& display, const std::string& arguments) {
        return output("DISPLAY=" + display + " xdotool " + arguments + " 2>/dev/null");
    }

    static std::optional<Geometry> geometry(const std::string& display, const std::string& window) {
        Geometry g;
        bool found = false;
        for (const auto& line : lines(xdotool(display, "getwindowgeometry --shell " + window))) {
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const int number = std::atoi(line.c_str() + equals + 1);
            if (key == "X") g.x = number, found = true;
            if (key == "Y") g.y = number;
            if (key == "WIDTH") g.width = number;
            if (key == "HEIGHT") g.height = number;
        }
        return found ? std::optional<Geometry>(g) : std::nullopt;
    }

    // The visible top-level windows titled exactly `title`.
    static bool windowShown(const std::string& display, const std::string& title) {
        return !lines(xdotool(display, "search --onlyvisible --name '^" + title + "$'")).empty();
    }

    // The program's icon inside trayer's panel, once docked there.
    static std::optional<Geometry> dockedIcon(const std::string& display) {
        for (const auto& panel : lines(xdotool(display, "search --onlyvisible --classname '^panel$'"))) {
            const auto tray = geometry(display, panel);
            if (!tray) continue;
            for (const auto& window : lines(xdotool(display, "search --onlyvisible --classname '^brivel-host$'"))) {
                const auto icon = geometry(display, window);
                if (icon && icon->width <= 64 && icon->height <= 64 && icon->y >= tray->y &&
                    icon->y + icon->height <= tray->y + tray->height && icon->x >= tray->x &&
                    icon->x + icon->width <= tray->x + tray->width)
                    return icon;
            }
        }
        return std::nullopt;
    }

    static void click(const std::string& display, int x, int y) {
        xdotool(display, "mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

    // The TCP port the program listens on for LAN viewers.
    static std::optional<std::uint16_t> lanPort(pid_t pid) {
        for (const auto& line : lines(output("ss -Hltnp 2>/dev/null"))) {
            if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string state, receive, send, local;
            fields >> state >> receive >> send >> local;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos) return std::uint16_t(std::atoi(local.c_str() + colon + 1));
        }
        return std::nullopt;
    }

    // The port of the program once it listens for LAN viewers.
    std::optional<std::uint16_t> listeningPort(const Child& program) {
        std::optional<std::uint16_t> port;
        eventually([&] { return (port = lanPort(program.pid())).has_value(); }, 60s);
        return port;
    }

    // A viewer with a live session on the program, over the LAN; none when the program never
    // listened or never let it in. The program listens a moment before it knows its pairs from
    // the keychain: a viewer that came too early is turned away, and tries again as the app does.
    // Each try waits for the program's answer, so the tries need no pause of their own.
    std::unique_ptr<LiveViewer> liveViewer(const Child& program, SessionMode mode) {
        const auto listening = listeningPort(program);
        if (!listening) return nullptr;
        const std::uint16_t port = *listening;
        std::unique_ptr<LiveViewer> viewer;
        const auto started = [&] {
            viewer = std::make_unique<LiveViewer>(pairID_, *key_, M::Start{mode, std::nullopt, TransportKind::lan, false});
            if (viewer->connect(tools::connectLan(viewer->queue(), "127.0.0.1", port))) return false;
            return viewer->waitFor([](const ViewerLog& log) { return log.videoFrames() > 0 || log.closed; }, 60s) &&
                   !viewer->log().closed;
        };
        const auto giveUp = std::chrono::steady_clock::now() + 120s;
        bool live = started();
        while (!live && std::chrono::steady_clock::now() < giveUp) live = started();
        return live ? std::move(viewer) : nullptr;
    }

    // The menu's Quit, through the program's icon in the tray of `display`.
    void quitFromTray(const std::string& display) {
        std::optional<Geometry> icon;
        ASSERT_TRUE(eventually([&] { return (icon = dockedIcon(display)).has_value(); }, 60s));
        click(display, icon->x + icon->width / 2, icon->y + icon->height / 2);
        std::optional<Geometry> panel;
        ASSERT_TRUE(eventually([&] {
            const auto found = lines(xdotool(display, "search --onlyvisible --name '^Mirrova menu$'"));
            if (!found.empty()) panel = geometry(display, found.front());
            return panel.has_value();
        })) << "the click on the icon did not open the panel";
        // The last of the bottom row, 90 wide, 16 in from the panel's edges.
        click(display, panel->x + panel->width - 16 - 45, panel->y + panel->height - 16 - 8);
    }

    // The viewer in control mode asks for a tablet-sized extra display; true once the program
    // has made it and switched the session to it.
    static bool extraDisplayShown(LiveViewer& viewer) {
        const auto infos = viewer.log().messages<M::HostInfo>();
        if (infos.empty()) return false;
        const std::uint32_t main = infos.front().activeDisplay;
        viewer.send(M{M::ExtendDisplay{2732, 2048, 2, 264}});
        return viewer.waitFor(
            [main](const ViewerLog& log) {
                const auto now = log.messages<M::HostInfo>();
                return !now.empty() && now.back().activeDisplay != main;
            },
            60s);
    }

    // Whether the wide server lists an extra display of the program's.
    bool extraMonitorOnWide() const {
        return output("DISPLAY=" + bareDisplay_ + " xrandr --listmonitors").find("(Mirrova)") != std::string::npos;
    }

    // The program on the offscreen platform (no display, no tray, no session bus), as this user.
    std::unique_ptr<Child> startOffscreen(const std::vector<std::string>& command, const fs::path& log) {
        auto program = std::make_unique<Child>(command,
                                               std::map<std::string, std::string>{
                                                   {"DISPLAY", ""},
                                                   {"QT_QPA_PLATFORM", "offscreen"},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                   {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                                                   {"XDG_STATE_HOME", (folder_ / "state").string()},
                                                   {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                                               },
                                               log);
        return program;
    }

    // The picture the CLIPBOARD of `display` holds as image/png; empty when none.
    static Bytes clipboardPNG(const std::string& display) {
        return bytesOf(output("DISPLAY=" + display + " xclip -selection clipboard -t image/png -o 2>/dev/null"));
    }

    // Files the crash reporter would have left for the next start.
    std::vector<fs::path> crashRecords() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder_ / "state"))
            if (entry.is_regular_file()) out.push_back(entry.path());
        return out;
    }

    const std::string trayDisplay_ = std::getenv("BRIVEL_TEST_DISPLAY_TRAY") ? std::getenv("BRIVEL_TEST_DISPLAY_TRAY") : "";
    // Without a tray, and with every permission: the desktop tests' wide server (theirs is the lock).
    const std::string bareDisplay_ =
        std::getenv("BRIVEL_TEST_DISPLAY_WIDE") ? std::getenv("BRIVEL_TEST_DISPLAY_WIDE") : "";
    fs::path folder_;
    std::unique_ptr<Child> devstack_;
    std::vector<std::unique_ptr<Child>> programs_;
    std::string pairID_;
    std::optional<Bytes> key_;
};

TEST_F(HostProgramTest, SignedInWithATrayStartsAsAnIconAndASecondStartShowsTheWindow) {
    signIn();
    Child& first = start(trayDisplay_, "first");
    ASSERT_TRUE(eventually([&] { return dockedIcon(trayDisplay_).has_value(); }, 60s)) << "the icon never docked";
    // The window would have been shown before the icon could dock.
    EXPECT_FALSE(windowShown(trayDisplay_, "Mirrova")) << "signed in with both permissions: only the icon";

    Child& second = start(trayDisplay_, "second");
    EXPECT_EQ(second.wait(60s), 0) << "the second start leaves with status 0";
    EXPECT_EQ(lines(contents(folder_ / "second.log")),
              std::vector<std::string>{"brivel-host: Mirrova is already running; it was asked to show its window"})
        << "the second start says, in one line, why it leaves at once";
    EXPECT_TRUE(eventually([&] { return windowShown(trayDisplay_, "Mirrova"); })) << "the first's window was not shown";
    EXPECT_TRUE(first.running());
    EXPECT_EQ(lines(xdotool(trayDisplay_, "search --onlyvisible --name '^Mirrova$'")).size(), 1u) << "one window";
}

TEST_F(HostProgramTest, WithoutATrayTheWindowOpensAndATrayStartedLaterTakesTheIcon) {
    signIn();
    Child& program = start(bareDisplay_, "program");
    EXPECT_TRUE(eventually([&] { return windowShown(bareDisplay_, "Mirrova"); }, 60s))
        << "no tray: the window opens although signed in";
    EXPECT_FALSE(dockedIcon(bareDisplay_));

    Child trayer({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "true", "--transparent", "false"},
                 {{"DISPLAY", bareDisplay_}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, folder_ / "trayer.log");
    EXPECT_TRUE(eventually([&] { return dockedIcon(bareDisplay_).has_value(); }, 60s)) << "the icon did not dock";
    EXPECT_TRUE(program.running());
    trayer.signal(SIGTERM);
    trayer.wait();
}

TEST_F(HostProgramTest, QuitEndsTheProgramAndTheViewerSeesOnlyItsLinkClose) {
    signIn();
    Child& program = start(trayDisplay_, "program");

    const auto viewer = liveViewer(program, SessionMode::view);
    ASSERT_TRUE(viewer) << "no session (or not listening)";
    quitFromTray(trayDisplay_);
    if (HasFatalFailure()) return;

    EXPECT_EQ(program.wait(60s), 0) << "Quit leaves with status 0";
    EXPECT_TRUE(viewer->waitFor([](const ViewerLog& log) { return log.closed; }, 60s)) << "the link stayed open";
    EXPECT_TRUE(viewer->log().messages<M::Ended>().empty()) << "Quit ends no session";
    EXPECT_TRUE(crashRecords().empty()) << crashRecords().front().string();
}

// Without a display there is no tray: the program makes none, and Qt has nothing to warn about.
TEST_F(HostProgramTest, OnTheOffscreenPlatformNoTrayIsMade) {
    const fs::path log = folder_ / "offscreen.log";
    auto program = startOffscreen({BRIVEL_HOST_PROGRAM}, log);
    ASSERT_TRUE(eventually([&] { return contents(log).find(") started") != std::string::npos; }, 60s)) << contents(log);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0);
    EXPECT_NE(contents(log).find("Stopping on SIGTERM"), std::string::npos) << contents(log);
    EXPECT_EQ(contents(log).find("systemTrayWindowChanged"), std::string::npos) << contents(log);
    EXPECT_EQ(contents(log).find("QSystemTrayIcon"), std::string::npos) << contents(log);
}

// Every way a user stops the program from outside stops it in order, with status 0: Ctrl-C, a
// kill, and its terminal closing. Started under nohup, it outlives the terminal: the SIGHUP is
// lost, and the SIGTERM after it stops it.
TEST_F(HostProgramTest, StopSignalsStopItInOrderAndNohupKeepsItThroughAHangUp) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::vector<int> signals;
        const char* stoppedBy;
    };
    const std::vector<Case> cases = {
        {"Ctrl-C", {BRIVEL_HOST_PROGRAM}, {SIGINT}, "Stopping on SIGINT"},
        {"a kill", {BRIVEL_HOST_PROGRAM}, {SIGTERM}, "Stopping on SIGTERM"},
        {"its terminal closing", {BRIVEL_HOST_PROGRAM}, {SIGHUP}, "Stopping on SIGHUP"},
        {"under nohup", {"/usr/bin/nohup", BRIVEL_HOST_PROGRAM}, {SIGHUP, SIGTERM}, "Stopping on SIGTERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = folder_ / (std::string(c.name) + ".log");
        auto program = startOffscreen(c.command, log);
        ASSERT_TRUE(eventually([&] { return contents(log).find(") started") != std::string::npos; }, 60s))
            << contents(log);
        // Sent together: a SIGHUP the program kept would be taken before the SIGTERM.
        for (int number : c.signals) program->signal(number);
        EXPECT_EQ(program->wait(60s), 0);
        const auto stops = lines(contents(log));
        EXPECT_EQ(std::count_if(stops.begin(), stops.end(),
                                [](const std::string& line) { return line.find("Stopping on") != std::string::npos; }),
                  1);
        EXPECT_NE(contents(log).find(c.stoppedBy), std::string::npos) << contents(log);
    }
}

// A viewer's pictures as the program takes them. A PNG of a hundred million pixels in one row
// (under the pixel cap, 759 KB) is refused without a row of 800 MB; a real 48 MP phone photo
// with sensor noise (43 MB) after it reaches the clipboard as image/png. Neither costs
// gigabytes nor stalls the program long enough for a hang report.
TEST_F(HostProgramTest, APhotoArrivesWholeAndAPictureOfOneLongRowCostsNoGigabytes) {
    signIn();
    Child& program = start(bareDisplay_, "program");
    const auto viewer = liveViewer(program, SessionMode::control);
    ASSERT_TRUE(viewer) << "no session (or not listening)";

    const Bytes photo = test::makePhotoPNG(8064, 6048);
    ASSERT_TRUE(testing::resetPeakMemory(program.pid()));
    const long before = testing::peakMemoryBytes(program.pid());
    viewer->send(M{M::Clipboard{Clip{std::nullopt, test::makeBlankPNG(99'999'999, 1)}}});
    viewer->send(M{M::Clipboard{Clip{std::nullopt, photo}}});
    test::ChangeWatch watch;
    watch.clipboard(bareDisplay_).process(program.pid());
    EXPECT_TRUE(watch.until([&] { return clipboardPNG(bareDisplay_) == photo; }, 120s)) << "the photo did not arrive";
    // The photo itself takes a few hundred megabytes on the way (its text, bytes and rows).
    EXPECT_LT(testing::peakMemoryBytes(program.pid()) - before, 1l << 30) << "the program held gigabytes";
    EXPECT_TRUE(crashRecords().empty()) << crashRecords().front().string();
    EXPECT_FALSE(viewer->log().closed);
}

// Quit ends the program at once, with no session ended, but its extra display goes with it: the
// X server would keep it for as long as it runs.
TEST_F(HostProgramTest, QuitTakesTheExtraDisplayAwayAndStillEndsNoSession) {
    ASSERT_FALSE(extraMonitorOnWide()) << "left by an earlier test";
    signIn();
    Child trayer({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                  "--SetDockType", "true", "--transparent", "false"},
                 {{"DISPLAY", bareDisplay_}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, folder_ / "trayer.log");
    Child& program = start(bareDisplay_, "program");
    const auto viewer = liveViewer(program, SessionMode::control);
    ASSERT_TRUE(viewer) << "no session (or not listening)";
    ASSERT_TRUE(extraDisplayShown(*viewer)) << "no extra display";
    ASSERT_TRUE(extraMonitorOnWide());

    quitFromTray(bareDisplay_);
    if (HasFatalFailure()) return;
    EXPECT_EQ(program.wait(60s), 0) << "Quit leaves with status 0";
    EXPECT_FALSE(extraMonitorOnWide()) << "the display outlived the program";
    EXPECT_TRUE(viewer->waitFor([](const ViewerLog& log) { return log.closed; }, 60s)) << "the link stayed open";
    EXPECT_TRUE(viewer->log().messages<M::Ended>().empty()) << "Quit ends no session";
    trayer.signal(SIGTERM);
    trayer.wait();
}

// A program killed outright leaves its display on the X server; its next start takes it away.
TEST_F(HostProgramTest, TheNextStartTakesAwayTheDisplayAKilledProgramLeft) {
    ASSERT_FALSE(extraMonitorOnWide()) << "left by an earlier test";
    signIn();
    Child& killed = start(bareDisplay_, "killed");
    {
        const auto viewer = liveViewer(killed, SessionMode::control);
        ASSERT_TRUE(viewer) << "no session (or not listening)";
        ASSERT_TRUE(extraDisplayShown(*viewer)) << "no extra display";
        killed.signal(SIGKILL);
        ASSERT_EQ(killed.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(extraMonitorOnWide()) << "the server let the display go by itself";

    Child& next = start(bareDisplay_, "next");
    EXPECT_TRUE(eventually([&] { return !extraMonitorOnWide(); }, 60s)) << "the display stayed after the next start";
    EXPECT_TRUE(next.running());
}

}  // namespace
}  // namespace brivel::e2e

/*
 * Tests XdgAutostartLoginItem and desktopExecValue. The fixture points XDG_CONFIG_HOME and HOME
 * into a fresh mkdtemp folder and puts both variables back afterwards. The tests check where the
 * entry path resolves, the exact desktop entry that enable writes and its mode, and how enable,
 * disable and isEnabled answer when run twice or on a missing entry. They also check errors and
 * hand-edited entries that are switched off.
 */
#include "platform/linux/autostart/XdgAutostartLoginItem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brivel {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME (and HOME) at a fresh folder for one test, restoring them afterwards.
class XdgAutostartLoginItemTest : public ::testing::Test {
protected:
    // Saved before setenv, so TearDown can put back the caller's values. mkdtemp fills in the
    // XXXXXX of `pattern` in place, and root_ copies the result.
    void SetUp() override {
        saveEnv("XDG_CONFIG_HOME", savedConfig_);
        saveEnv("HOME", savedHome_);
        char pattern[] = "/tmp/brivel-autostart.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        restoreEnv("XDG_CONFIG_HOME", savedConfig_);
        restoreEnv("HOME", savedHome_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static std::string read(const fs::path& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // A variable that is absent leaves the slot empty, so restoreEnv unsets it again instead of
    // setting it to an empty string.
    static void saveEnv(const char* name, std::optional<std::string>& slot) {
        if (const char* value = std::getenv(name)) slot = value;
    }
    static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }

    fs::path root_;
    std::optional<std::string> savedConfig_;
    std::optional<std::string> savedHome_;
};

TEST_F(XdgAutostartLoginItemTest, EnableWritesTheEntryAndDisableRemovesIt) {
    XdgAutostartLoginItem item("brivel-test.desktop", "/opt/brivel/bin/brivel-host");
    const fs::path entry = root_ / "config" / "autostart" / "brivel-test.desktop";
    ASSERT_EQ(item.entryPath(), entry);
    EXPECT_FALSE(item.isEnabled());

    EXPECT_EQ(item.enable(), std::nullopt);
    EXPECT_TRUE(item.isEnabled());
    // The name, the Exec line taken from the program path and the GNOME enabled key are all fixed
    // text.
    EXPECT_EQ(read(entry),
              "[Desktop Entry]\nType=Application\nName=Mirrova\nExec=/opt/brivel/bin/brivel-host\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Masking with perms::all compares only the permission bits, which must be 0644.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // Written through a temporary file that is gone afterwards.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(item.enable(), std::nullopt) << "enabling twice replaces the entry";
    EXPECT_EQ(item.disable(), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(item.disable(), std::nullopt) << "removing a missing entry succeeds";
}

// Both an unset and a relative XDG_CONFIG_HOME fall back to $HOME/.config. With HOME also unset
// there is no folder, so isEnabled is false and enable returns an error.
TEST_F(XdgAutostartLoginItemTest, FallsBackToHomeConfigAndIgnoresRelativeConfigHome) {
    for (const char* config : {static_cast<const char*>(nullptr), "relative/config"}) {
        if (config)
            setenv("XDG_CONFIG_HOME", config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        XdgAutostartLoginItem item("brivel-test.desktop", "/bin/true");
        EXPECT_EQ(item.entryPath(), root_ / "home" / ".config" / "autostart" / "brivel-test.desktop");
        EXPECT_EQ(item.enable(), std::nullopt);
        EXPECT_TRUE(item.isEnabled());
        EXPECT_EQ(item.disable(), std::nullopt);
    }
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    XdgAutostartLoginItem homeless("brivel-test.desktop", "/bin/true");
    EXPECT_FALSE(homeless.isEnabled());
    EXPECT_TRUE(homeless.enable().has_value());
}

// The error message must name the path under root_, so a user can tell which folder failed.
TEST_F(XdgAutostartLoginItemTest, FailureIsDescribedAndLeavesNothingBehind) {
    // A file where the autostart folder should be: the folder cannot be made.
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "autostart") << "not a folder";
    XdgAutostartLoginItem item("brivel-test.desktop", "/bin/true");
    auto failure = item.enable();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(root_.string()), std::string::npos) << *failure;
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.disable().has_value()) << "a path through a file is an error, not a missing entry";
}

// Each pass writes the entry by hand with one switch-off line. isEnabled must read it as off, and
// enable must replace it with a file that reads as on.
TEST_F(XdgAutostartLoginItemTest, SwitchedOffEntriesCountAsDisabled) {
    XdgAutostartLoginItem item("brivel-test.desktop", "/bin/true");
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        ASSERT_EQ(item.enable(), std::nullopt);
        std::ofstream(*item.entryPath()) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n" << line << "\n";
        EXPECT_FALSE(item.isEnabled()) << line;
        EXPECT_EQ(item.enable(), std::nullopt);
        EXPECT_TRUE(item.isEnabled()) << "enabling rewrites a switched-off entry";
    }
}

// Worked cases: a space quotes the whole path. Inside quotes, `$` gets two backslashes, one
// backslash becomes four, and a quote gets two backslashes. A `%` alone is doubled to `%%` and
// needs no quotes.
TEST(DesktopExecValue, QuotesAndEscapesWhereNeeded) {
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/brivel-host", "/usr/bin/brivel-host"},
        {"/opt/My Apps/brivel", "\"/opt/My Apps/brivel\""},
        {"/opt/a$b/brivel", "\"/opt/a\\\\$b/brivel\""},
        {"/opt/50%/brivel", "/opt/50%%/brivel"},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/\"q\"/x", "\"/opt/\\\\\"q\\\\\"/x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.program), c.exec) << c.program;
}

}  // namespace
}  // namespace brivel

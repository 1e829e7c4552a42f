/*
 * Tests environmentFileValue's reading of shell-style KEY=value text, and LinuxComputerName's
 * choice of name: the pretty name read from a file, or else the system host name.
 */
#include "platform/linux/hostname/LinuxComputerName.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

namespace brivel {
namespace {

TEST(EnvironmentFileValue, ReadsShellQuotedValues) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    // Quoting and escapes are undone, UTF-8 passes through unchanged and the last assignment wins.
    // Comments, an unterminated quote and a longer key give nullopt, while an empty value gives an
    // empty string.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"Ada's MacBook\"\n", "Ada's MacBook"},
        {"PRETTY_HOSTNAME='Say \"hi\"'", "Say \"hi\""},
        {"PRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ \\$c\"", "a \"b\" \\ $c"},
        {"PRETTY_HOSTNAME=Two\\ Words", "Two Words"},
        {"PRETTY_HOSTNAME=Café\xE2\x80\x99s\n", "Café\xE2\x80\x99s"},
        {"# PRETTY_HOSTNAME=Commented\nCHASSIS=laptop\n", std::nullopt},
        {"  PRETTY_HOSTNAME=Indented", "Indented"},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Last\n", "Last"},
        {"PRETTY_HOSTNAME=\"unterminated", std::nullopt},
        {"PRETTY_HOSTNAME=", ""},
        {"PRETTY_HOSTNAMES=Other", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(environmentFileValue(c.text, "PRETTY_HOSTNAME"), c.value) << c.text;
}

class LinuxComputerNameTest : public ::testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the file is written before it is
    // read.
    void write(const std::string& text) { std::ofstream(path_) << text; }
    static std::string systemHostName() {
        char host[HOST_NAME_MAX + 1] = {};
        // The buffer is zeroed and gethostname is given one byte less than its size, so the name
        // stays NUL-terminated even if it is cut short.
        gethostname(host, sizeof host - 1);
        return host;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The process id in the path keeps test processes running side by side apart.
    std::string path_ = "/tmp/brivel-machine-info-" + std::to_string(getpid());
};

TEST_F(LinuxComputerNameTest, PrefersThePrettyName) {
    write("PRETTY_HOSTNAME=\"Ada's Desk\"\nICON_NAME=computer\n");
    EXPECT_EQ(LinuxComputerName(path_).localizedName(), "Ada's Desk");
}

TEST_F(LinuxComputerNameTest, FallsBackToTheSystemHostName) {
    const std::string host = systemHostName();
    ASSERT_FALSE(host.empty()) << "this machine has no host name to fall back to";
    write("PRETTY_HOSTNAME=\n");
    // An empty pretty name and a missing file both fall back to the host name.
    EXPECT_EQ(LinuxComputerName(path_).localizedName(), host) << "an empty pretty name is no name";
    EXPECT_EQ(LinuxComputerName("/nonexistent/machine-info").localizedName(), host);
}

}  // namespace
}  // namespace brivel

/*
 * Checks that CrashDsn::parse accepts well-formed DSNs and refuses bad ones, and checks two module
 * helpers: the byte order debugIdFromBuildId uses and what loadedModules lists first. An accepted
 * DSN must yield its envelope URL, public key and project id, and keep its text exactly as given.
 * A refused DSN must leave a reason in the out-parameter.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/crash/CrashDsn.hpp"
#include "host/crash/CrashModules.hpp"

namespace brivel {
namespace {

// The key mixes lowercase and uppercase hex, so the accepting test also shows that publicKey keeps
// the case it was given.
constexpr const char* kKey = "0123456789abcdef0123456789ABCDEF";

// One accepted DSN, with the envelope URL and project id the parser must derive from it.
struct UsableCase {
    std::string dsn;
    std::string endpoint;
    std::string projectId;
};

// The endpoint is the scheme, the host and any port, any path before the last segment, then
// api/<project>/envelope/. For example, /prefix/path/1234 becomes /prefix/path/api/1234/envelope/.
TEST(CrashDsn, UsableDsnsNameTheEnvelopeEndpointAndKey) {
    const std::string key = kKey;
    const UsableCase cases[] = {
        {"https://" + key + "@reports.example.com/42", "https://reports.example.com/api/42/envelope/", "42"},
        {"http://" + key + "@127.0.0.1:8123/7", "http://127.0.0.1:8123/api/7/envelope/", "7"},
        {"https://" + key + "@example.com/prefix/path/1234", "https://example.com/prefix/path/api/1234/envelope/",
         "1234"},
        // An old-style secret beside the key is not sent anywhere.
        {"https://" + key + ":secret@example.com/5", "https://example.com/api/5/envelope/", "5"},
    };
    for (const auto& item : cases) {
        // Each failure message names the DSN that was being parsed.
        SCOPED_TRACE(item.dsn);
        std::string why;
        // why is filled in only on refusal, so streaming it into the assertion explains an
        // unexpected refusal.
        const auto dsn = CrashDsn::parse(item.dsn, &why);
        ASSERT_TRUE(dsn) << why;
        EXPECT_EQ(dsn->envelopeUrl, item.endpoint);
        EXPECT_EQ(dsn->publicKey, key);
        EXPECT_EQ(dsn->projectId, item.projectId);
        EXPECT_EQ(dsn->text, item.dsn);
    }
}

// Each case breaks one rule: a key must come before @, and it must be as long as kKey and all hex;
// there must be a host; the last path segment must be digits; there must be no query; and the
// scheme must not be ftp.
TEST(CrashDsn, UnusableDsnsAreRefusedWithAReason) {
    const std::string key = kKey;
    const std::string cases[] = {
        "not a url",
        "https://reports.example.com/42",                 // no key
        "https://0123456789abcdef@reports.example.com/42",  // short key
        "https://" + std::string(32, 'g') + "@example.com/42",  // not hex
        "https://" + key + "@example.com/",               // no project
        "https://" + key + "@example.com/project",        // not numeric
        "https://" + key + "@example.com/42?x=1",         // query
        "ftp://" + key + "@example.com/42",               // scheme
        "https://" + key + "@/42",                        // no host
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(CrashDsn::parse(text, &why));
        // A refusal must give a reason, not just return an empty result.
        EXPECT_FALSE(why.empty());
    }
}

TEST(CrashModules, DebugIdIsTheBuildIdAsALittleEndianGuid) {
    // The first three GUID fields are byte-swapped; the rest keep their order; beyond 16 bytes is
    // dropped, short ids are padded with zeros.
    EXPECT_EQ(debugIdFromBuildId("00112233445566778899aabbccddeeff01234567"), "33221100-5544-7766-8899-aabbccddeeff");
    // Worked example of padding: an 8-byte id fills only the first three GUID fields (00112233
    // becomes 33221100, 4455 becomes 5544, 6677 becomes 7766), and the last two fields are all
    // zeros.
    EXPECT_EQ(debugIdFromBuildId("0011223344556677"), "33221100-5544-7766-0000-000000000000");
}

// The running executable must come first, at the path /proc/self/exe resolves to, with a non-empty
// build id.
TEST(CrashModules, TheProgramComesFirstWithItsBuildId) {
    const auto modules = loadedModules();
    ASSERT_FALSE(modules.empty());
    char path[4096];
    // readlink does not null-terminate the buffer, so the returned length is used to build the
    // string, and one byte of the buffer is held back.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(modules.front().path, std::string(path, size_t(length)));
    EXPECT_FALSE(modules.front().buildId.empty());
    // This very function lies inside the program's image.
    const auto here = reinterpret_cast<std::uintptr_t>(&debugIdFromBuildId);
    EXPECT_GE(here, modules.front().address);
    EXPECT_LT(here, modules.front().address + modules.front().size);
}

}  // namespace
}  // namespace brivel

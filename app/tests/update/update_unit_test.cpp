/*
 * Exercises the updater's parts one at a time and without a network, from signatures, versions and
 * the manifest to the replacement of the program file on disk. Signatures are made on the spot by
 * the real minisign command, so the tests built on its fixture need that tool and a shell. Most
 * checks run through a table of cases, with SCOPED_TRACE putting the failing row into the output.
 * Tests that write files use folders named after the process id, so that test processes running
 * side by side do not collide.
 */
#include "support/files.hpp"
#include "update/checks.hpp"
#include "update/installer.hpp"
#include "update/minisign.hpp"
#include "update/release_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using dictova::test_support::mode_of;
using dictova::test_support::read_file;
using dictova::test_support::write_file;
using namespace dictova::update;

namespace {

// ASSERT_EQ works only in a function returning void, and it leaves only this helper: the caller
// carries on after a failed command.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A key pair and signatures made by the minisign tool itself.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dictova-ms-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // -W leaves the secret keys without a password, as a prompt would stall the test. The
        // second pair gives signatures that are well formed but come from the wrong key.
        run("cd " + dir.string() +
            " && minisign -G -W -p pub.key -s sec.key >/dev/null && "
            "minisign -G -W -p other.pub -s other.key >/dev/null");
        write_file(dir / "pkg", "new program bytes\n");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Signs pkg and returns the signature text. The old pkg.minisig is removed first, so a failed
    // run cannot hand back an earlier signature. extra goes into the command line as it is: "-l"
    // asks for the legacy algorithm, which signs the file itself rather than its hash.
    std::string sign(const std::string& key, const std::string& extra = "") {
        run("cd " + dir.string() + " && rm -f pkg.minisig && minisign -S -s " + key + " -m pkg -t 'dictova 0.4.0' " +
            extra + " >/dev/null");
        return read_file(dir / "pkg.minisig");
    }
    PublicKey key() {
        auto k = parse_public_key(read_file(dir / "pub.key"));
        EXPECT_TRUE(k) << k.error().chain();
        return *k;
    }
    fs::path dir;
};

}  // namespace

TEST_F(Minisign, AcceptsBothAlgorithmsAndRejectsEveryTampering) {
    const std::string data = read_file(dir / "pkg");
    const std::string prehashed = sign("sec.key");
    const std::string legacy = sign("sec.key", "-l");
    const std::string other = sign("other.key");
    std::string bad_comment = prehashed;
    // Both texts are 13 characters long, so nothing but the version changes. The signature over
    // the package still fits it; only the second signature, which covers the trusted comment, can
    // expose the change.
    bad_comment.replace(bad_comment.find("dictova 0.4.0"), 13, "dictova 9.9.9");

    struct Case {
        const char* name;
        std::string sig, data;
        bool ok;
    } cases[] = {
        {"prehashed", prehashed, data, true},
        {"legacy", legacy, data, true},
        {"other key", other, data, false},
        {"tampered package", prehashed, data + "x", false},
        {"truncated package", prehashed, data.substr(0, 5), false},
        {"tampered trusted comment", bad_comment, data, false},
        {"garbage", "not a signature", data, false},
        {"empty", "", data, false},
    };
    const auto k = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(verify(k, c.sig, c.data)), c.ok);
    }
}

// The trusted comment is what ties a signature to a version: it must come out as signed, and
// only when its own signature holds, even before the file is at hand.
TEST_F(Minisign, TrustedCommentComesOutOnlyWhenSigned) {
    const std::string data = read_file(dir / "pkg");
    const std::string good = sign("sec.key");
    std::string forged = good;
    forged.replace(forged.find("dictova 0.4.0"), 13, "dictova 9.9.9");
    const auto k = key();

    auto full = verify(k, good, data);
    ASSERT_TRUE(full) << full.error().chain();
    EXPECT_EQ(*full, "dictova 0.4.0");
    // No package bytes are passed here: the comment's own signature is enough to prove the text.
    auto alone = signed_trusted_comment(k, good);
    ASSERT_TRUE(alone) << alone.error().chain();
    EXPECT_EQ(*alone, "dictova 0.4.0");
    EXPECT_FALSE(signed_trusted_comment(k, forged));
    // A well-formed signature made with the second secret key must not yield its comment under the
    // first public key.
    EXPECT_FALSE(signed_trusted_comment(k, sign("other.key")));
    EXPECT_FALSE(signed_trusted_comment(k, "not a signature"));
}

// A key may be given as the whole pub.key file, as that file in base64 once more, or as the key
// line alone.
TEST_F(Minisign, PublicKeyInEveryWrittenForm) {
    const std::string file = read_file(dir / "pub.key");
    run("base64 -w0 " + (dir / "pub.key").string() + " > " + (dir / "pub.b64").string());
    const std::string b64 = read_file(dir / "pub.b64");
    auto line = file.substr(file.find('\n') + 1);
    for (const auto& form : {file, b64, line}) EXPECT_TRUE(parse_public_key(form));
    EXPECT_FALSE(parse_public_key("RWQ="));
    EXPECT_FALSE(parse_public_key(""));
}

TEST(SemVer, OnlyStrictlyNewerCounts) {
    // The installed version is 0.3.0 in every row. 0.10.0 is newer because parts compare as
    // numbers, 0.4.0-beta because 0.4 already beats 0.3, while 0.3.0-rc.1 comes before its release
    // and +build.5 does not count. Text that is no full version, such as 0.3 or 01.0.0, is
    // reported as not newer.
    struct Case {
        const char* candidate;
        bool newer;
    } cases[] = {
        {"0.3.0", false}, {"0.2.9", false},      {"0.3.1", true},      {"v0.4.0", true},
        {"1.0.0", true},  {"0.3.0-rc.1", false}, {"0.4.0-beta", true}, {"0.3.0+build.5", false},
        {"0.10.0", true}, {"bogus", false},      {"0.3", false},       {"01.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(is_newer(c.candidate, "0.3.0"), c.newer);
    }
    EXPECT_LT(compare(*parse_semver("1.0.0-alpha"), *parse_semver("1.0.0-alpha.1")), 0);
    EXPECT_LT(compare(*parse_semver("1.0.0-alpha.beta"), *parse_semver("1.0.0-beta")), 0);
    // Numeric parts compare as numbers: 2 is before 11, though as text "11" would come first.
    EXPECT_LT(compare(*parse_semver("1.0.0-beta.2"), *parse_semver("1.0.0-beta.11")), 0);
    EXPECT_LT(compare(*parse_semver("1.0.0-rc.1"), *parse_semver("1.0.0")), 0);
}

TEST(Manifest, PicksThisPlatformsPackage) {
    const std::string sig_b64 = "dW50cnVzdGVkIGNvbW1lbnQ6IHgK";  // "untrusted comment: x\n"
    const std::string ok = R"({"version":"v0.4.0","notes":"修复","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://h/p","signature":")" +
                           sig_b64 + R"("},
                     "darwin-aarch64":{"url":"https://h/m","signature":"eA=="}}})";
    auto r = parse_manifest(ok, "linux-x86_64");
    ASSERT_TRUE(r) << r.error().chain();
    // The leading v is gone, which matters later: check_signed_version compares the version as
    // written and would refuse v0.4.0 against 0.4.0.
    EXPECT_EQ(r->version, "0.4.0");
    EXPECT_EQ(r->url, "https://h/p");
    // The manifest carries the signature in base64; the parser returns it decoded, in the form
    // verify takes.
    EXPECT_EQ(r->signature, "untrusted comment: x\n");
    EXPECT_EQ(r->notes, "修复");

    struct Case {
        const char* name;
        std::string json, platform;
    } bad[] = {
        {"other platform", ok, "linux-aarch64"},
        {"not json", "{", "linux-x86_64"},
        {"bad version", R"({"version":"latest","platforms":{}})", "linux-x86_64"},
        {"no url", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"eA=="}}})", "linux-x86_64"},
        {"duplicate member", R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "linux-x86_64"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_manifest(c.json, c.platform));
    }
}

// The manifest comes from the network: its nesting is capped while reading, like every outside
// document's, so no later walk of it can overflow the stack.
TEST(ReleaseManifest, NestingIsCappedWhileReading) {
    // The brackets sit in an extra member x beside an otherwise good document, so depth alone
    // decides. The outer object is a level too: 63 arrays make 64 levels, the most allowed, and 64
    // arrays make 65.
    const auto manifest = [](std::size_t depth) {
        return R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"eA=="}},"x":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const std::string refused = "更新清单不是有效的 JSON: nesting deeper than 64 levels";
    // An empty error means the document is accepted. At 200,000 levels, reading by unlimited
    // recursion would be likely to exhaust the stack.
    const std::pair<std::string, std::string> cases[] = {
        {manifest(63), ""},
        {manifest(64), refused},
        {manifest(200'000), refused},
    };
    for (const auto& [json, error] : cases) {
        SCOPED_TRACE(json.size());
        auto r = parse_manifest(json, "linux-x86_64");
        if (error.empty()) {
            EXPECT_TRUE(r) << r.error().chain();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain(), error);
        }
    }
}

TEST(Installer, ReplacesAtomicallyAndKeepsTheExecutableBit) {
    auto dir = fs::temp_directory_path() / ("dictova-inst-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto target = dir / "dictova";
    write_file(target, "old");
    ::chmod(target.c_str(), 0755);

    ASSERT_TRUE(replace_file_atomically(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // Only the permission bits are compared, as st_mode also holds the file type. Without the
    // carried-over mode the new program could not be started.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temp file left

    // An unwritable folder leaves the old program untouched (root ignores modes: use a missing one).
    auto missing = dir / "gone" / "dictova";
    EXPECT_FALSE(replace_file_atomically(missing, "new"));
    fs::remove_all(dir);
}

// The signed comment must have the form "dictova <version> <platform> program" to the letter, with
// single spaces and nothing after it. The version is compared as written, so v0.4.0 differs from
// 0.4.0. The 0.2.0 row stands for an old package offered under a newer manifest version: its
// signature could still hold, so the mismatch has to be caught here.
TEST(SignedVersion, OnlyDictovaTheManifestsVersionAndThisPlatformsProgram) {
    struct Case {
        const char* comment;
        const char* manifest_version;
        const char* error;  // part of the error text, nullptr when accepted
    } cases[] = {
        {"dictova 0.4.0 linux-x86_64 program", "0.4.0", nullptr},
        {"dictova 1.0.0-rc.1 linux-x86_64 program", "1.0.0-rc.1", nullptr},
        {"dictova 0.4.0+build.7 linux-x86_64 program", "0.4.0+build.7", nullptr},
        {"dictova 0.2.0 linux-x86_64 program", "0.4.0",
         "签名所属的版本 \"0.2.0\" 与更新清单的版本 \"0.4.0\" 不符"},
        {"dictova 0.4.0-rc.1 linux-x86_64 program", "0.4.0", "不符"},
        {"dictova v0.4.0 linux-x86_64 program", "0.4.0", "不符"},
        {"dictova 0.4.0", "0.4.0", "不是 \"dictova <版本号> linux-x86_64 program\" 的形式"},
        {"dictova 0.4.0 linux-aarch64 program", "0.4.0", "的形式"},
        {"dictova 0.4.0 linux-x86_64 deb", "0.4.0", "的形式"},
        {"dictova 0.4.0 linux-x86_64 program ", "0.4.0", "的形式"},
        {"dictova 0.4.0  linux-x86_64 program", "0.4.0", "的形式"},
        {"timestamp:1767225600\tfile:pkg\thashed", "0.4.0", "的形式"},
        {"Dictova 0.4.0 linux-x86_64 program", "0.4.0", "的形式"},
        {"other 0.4.0 linux-x86_64 program", "0.4.0", "的形式"},
        {"dictova  linux-x86_64 program", "0.4.0", "的形式"},
        {"dictova linux-x86_64 program", "0.4.0", "的形式"},
        {"", "0.4.0", "的形式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto r = check_signed_version(c.comment, c.manifest_version, "linux-x86_64");
        EXPECT_EQ(static_cast<bool>(r), c.error == nullptr);
        // Guards both sides: a success has no error to read, and find must not be given a null
        // pointer.
        if (!r && c.error) {
            EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
        }
    }
}

TEST(Transport, HttpsAnywherePlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://updates.example.com/releases/latest.json", true},
        {"HTTPS://updates.example.com/pkg", true},
        {"https://203.0.113.7:8443/pkg", true},
        {"http://127.0.0.1:8080/releases/pkg", true},
        {"http://127.200.3.4/pkg", true},
        {"http://[::1]:9/pkg", true},
        {"http://localhost:1/pkg", true},
        {"HTTP://LocalHost/pkg", true},
        {"http://updates.example.com/pkg", false},
        {"http://203.0.113.7/pkg", false},
        {"http://128.0.0.1/pkg", false},
        {"http://[::2]/pkg", false},
        {"http://localhost.example.com/pkg", false},
        {"http://127.0.0.1.example.com/pkg", false},
        {"https://127.0.0.1.example.com/pkg", false},
        {"http://127.0.0.1@updates.example.com/pkg", false},
        {"ftp://localhost/pkg", false},
        {"file:///usr/bin/dictova", false},
        {"/releases/pkg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(static_cast<bool>(check_transport(c.url)), c.ok);
    }
}

TEST(Executable, OnlyA64BitElfProgramForThisMachine) {
    // A real program for this machine: this test's own file.
    std::string program(4096, '\0');
    // The first 4096 bytes are enough: check_executable must accept them without the rest of the
    // file.
    std::ifstream("/proc/self/exe", std::ios::binary)
        .read(program.data(), static_cast<std::streamsize>(program.size()));
    ASSERT_GE(program.size(), 64u);
    // Copies the program and overwrites bytes from the given offset on, leaving the original
    // intact for the next row. In the ELF header byte 4 is the word size, 5 the byte order, 16 and
    // 17 the file type, 18 and 19 the machine. patched(16, {2, 0}) thus writes type 2, a
    // fixed-address executable, low byte first.
    auto patched = [&](std::size_t at, std::initializer_list<unsigned char> bytes) {
        std::string p = program;
        for (auto b : bytes) p[at++] = static_cast<char>(b);
        return p;
    };
    // Picks the machine this one is not, so the row is refused on either: on x86_64 byte 18 is 62
    // and becomes 183.
    const unsigned char other_machine = program[18] == 62 ? 183 : 62;  // aarch64 / x86_64
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr when accepted
    } cases[] = {
        {"this machine's program", program, nullptr},
        {"executable (not position-independent)", patched(16, {2, 0}), nullptr},
        {"text", "new program", "不是 ELF"},
        {"script", "#!/bin/sh\nexec /bin/true\n", "不是 ELF"},
        {"empty", "", "不是 ELF"},
        {"header cut short", program.substr(0, 40), "不是 ELF"},
        {"32-bit", patched(4, {1}), "64 位"},
        {"other byte order", patched(5, {2}), "字节序"},
        {"object file", patched(16, {1, 0}), "不是可执行程序"},
        {"core dump", patched(16, {4, 0}), "不是可执行程序"},
        {"other machine", patched(18, {other_machine, 0}), "不是本机架构"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_executable(c.bytes);
        EXPECT_EQ(static_cast<bool>(r), c.error == nullptr);
        if (!r && c.error) {
            EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
        }
    }
}

TEST(Installer, KeepsThePreviousProgramWithItsMode) {
    auto dir = fs::temp_directory_path() / ("dictova-prev-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto program = dir / "dictova";
    EXPECT_EQ(previous_program(program), dir / "dictova.previous");

    // Nothing installed yet: nothing to keep.
    ASSERT_TRUE(keep_previous(program));
    // A missing program counts as success, and no empty file is made in its place.
    EXPECT_FALSE(dictova::test_support::exists(previous_program(program)));

    write_file(program, "version one");
    ::chmod(program.c_str(), 0750);
    ASSERT_TRUE(keep_previous(program));
    EXPECT_EQ(read_file(previous_program(program)), "version one");
    // 0750 is unlike the usual mode of a new file, so a match shows that the mode was carried
    // over.
    EXPECT_EQ(mode_of(previous_program(program)), 0750u);

    // Only the one before the latest is kept.
    write_file(program, "version two");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(keep_previous(program));
    EXPECT_EQ(read_file(previous_program(program)), "version two");
    EXPECT_EQ(mode_of(previous_program(program)), 0755u);
    // The program itself must still be there: keeping it by a plain rename would leave nothing to
    // start.
    EXPECT_EQ(read_file(program), "version two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    fs::remove_all(dir);
}

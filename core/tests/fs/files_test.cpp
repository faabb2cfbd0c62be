/*
 * Drives write_atomically against a real temporary directory and checks what is on disk
 * afterwards. The main test passes in file operations of which one chosen call reports an error,
 * and moves that call one step later each round until a write gets through. After a failed round
 * the target must still hold its old bytes and be alone in its folder. The other tests use the
 * default operations and cover permissions, a symlinked target and a missing parent folder.
 */
#include "voxlet_core/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using voxlet_core::fs::FileOps;
using voxlet_core::fs::write_atomically;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string.
        std::string t = (fs::temp_directory_path() / "atomic-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits.
    return st.st_mode & 07777;
}

// Fails the n-th system call that can fail (counting from 0), like a disk that gives out midway.
class FailingOps : public FileOps {
public:
    explicit FailingOps(int fail_at, int errnum) : fail_at_(fail_at), errnum_(errnum) {}
    int calls = 0;
    int make_temp(char* t) override { return fail() ? -1 : FileOps::make_temp(t); }
    ssize_t write(int fd, const void* d, size_t n) override {
        // Short writes first, as a filling disk gives them, so the retry loop is exercised.
        if (fail()) return -1;
        // Hands at most 3 bytes to the real write, so the 30 bytes of new_content take ten calls,
        // and each of them is a separate step that can fail.
        return FileOps::write(fd, d, n > 3 ? 3 : n);
    }
    int fchmod(int fd, mode_t m) override { return fail() ? -1 : FileOps::fchmod(fd, m); }
    int fsync(int fd) override { return fail() ? -1 : FileOps::fsync(fd); }
    int close(int fd) override {
        if (fail()) {
            // The descriptor is really closed even when an error is reported, so a failing round
            // does not leak it.
            FileOps::close(fd);
            return -1;
        }
        return FileOps::close(fd);
    }
    int rename(const char* a, const char* b) override { return fail() ? -1 : FileOps::rename(a, b); }

private:
    bool fail() {
        // The counter moves on whether or not the call fails, so exactly one call fails. With
        // fail_at_ 2, calls 0 and 1 pass, 2 fails, and later ones such as cleanup pass again.
        if (calls++ != fail_at_) return false;
        errno = errnum_;
        return true;
    }
    int fail_at_;
    int errnum_;
};

}  // namespace

TEST(AtomicFile, FailureAtEveryStepLeavesTheOldFileAndNoLeftovers) {
    TempDir dir;
    const fs::path target = dir.path / "config.json";
    const std::string old_content = "{\n  \"launch_at_login\": true\n}";
    const std::string new_content = "{\n  \"launch_at_login\": false\n}";

    for (int step = 0;; ++step) {
        // Puts the old content back first, so a round never depends on what the one before left.
        SCOPED_TRACE(step);
        { std::ofstream(target, std::ios::binary) << old_content; }
        FailingOps ops(step, ENOSPC);
        auto r = write_atomically(target, new_content, 0600, ops);
        if (r) {
            // Past the last step: nothing was failed and the write went through.
            EXPECT_LT(ops.calls, step + 1);
            EXPECT_EQ(read_all(target), new_content);
            EXPECT_GT(step, 5);
            break;
        }
        EXPECT_EQ(read_all(target), old_content);
        EXPECT_NE(r.error().chain().find(target.string()), std::string::npos) << r.error().chain();
        // 28 is the number of ENOSPC, so the errno of the failed call has to survive any cleanup
        // and reach the error chain.
        EXPECT_NE(r.error().chain().find("os error 28"), std::string::npos) << r.error().chain();
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
            << "a temporary file was left behind";
        // Stops the loop if no write ever gets through.
        ASSERT_LT(step, 100);
    }
}

TEST(AtomicFile, ReplacesWithNarrowPermissionsAndKeepsASymlink) {
    TempDir dir;
    const fs::path real = dir.path / "real.json";
    { std::ofstream(real) << "old"; }
    ::chmod(real.c_str(), 0644);
    ASSERT_TRUE(write_atomically(real, "new"));
    EXPECT_EQ(read_all(real), "new");
    // The 0644 of the replaced file is not carried over; the new one gets 0600 without the caller
    // asking.
    EXPECT_EQ(mode_of(real), 0600u);

    const fs::path link = dir.path / "link.json";
    fs::create_symlink(real, link);
    ASSERT_TRUE(write_atomically(link, "through the link"));
    // Renaming onto the link's own path would have replaced the link with a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_all(real), "through the link");
}

TEST(AtomicFile, MissingFolderIsACreateFailure) {
    TempDir dir;
    auto r = write_atomically(dir.path / "absent" / "config.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("创建/打开 {} 失败", (dir.path / "absent" / "config.json").string()));
}

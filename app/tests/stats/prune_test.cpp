// Retention over real files: what goes and what stays, appends racing a prune, and a prune killed
// at each step of its rewrite.
#include "stats/prune.hpp"
#include "stats/stats.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace stats = dictova::stats;
using stats::Record;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;

constexpr std::uint64_t kDay = 86400;
// All prunes here get this fixed time rather than the clock's, so the outcome does not depend on
// when the tests run.
constexpr std::uint64_t kNow = 1'715'760'000;

std::string line_of(const Record& r) { return *stats::serialize_record(r) + "\n"; }

// A history of ten days, one record a day (the oldest first), with a line that is not a record.
std::string ten_days() {
    std::string text;
    for (std::uint64_t d = 10; d > 0; --d) {
        // Each record lies one minute inside its day limit: the one for d = 3 is 259,140 seconds
        // old, so a limit of 3 days (259,200 seconds) keeps it, while d = 4 at 345,540 seconds
        // goes.
        text += line_of(Record{kNow - d * kDay + 60, 1000, 2, fmt::format("{} 天前", d)});
        if (d == 8) text += "{not a record}\n\n";
    }
    return text;
}

// Dies (SIGKILL, as a power cut would stop it) at one step of the rewrite.
class DyingOps final : public voxlet_core::fs::FileOps {
public:
    enum Step { MidWrite, BeforeFsync, BeforeRename, AfterRename };
    explicit DyingOps(Step step) : step_(step) {}
    ssize_t write(int fd, const void* data, size_t size) override {
        // Half of the bytes are written before the kill, so the data ends at an arbitrary place.
        // SIGKILL cannot be caught, so no destructor or cleanup code runs.
        if (step_ == MidWrite) {
            (void)FileOps::write(fd, data, size / 2);
            ::raise(SIGKILL);
        }
        return FileOps::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (step_ == BeforeFsync) ::raise(SIGKILL);
        return FileOps::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (step_ == BeforeRename) ::raise(SIGKILL);
        const int r = FileOps::rename(from, to);
        if (step_ == AfterRename) ::raise(SIGKILL);
        return r;
    }

private:
    Step step_;
};

}  // namespace

TEST(Prune, KeepsTheDaysAskedForAndWhatCannotBeDated) {
    TestHome home;
    LogCapture log{false};
    home.write(home.history(), ten_days());
    ::chmod(home.history().c_str(), 0644);

    auto r = stats::prune(home.history(), 3, kNow);
    ASSERT_TRUE(r) << r.error().chain();
    // The records for d = 10 to 4 go, which makes 7 removed. The 4 kept are the three newest plus
    // the line that cannot be parsed; the blank line counts in neither.
    EXPECT_EQ(*r, (stats::PruneResult{4, 7}));
    const auto left = stats::load();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.front().text, "3 天前");
    EXPECT_NE(read_file(home.history()).find("{not a record}\n"), std::string::npos);
    EXPECT_EQ(fs::status(home.history()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const auto before = read_file(home.history());
    // A second prune with the same limit finds nothing too old and must leave the file as it was,
    // byte for byte.
    auto again = stats::prune(home.history(), 3, kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->removed, 0u);
    EXPECT_EQ(read_file(home.history()), before);
    EXPECT_TRUE(stats::prune(home.data_dir / "none.jsonl", 3, kNow)) << "no history: nothing to do";
}

TEST(Prune, AppendsDuringPrunesAreNeverLost) {
    TestHome home;
    LogCapture log{false};
    home.write(home.history(), ten_days());
    std::thread writer([] {
        // These records are dated kNow or later, so no prune may drop them: fewer than 200 at the
        // end would mean an append was lost to a rewrite.
        for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(stats::append(Record{kNow + i, 1, 1, fmt::format("新 {}", i)}));
    });
    // The limit shrinks by a day each time, so from days = 9 on each prune has one more old record
    // to remove, and a rewrite that can meet an append.
    for (std::uint64_t days = 10; days > 0; --days) ASSERT_TRUE(stats::prune(home.history(), days, kNow));
    writer.join();
    const auto left = stats::load();
    std::size_t fresh = 0;
    for (const auto& r : left) fresh += r.ts >= kNow ? 1 : 0;
    EXPECT_EQ(fresh, 200u);
}

TEST(Prune, KilledAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
    struct Row {
        const char* name;
        DyingOps::Step step;
        bool new_file;
    };
    const Row rows[] = {
        {"mid write", DyingOps::MidWrite, false},
        {"before fsync", DyingOps::BeforeFsync, false},
        {"before rename", DyingOps::BeforeRename, false},
        {"after rename", DyingOps::AfterRename, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestHome home;
        LogCapture log{false};
        const std::string old_text = ten_days();
        home.write(home.history(), old_text);
        // The prune runs in a child so that the kill ends only that process; the parent then
        // examines what is left on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DyingOps ops(row.step);
            (void)stats::prune(home.history(), 3, kNow, ops);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child gets to its _exit(0) only if the chosen step was never reached, and the row
        // then fails here.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const auto left = stats::load();
        EXPECT_EQ(left.size(), row.new_file ? 3u : 10u);
        if (!row.new_file) {
            EXPECT_EQ(read_file(home.history()), old_text);
        }
        // The next prune finishes the job, and appends work on whatever file is there.
        ASSERT_TRUE(stats::prune(home.history(), 3, kNow));
        ASSERT_TRUE(stats::append(Record{kNow, 1, 1, "之后"}));
        // Three records inside the limit plus the appended one, whether or not the killed prune
        // had got as far as its rename.
        EXPECT_EQ(stats::load().size(), 4u);
    }
}

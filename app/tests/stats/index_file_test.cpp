// The index file beside the history: taken at a start only while it describes the history's
// beginning byte for byte, written after a full read and once enough has been appended, and gone
// with the records a prune or a clear removes. A fresh load() is the reference every time.
#include "stats/history_index.hpp"
#include "stats/prune.hpp"
#include "stats/stats.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace stats = dictova::stats;
using stats::Record;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;

// The newline counts as part of the line, since the tests compare these sizes with parsed_bytes()
// and file sizes.
std::string line_of(const Record& r) { return *stats::serialize_record(r) + "\n"; }

void append_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Overwrites bytes in place, keeping the file's length and, when asked, its time stamp.
void patch(const fs::path& p, std::size_t at, const std::string& bytes, bool keep_time = false) {
    // Read before writing, because the write itself moves the time stamp.
    const auto time = fs::last_write_time(p);
    // Opening for both reading and writing keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
    // Closed before the time is put back, otherwise bytes still in the buffer would be written
    // later and stamp the file again.
    f.close();
    if (keep_time) fs::last_write_time(p, time);
}

// One byte turned into another.
void flip(const fs::path& p, std::size_t at) {
    auto bytes = read_file(p);
    // XOR with a nonzero value always gives a different byte, whatever was there.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    std::ofstream(p, std::ios::binary) << bytes;
}

// Six lines: four records with a bad line and a blank one in the middle. The line break inside the
// second text is escaped by the serializer, so that record still takes one line. Every line ends
// in a newline, so the index can cover the whole file.
std::string fixture() {
    return line_of(Record{100, 1000, 3, "第1条"}) + line_of(Record{101, 2000, 8, "他说\"好\"\n第二行 🎉", 640, true}) +
           "not json\n\n" + line_of(Record{102, 3000, 5, "CAFÉ crème", std::nullopt, false}) +
           line_of(Record{103, 4000, 3, "第2条", 900});
}

// Does not refresh, so the caller decides when the index reads the file.
std::vector<Record> records_of(const stats::HistoryIndex& index) {
    std::vector<Record> out;
    for (std::size_t i = 0; i < index.size(); ++i) out.push_back(index.record(i));
    return out;
}

class IndexFileTest : public ::testing::Test {
protected:
    // Writes only the history; the index file appears at the first refresh.
    void SetUp() override { home.write(home.history(), fixture()); }

    fs::path idx() const { return stats::index_file_for(home.history()); }

    // A program started anew: its first read of the history. Returns the bytes it parsed.
    std::uint64_t start(const char* step) {
        SCOPED_TRACE(step);
        // A new object remembers nothing, so whatever it holds without having parsed it came from
        // the index file. The refresh may also write that file, which is how tests prepare one.
        stats::HistoryIndex index;
        index.refresh(home.history());
        const auto want = stats::load();
        EXPECT_EQ(records_of(index), want);
        EXPECT_EQ(index.summary(), stats::summarize(want));
        return index.parsed_bytes();
    }

    TestHome home;
    LogCapture log{false};
};

}  // namespace

TEST_F(IndexFileTest, TakenOnlyWhileItDescribesTheHistory) {
    const std::string other = line_of(Record{7, 7, 1, "另"}) + line_of(Record{8, 8, 1, "一"});
    // Two good records around a bad line, so reading on after the index must cope with both kinds.
    const auto appended = line_of(Record{104, 1, 1, "之后"}) + "{bad\n" + line_of(Record{105, 1, 1, "最后"});
    struct Row {
        const char* name;
        std::function<void(const TestHome&, const fs::path& idx)> change;
        bool taken;
    };
    // taken says whether the next start may use the index file. Changes to the history allow it
    // only if the described beginning is intact; any damage to the index file rules it out. The
    // version rows patch four bytes at offset 8 and pass a length to std::string, since the zero
    // bytes would otherwise end the text early.
    const Row rows[] = {
        {"untouched", [](auto&, auto&) {}, true},
        {"lines appended", [&](auto& h, auto&) { append_bytes(h.history(), appended); }, true},
        {"a line being written", [&](auto& h, auto&) { append_bytes(h.history(), appended.substr(0, 12)); }, true},
        {"shortened by its last line",
         [](auto& h, auto&) { fs::resize_file(h.history(), fixture().size() - line_of(Record{103, 4000, 3, "第2条", 900}).size()); },
         false},
        {"shortened into its last line", [](auto& h, auto&) { fs::resize_file(h.history(), fixture().size() - 2); }, false},
        {"shortened and grown back past its old length",
         [&](auto& h, auto&) {
             // The file ends up longer than before, so its length alone cannot show that the
             // described part was cut.
             fs::resize_file(h.history(), fixture().size() - 10);
             append_bytes(h.history(), "\n" + appended);
         },
         false},
        {"edited in the middle, same length and time",
         [](auto& h, auto&) { patch(h.history(), fixture().find("第1条"), "第9条", true); }, false},
        {"edited in the middle, then appended to",
         [&](auto& h, auto&) {
             // "crème" takes 6 bytes and "creme" 5, so the last e of the old word remains and the
             // text reads "cremee". The length is unchanged and later lines do not move.
             patch(h.history(), fixture().find("crème"), "creme");
             append_bytes(h.history(), appended);
         },
         false},
        {"replaced by another file", [&](auto& h, auto&) { h.write(h.history(), other); }, false},
        {"replaced by a file of the same length",
         [](auto& h, auto&) {
             auto text = fixture();
             // The first "100" is the timestamp of the first record, so one digit changes and the
             // size stays the same.
             text.replace(text.find("100"), 3, "200");
             h.write(h.history(), text);
         },
         false},
        {"index missing", [](auto&, auto& i) { fs::remove(i); }, false},
        {"index empty", [](auto&, auto& i) { fs::resize_file(i, 0); }, false},
        {"index cut to its header", [](auto&, auto& i) { fs::resize_file(i, 80); }, false},
        {"index cut short by one byte", [](auto&, auto& i) { fs::resize_file(i, fs::file_size(i) - 1); }, false},
        {"index one byte longer", [](auto&, auto& i) { append_bytes(i, "x"); }, false},
        {"a text in the index changed", [](auto&, auto& i) { flip(i, fs::file_size(i) - 12); }, false},
        {"an entry in the index changed", [](auto&, auto& i) { flip(i, 80 + 16); }, false},
        {"the checksum changed", [](auto&, auto& i) { flip(i, fs::file_size(i) - 1); }, false},
        {"the described length changed", [](auto&, auto& i) { flip(i, 16); }, false},
        {"index of another version", [](auto&, auto& i) { patch(i, 8, std::string("\x02\0\0\0", 4)); }, false},
        {"index written big-endian", [](auto&, auto& i) { patch(i, 8, std::string("\0\0\0\x01", 4)); }, false},
        {"index is garbage",
         [](auto& h, auto& i) { h.write(i, std::string(fs::file_size(i), '\xA5')); }, false},
        {"index of another history",
         [&](auto& h, auto& i) {
             const auto mine = read_file(h.history());
             // Refreshing while the other history is in place leaves an index that is sound in
             // itself but describes different bytes; the original history is then put back.
             h.write(h.history(), other);
             { stats::HistoryIndex{}.refresh(h.history()); }
             h.write(h.history(), mine);
             // Makes sure the index is refused for its content and not because it is absent.
             ASSERT_TRUE(fs::exists(i));
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row begins with the same history and no index, so the first start has to parse
        // everything and write a new one.
        home.write(home.history(), fixture());
        fs::remove(idx());
        EXPECT_EQ(start("the first start reads the whole history"), fixture().size());
        // Without an index here, the rows that expect it to be refused would pass for the wrong
        // reason.
        ASSERT_TRUE(fs::exists(idx()));

        row.change(home, idx());
        const auto size = fs::exists(home.history()) ? fs::file_size(home.history()) : 0;
        const auto parsed = start("a start after the change");
        if (row.taken) EXPECT_EQ(parsed, size - fixture().size()) << "only what was appended is parsed";
        else EXPECT_EQ(parsed, size) << "the index is not taken";
        // An index ignored is written anew, up to the last whole line.
        const auto text = fs::exists(home.history()) ? read_file(home.history()) : "";
        // Counts the bytes after the last newline. With no newline, rfind gives npos, adding 1
        // wraps to 0, and the whole text counts.
        const auto last_line = text.size() - (text.rfind('\n') + 1);
        // A taken index is not rewritten for so few bytes, so the same appended part is parsed
        // again. After a rewrite only an unfinished last line remains, as in the row cut two bytes
        // short; for a file ending in a newline that is 0.
        EXPECT_EQ(start("the next start"), row.taken ? size - fixture().size() : last_line);
    }
}

TEST_F(IndexFileTest, LineNumbersOfBadLinesCountOnPastTheIndex) {
    // The fixture has six lines, so the line appended next is number 7. A count that started at
    // the end of the index, or left out the blank line, would report another number.
    start("writes the index");
    append_bytes(home.history(), "{bad\n");
    stats::HistoryIndex index;
    index.refresh(home.history());
    EXPECT_EQ(log.count("history 第 7 行解析失败"), 1u) << "the index's lines, the blank one included, count";
}

TEST_F(IndexFileTest, WrittenPrivatelyAfterAFullReadAndOnceMuchIsAppended) {
    stats::HistoryIndex index;
    index.refresh(home.history());
    struct stat st {};
    // Has to hold before the mode is read, since st would otherwise still be all zeros.
    ASSERT_EQ(::stat(idx().c_str(), &st), 0);
    // The mask drops the file type bits. The index holds dictated texts, so only the owner may
    // read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto first = read_file(idx());

    // A dictation or two: the index stays as it was; a start parses only them.
    for (std::uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(stats::append(Record{200 + i, 1, 1, "一条"}));
    index.refresh(home.history());
    // parsed_bytes() covers the latest refresh alone, not the fixture read before it. Timestamps
    // 200 and 201 have the same number of digits, so both lines are equally long.
    EXPECT_EQ(index.parsed_bytes(), 2 * line_of(Record{200, 1, 1, "一条"}).size());
    EXPECT_EQ(read_file(idx()), first);

    // Enough that a start would parse more than it should: written again, from memory.
    std::string many;
    while (many.size() < 64 * 1024) many += line_of(Record{300, 1, 4, "又说了一句很长的话,填满这一行"});
    // At least 64 KiB arrive at once, enough for the same running index to rewrite its file on the
    // next refresh.
    append_bytes(home.history(), many);
    index.refresh(home.history());
    EXPECT_NE(read_file(idx()), first);
    // Zero shows that the rewritten file covers the two earlier appends as well as the bulk.
    EXPECT_EQ(start("after the rewrite"), 0u);
}

TEST(IndexFile, SaveRule) {
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Row {
        const char* name;
        std::uint64_t saved, whole;
        bool due;
    };
    // An existing file is due again once the unsaved part reaches 64 KiB or a sixteenth of the
    // whole, whichever is more. At 16 MiB a sixteenth is 1 MiB: with 15 MiB saved it is due, with
    // one byte more saved it is not. When saved exceeds whole, an unsigned difference would wrap,
    // and the file is due because it describes too much.
    const Row rows[] = {
        {"nothing taken", 0, 0, false},
        {"none written yet", 0, 10, true},
        {"all written", 10, 10, false},
        {"a small history, a dictation more", 10, 10 + 200, false},
        {"a small history, 64 KiB more", 10, 10 + 64 * 1024, true},
        {"a large history, just under a sixteenth more", 15 * kMiB + 1, 16 * kMiB, false},
        {"a large history, a sixteenth more", 15 * kMiB, 16 * kMiB, true},
        {"the file describes more than is taken", 20, 10, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stats::index_save_due(row.saved, row.whole), row.due);
    }
}

TEST_F(IndexFileTest, PruneAndClearTakeTheIndexAlong) {
    constexpr std::uint64_t kNow = 1'715'760'000;
    std::string text;
    // Oldest first, one record a day from five days ago to yesterday.
    for (std::uint64_t d = 5; d > 0; --d) text += line_of(Record{kNow - d * 86400, 1, 1, fmt::format("{} 天前", d)});
    home.write(home.history(), text);
    // Keeps all five records in memory across the prune, as a running program would, and must drop
    // the removed ones at its next refresh.
    stats::HistoryIndex running;
    running.refresh(home.history());
    ASSERT_TRUE(fs::exists(idx()));

    auto pruned = stats::prune(home.history(), 2, kNow);
    ASSERT_TRUE(pruned) << pruned.error().chain();
    // Keeping two days removes the records 5, 4 and 3 days old; the one exactly 2 days old stays.
    EXPECT_EQ(pruned->removed, 3u);
    EXPECT_FALSE(fs::exists(idx())) << "the removed texts leave the disk";
    // This refresh also writes a new index file, which the checks below read.
    running.refresh(home.history());
    EXPECT_EQ(records_of(running), stats::load());
    EXPECT_EQ(running.summary(), stats::summarize(stats::load()));
    // Searches the raw bytes of the new file, so a removed text left anywhere in it would be
    // found.
    EXPECT_EQ(read_file(idx()).find("5 天前"), std::string::npos);
    EXPECT_EQ(start("after the prune"), 0u);

    ASSERT_TRUE(stats::clear());
    EXPECT_FALSE(fs::exists(idx()));
    // There is no history left, so the start parses nothing and has to agree with an empty load().
    EXPECT_EQ(start("after a clear"), 0u);
}

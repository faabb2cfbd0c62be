/*
 * Checks how usage history is parsed, stored and summed, from single lines up to the file on disk.
 * Text goes through parse_record, parse_history or a HistoryReader fed in pieces; a bad line costs
 * only itself, whereas invalid UTF-8 spoils the whole input. The tests on the HistoryStore fixture
 * call append, load and clear, which take no path and depend on the environment to find the file,
 * so they rely on the fixture's home. LogCapture collects the messages, whose wording and line
 * numbers are part of what is checked.
 */
#include "stats/stats.hpp"
#include "stats/history_reader.hpp"
#include "support/small_disk.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace fs = std::filesystem;
using dictova::stats::parse_history;
using dictova::stats::parse_record;
using dictova::stats::Record;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;

TEST(HistoryLine, Parsing) {
    struct Row {
        const char* name;
        std::string line;
        std::optional<Record> want;  // nullopt: a bad line
        // An empty why matches any message, as find then returns 0: the row for 2^64, one more
        // than a std::uint64_t holds, only has to fail.
        std::string why = {};        // part of the error
    };
    const Row rows[] = {
        {"good", R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好"})", Record{1, 2, 2, "你好"}},
        {"spaces and another key order", R"( { "text" : "a" , "chars" : 1 , "ts" : 0 , "duration_ms" : 0 } )",
         Record{0, 0, 1, "a"}},
        {"extra keys, nested", R"({"ts":1,"duration_ms":2,"chars":3,"text":"t","app":{"ts":"x","v":[1,{"a":null}]}})",
         Record{1, 2, 3, "t"}},
        {"largest numbers", R"({"ts":18446744073709551615,"duration_ms":0,"chars":0,"text":""})",
         Record{18446744073709551615u, 0, 0, ""}},
        {"missing text", R"({"ts":1,"duration_ms":2,"chars":3})", std::nullopt, "缺少字段 text"},
        {"negative", R"({"ts":-1,"duration_ms":2,"chars":3,"text":"t"})", std::nullopt, "字段 ts 类型错误"},
        {"fractional", R"({"ts":1,"duration_ms":2.5,"chars":3,"text":"t"})", std::nullopt, "字段 duration_ms 类型错误"},
        {"whole but written as a fraction", R"({"ts":1,"duration_ms":2,"chars":3.0,"text":"t"})", std::nullopt,
         "字段 chars 类型错误"},
        {"too large", R"({"ts":18446744073709551616,"duration_ms":0,"chars":0,"text":""})", std::nullopt},
        {"text for a number", R"({"ts":"1","duration_ms":2,"chars":3,"text":"t"})", std::nullopt, "字段 ts 类型错误"},
        {"number for text", R"({"ts":1,"duration_ms":2,"chars":3,"text":5})", std::nullopt, "字段 text 类型错误"},
        {"null for text", R"({"ts":1,"duration_ms":2,"chars":3,"text":null})", std::nullopt, "字段 text 类型错误"},
        {"object for a number", R"({"ts":{},"duration_ms":2,"chars":3,"text":"t"})", std::nullopt, "字段 ts 类型错误"},
        {"twice", R"({"ts":1,"ts":1,"duration_ms":2,"chars":3,"text":"t"})", std::nullopt, "字段 ts 重复"},
        {"not an object", R"([1,2,3])", std::nullopt, "不是 JSON 对象"},
        {"a bare number", "7", std::nullopt, "不是 JSON 对象"},
        {"not JSON", "hello", std::nullopt, "JSON 无效"},
        {"cut short", R"({"ts":1,"duration_ms":2,"chars":3,"te)", std::nullopt, "JSON 无效"},
        {"two objects", R"({"ts":1,"duration_ms":2,"chars":3,"text":"t"}{})", std::nullopt, "JSON 无效"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = parse_record(row.line);
        ASSERT_EQ(got.has_value(), row.want.has_value()) << (got ? "" : got.error().chain());
        if (row.want) {
            EXPECT_EQ(*got, *row.want);
        } else {
            EXPECT_NE(got.error().chain().find(row.why), std::string::npos) << got.error().chain();
        }
    }
}

TEST(HistoryFile, BadLinesAreSkippedAndReportedByNumber) {
    const std::string good1 = R"({"ts":1,"duration_ms":10,"chars":1,"text":"a"})";
    const std::string good2 = R"({"ts":2,"duration_ms":20,"chars":1,"text":"b"})";
    const std::string text =
        good1 + "\r\n" + good2 + "\nnot json\n\n   \n" + R"({"ts":3})" + "\n" + good1;  // no final \n
    LogCapture log{false};
    auto records = parse_history(text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "a");
    EXPECT_EQ(records[1].text, "b");
    EXPECT_EQ(records[2].ts, 1u);
    auto err = log.err();
    ASSERT_EQ(err.size(), 2u) << log.all();
    EXPECT_TRUE(err[0].starts_with("[stats] history 第 3 行解析失败,跳过该行:")) << err[0];
    EXPECT_EQ(err[1], "[stats] history 第 6 行解析失败,跳过该行:缺少字段 duration_ms");
}

TEST(HistoryFile, ReadingInPiecesGivesTheSameAsReadingWhole) {
    const std::string text = std::string(R"({"ts":1,"duration_ms":2,"chars":3,"text":"语音🎤"})") + "\r\n\nbad\n" +
                             R"({"ts":4,"duration_ms":5,"chars":1,"text":"é"})";
    std::vector<std::string> whole_log;
    std::vector<Record> whole;
    {
        LogCapture log{false};
        whole = parse_history(text);
        whole_log = log.err();
    }
    ASSERT_EQ(whole.size(), 2u);
    // Pieces of 1 to 9 bytes cut the text at many places, among them inside 🎤 (4 bytes) and é (2
    // bytes) and between \r and \n, so the reader has to carry an unfinished character or line
    // over to the next feed.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
        SCOPED_TRACE(piece);
        dictova::stats::HistoryReader reader;
        for (std::size_t at = 0; at < text.size(); at += piece) ASSERT_TRUE(reader.feed(text.substr(at, piece)));
        ASSERT_TRUE(reader.finish());
        EXPECT_EQ(reader.records(), whole);
        EXPECT_EQ(reader.bad_lines(), whole_log);

        dictova::stats::HistoryReader broken;
        // Byte 60 lies just after the word "bad", between two characters. There 0xE8 opens a
        // three-byte sequence that the newline cannot continue, so the input is invalid wherever
        // the pieces are cut.
        const std::string bad = text.substr(0, 60) + "\xe8\n" + text.substr(60);
        bool utf8 = true;
        // The loop ends at the first refused piece, and finish() is asked only if every piece was
        // accepted: either may report the fault.
        for (std::size_t at = 0; at < bad.size() && utf8; at += piece) utf8 = broken.feed(bad.substr(at, piece));
        EXPECT_FALSE(utf8 && broken.finish());
    }
}

// Totals of history lines as written: a sum past the 64-bit range stays at its maximum instead of
// wrapping round to a small number.
TEST(HistoryTotals, SumsSaturateAtTheLargestNumber) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        dictova::stats::Summary want;
    };
    // Wrapping would turn the largest value plus five into 4. The two halves are 2^63 - 1 each, so
    // with the final 1 they give 2^64 - 1 without overflowing. The row that goes on after the
    // largest value checks that a saturated duration stays put when 1 is added.
    const Row rows[] = {
        {"empty history", {}, {0, 0, 0}},
        {"ordinary sums",
         {R"({"ts":1,"duration_ms":1500,"chars":4,"text":"今天天气"})",
          R"({"ts":2,"duration_ms":2500,"chars":2,"text":"你好"})"},
         {2, 4000, 6}},
        {"the largest numbers alone",
         {R"({"ts":1,"duration_ms":18446744073709551615,"chars":18446744073709551615,"text":""})"},
         {1, kMax, kMax}},
        {"largest plus five",
         {R"({"ts":1,"duration_ms":18446744073709551615,"chars":18446744073709551615,"text":""})",
          R"({"ts":2,"duration_ms":5,"chars":5,"text":"hello"})"},
         {2, kMax, kMax}},
        {"five plus largest, then more",
         {R"({"ts":1,"duration_ms":5,"chars":5,"text":"hello"})",
          R"({"ts":2,"duration_ms":18446744073709551615,"chars":0,"text":""})",
          R"({"ts":3,"duration_ms":1,"chars":18446744073709551615,"text":""})"},
         {3, kMax, kMax}},
        {"two halves and one reach the maximum exactly",
         {R"({"ts":1,"duration_ms":9223372036854775807,"chars":1,"text":"a"})",
          R"({"ts":2,"duration_ms":9223372036854775807,"chars":1,"text":"b"})",
          R"({"ts":3,"duration_ms":1,"chars":1,"text":"c"})"},
         {3, kMax, 3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        for (const auto& line : row.lines) text += line + "\n";
        const auto records = parse_history(text);
        ASSERT_EQ(records.size(), row.lines.size());
        const auto got = dictova::stats::summarize(records);
        EXPECT_EQ(got.total_count, row.want.total_count);
        EXPECT_EQ(got.total_duration_ms, row.want.total_duration_ms);
        EXPECT_EQ(got.total_chars, row.want.total_chars);
    }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's history or
// messages. home is declared first and so outlives log.
class HistoryStore : public ::testing::Test {
protected:
    TestHome home;
    LogCapture log{false};
};

TEST_F(HistoryStore, AppendWritesOneCompactLineThatLoadsBack) {
    // The text holds a line break, quotes, a backslash and four-byte characters. The break must be
    // written as an escape, or the record would spread over two lines and neither would parse.
    Record tricky{1700000000, 1500, 9, "第一行\n\"引号\" \\ 🇨🇳"};
    ASSERT_TRUE(dictova::stats::append(Record{1, 2, 1, "a"}));
    ASSERT_TRUE(dictova::stats::append(tricky));
    // Pins the exact bytes: key order, no spaces between tokens, non-ASCII text left unescaped and
    // one newline after each record.
    EXPECT_EQ(read_file(home.history()),
              "{\"ts\":1,\"duration_ms\":2,\"chars\":1,\"text\":\"a\"}\n"
              "{\"ts\":1700000000,\"duration_ms\":1500,\"chars\":9,\"text\":\"第一行\\n\\\"引号\\\" \\\\ 🇨🇳\"}\n");
    EXPECT_EQ(dictova::stats::load(), (std::vector<Record>{{1, 2, 1, "a"}, tricky}));
    EXPECT_EQ(dictova::test_support::mode_of(home.history()), 0600u);
    EXPECT_TRUE(log.all().empty()) << log.all();
}

TEST_F(HistoryStore, LoadsAHistoryLargerThanOneRead) {
    std::vector<Record> written;
    for (std::uint64_t i = 0; i < 1500; ++i) {
        written.push_back(Record{i, i, 12, fmt::format("第 {} 条:今天的天气不错,我们出去走走。", i)});
        ASSERT_TRUE(dictova::stats::append(written.back()));
    }
    ASSERT_GT(std::filesystem::file_size(home.history()), 2u * 64 * 1024);
    EXPECT_EQ(dictova::stats::load(), written);
    EXPECT_TRUE(log.all().empty()) << log.all();
}

TEST_F(HistoryStore, AppendNarrowsPermissionsAndStartsAfterACutLine) {
    // The second line stops inside a key and has no newline, as an interrupted append would leave
    // it. The next append has to begin a new line, or its record would be joined to this fragment
    // and lost with it.
    home.write(home.history(), R"({"ts":1,"duration_ms":2,"chars":1,"text":"a"})"
                               "\n"
                               R"({"ts":2,"dur)");
    ::chmod(home.history().c_str(), 0644);
    ASSERT_TRUE(dictova::stats::append(Record{3, 4, 1, "c"}));
    EXPECT_EQ(dictova::test_support::mode_of(home.history()), 0600u);
    auto records = dictova::stats::load();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (Record{3, 4, 1, "c"}));
    ASSERT_EQ(log.err().size(), 1u);
    EXPECT_TRUE(log.err()[0].starts_with("[stats] history 第 2 行解析失败")) << log.err()[0];
}

TEST_F(HistoryStore, ClearAndMissingFiles) {
    EXPECT_TRUE(dictova::stats::load().empty());
    ASSERT_TRUE(dictova::stats::append(Record{1, 2, 1, "a"}));
    ASSERT_TRUE(dictova::stats::clear());
    EXPECT_FALSE(dictova::test_support::exists(home.history()));
    // Clearing when there is no file counts as success, and neither this nor loading a missing
    // file logs a message.
    ASSERT_TRUE(dictova::stats::clear());
    EXPECT_TRUE(dictova::stats::load().empty());
    EXPECT_TRUE(log.all().empty()) << log.all();
}

TEST_F(HistoryStore, UnreadableHistoryIsEmptyAndSaysWhy) {
    // 0xFF occurs in no UTF-8 text. Unlike a line of bad JSON, it makes the whole file count as
    // unreadable.
    home.write(home.history(), "{\"ts\":1,\"duration_ms\":2,\"chars\":1,\"text\":\"\xff\"}\n");
    EXPECT_TRUE(dictova::stats::load().empty());
    fs::remove(home.history());
    // A directory under the file's name makes reading fail with EISDIR (21) and clear fail as
    // well. clear returns its error without logging it, so the log below holds just the two
    // messages from load.
    fs::create_directories(home.history());
    EXPECT_TRUE(dictova::stats::load().empty());
    auto clear = dictova::stats::clear();
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().message(), fmt::format("删除 {} 失败", home.history().string()));

    const auto shown = home.history().string();
    EXPECT_EQ(log.err(), (std::vector<std::string>{
                             fmt::format("[stats] 读取 {} 失败,按空历史处理:文件不是有效的 UTF-8 文本", shown),
                             fmt::format("[stats] 读取 {} 失败,按空历史处理:Is a directory (os error 21)", shown)}));
}

TEST_F(HistoryStore, WithoutHomeNothingIsTouched) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(dictova::stats::load().empty());
    EXPECT_EQ(log.err(), std::vector<std::string>{"[stats] HOME 环境变量未设置,按空历史处理"});
    // The list is built before the loop starts, so both calls have run by the first check. append
    // and clear hand the error to the caller, while load logs it and returns an empty history.
    for (auto r : {dictova::stats::append(Record{}), dictova::stats::clear()}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "HOME 环境变量未设置,无法定位历史文件");
    }
}

TEST_F(HistoryStore, AFullDiskTakesAHalfWrittenLineBackOut) {
    dictova::test_support::SmallDisk disk(home.data_dir);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why_not() << ")";

    // One record that nearly fills a page, then no page left: the next line only partly fits.
    ASSERT_TRUE(dictova::stats::append(Record{1, 2, 4000, std::string(4000, 'x')}));
    const auto before = read_file(home.history());
    ASSERT_TRUE(disk.fill());

    // With 4096-byte pages, the first line takes 45 + 4000 + 3 = 4048 bytes and leaves 48 free in
    // its page, while this one needs 247. The write can therefore only partly succeed, and append
    // has to bring the file back to its old length before it reports the error.
    auto r = dictova::stats::append(Record{3, 4, 200, std::string(200, 'y')});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              fmt::format("写入 {} 失败: No space left on device (os error 28)", home.history().string()));
    EXPECT_EQ(read_file(home.history()), before);
}

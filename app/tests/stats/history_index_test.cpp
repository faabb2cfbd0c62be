// The kept index against the file it stands for (load() is the reference after every change), the
// search over it, the export formats, and records of this version and the one before.
#include "stats/export.hpp"
#include "stats/history_index.hpp"
#include "stats/search.hpp"
#include "stats/stats.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace stats = dictova::stats;
using stats::Record;
using dictova::test_support::LogCapture;
using dictova::test_support::read_file;
using dictova::test_support::TestHome;

// Dereferences the result unchecked, so it must be given a record that serializes. The newline is
// part of the line, which lets tests use its size() as a byte count in the file.
std::string line_of(const Record& r) { return *stats::serialize_record(r) + "\n"; }

std::string repeated(std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

// Goes around stats::append, so broken, partial or non-UTF-8 lines can be put in the file. The
// temporary stream closes at the end of the statement, so the bytes are in the file before the
// next read.
void append_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Refreshes first, then copies the records out by position, so comparing the result with load()
// checks their order as well as their content.
std::vector<Record> indexed(stats::HistoryIndex& index, const fs::path& p) {
    index.refresh(p);
    std::vector<Record> out;
    for (std::size_t i = 0; i < index.size(); ++i) out.push_back(index.record(i));
    return out;
}

// One index object lives through a whole test and is refreshed again and again, so what it kept
// from the last refresh has to be reconciled with a file that has changed since.
class IndexTest : public ::testing::Test {
protected:
    // Makes only the directory; the history file is left out so that a test can begin with a
    // missing one.
    void SetUp() override { fs::create_directories(home.data_dir); }
    // The index and a fresh load agree, and the summary adds up.
    void expect_in_line(const char* step) {
        SCOPED_TRACE(step);
        const auto want = stats::load();
        // indexed() does the refresh, so this has to run before the summary is read on the next
        // line.
        EXPECT_EQ(indexed(index, home.history()), want);
        EXPECT_EQ(index.summary(), stats::summarize(want));
    }

    TestHome home;
    LogCapture log{false};
    stats::HistoryIndex index;
};

}  // namespace

TEST(RecordVersions, OlderAndNewerLinesReadEachOther) {
    const Record old_style{1, 2, 2, "你好"};
    const Record new_style{1, 2, 2, "你好", 640, false};
    // This version writes the old keys first, unchanged; a reader that skips unknown keys (the
    // previous version) sees the same record.
    const auto old_line = *stats::serialize_record(old_style);
    const auto new_line = *stats::serialize_record(new_style);
    // Optional fields that are unset are left out altogether, not written as null.
    EXPECT_EQ(old_line, R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好"})");
    EXPECT_EQ(new_line, R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好","latency_ms":640,"polished":false})");
    const auto as_before = nlohmann::json::parse(new_line);
    EXPECT_EQ(as_before.size(), 6u);
    EXPECT_EQ(nlohmann::json::parse(old_line), nlohmann::json({{"ts", 1}, {"duration_ms", 2}, {"chars", 2}, {"text", "你好"}}));

    struct Row {
        const char* name;
        std::string line;
        Record want;
    };
    // A malformed optional field costs only itself: the record still parses and the other optional
    // field survives. A repeated key counts as malformed too, so latency 5 followed by 6 gives no
    // latency, neither the first nor the last, while polished stays true.
    const Row rows[] = {
        {"written by the previous version", old_line, old_style},
        {"written by this one", new_line, new_style},
        {"latency as text", R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好","latency_ms":"640","polished":false})",
         Record{1, 2, 2, "你好", std::nullopt, false}},
        {"negative latency, polished as a number", R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好","latency_ms":-1,"polished":1})",
         old_style},
        {"latency twice", R"({"latency_ms":5,"ts":1,"duration_ms":2,"chars":2,"text":"你好","latency_ms":6,"polished":true})",
         Record{1, 2, 2, "你好", std::nullopt, true}},
        {"null values", R"({"ts":1,"duration_ms":2,"chars":2,"text":"你好","latency_ms":null,"polished":null})", old_style},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = stats::parse_record(row.line);
        // Must be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(*got, row.want);
    }
}

TEST_F(IndexTest, FollowsAppendsEditsTruncationAndReplacement) {
    expect_in_line("no file");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stats::append(Record{100u + i, 1000, 1, fmt::format("第{}条", i)}));
    expect_in_line("three appended");
    // The generation tells whether positions handed out earlier still mean the same records; it is
    // kept here to compare after an append and again after an edit.
    const auto generation = index.generation();

    ASSERT_TRUE(stats::append(Record{200, 10, 2, "新的", 700, true}));
    expect_in_line("one more");
    EXPECT_EQ(index.generation(), generation) << "an append keeps every earlier position";

    // The first 20 bytes of the record end inside the "duration_ms" key, with no newline, as if a
    // write had stopped halfway.
    append_bytes(home.history(), "not json\n\n" + line_of(Record{201, 1, 1, "x"}).substr(0, 20));
    expect_in_line("a bad line, a blank one, and a last line cut short");
    // The newline closes the cut line as a bad line of its own, so the record appended next starts
    // on a fresh line.
    append_bytes(home.history(), "\n");
    ASSERT_TRUE(stats::append(Record{202, 1, 1, "after the cut"}));
    expect_in_line("appended after the cut line");

    // A hand edit of the same length in the middle.
    std::string text = read_file(home.history());
    // Both texts take 7 bytes in UTF-8, so the file size stays the same and cannot give the edit
    // away.
    text.replace(text.find("第1条"), std::string("第1条").size(), "第9条");
    const auto before_edit = fs::last_write_time(home.history());
    // std::ios::in keeps the stream from truncating the file on opening; the same file is
    // overwritten from its start.
    std::ofstream(home.history(), std::ios::binary | std::ios::in) << text;
    // The file clock is coarse: make sure the edit shows in the time as it would minutes later.
    fs::last_write_time(home.history(), before_edit + std::chrono::seconds(1));
    expect_in_line("edited in place");
    // An edit in the middle can change what any position refers to, so the generation has to move.
    EXPECT_NE(index.generation(), generation);

    // Shortened, then replaced by another file.
    fs::resize_file(home.history(), line_of(Record{100, 1000, 1, "第0条"}).size());
    expect_in_line("truncated to its first line");
    const auto other = home.data_dir / "other.jsonl";
    std::ofstream(other, std::ios::binary) << line_of(Record{300, 3, 3, "替换后"}) << line_of(Record{301, 3, 3, "🎉"});
    // The rename puts a different file under the same path, with no line in common with the old
    // one.
    fs::rename(other, home.history());
    expect_in_line("replaced by rename");

    std::ofstream(home.history(), std::ios::binary | std::ios::app) << "\xff\xfe\n";
    expect_in_line("not UTF-8 any more: an empty history");
    fs::remove(home.history());
    expect_in_line("deleted");
}

TEST_F(IndexTest, SearchMatchesWordsInAnyCaseNewestFirst) {
    const Record records[] = {
        {100, 1, 1, "明天下午三点开会,带上 Slides"},
        {200, 1, 1, "CAFÉ crème 和 Straße"},
        {300, 1, 1, "今天吃了🍜,很开心 \"quoted\"\n第二行"},
        {400, 1, 1, "slides 已发送"},
        {500, 1, 1, "a"},
        {600, 1, 1, "b开会"},
    };
    // Appended in ascending ts order, so newest first means the reverse of file order.
    for (const auto& r : records) ASSERT_TRUE(stats::append(r));
    index.refresh(home.history());

    struct Row {
        const char* name;
        stats::SearchFilter filter;
        std::vector<std::uint64_t> want;  // ts, newest first
    };
    // Words are split at whitespace and each must occur somewhere in the text: "开会 slides" finds
    // only 100, since 400 lacks the first word and 600 the second. The records "a" and "b开会" are
    // neighbours so that "ab" would match if texts were searched as one run. The range rows show
    // that the lower bound is inclusive: 200 is found with a range from 200.
    const Row rows[] = {
        {"CJK", {"开会"}, {600, 100}},
        {"Latin in another case", {"SLIDES"}, {400, 100}},
        {"accented capitals", {"café CRÈME"}, {200}},
        {"every word must occur", {"开会 slides"}, {100}},
        {"ideographic space between words", {"开会\xE3\x80\x80slides"}, {100}},
        {"emoji", {"🍜"}, {300}},
        {"words split at a line break", {"\"quoted\"\n第二"}, {300}},
        {"quote inside one word", {"\"quoted\""}, {300}},
        {"not across two records", {"ab"}, {}},
        {"a range", {"开会", 150, 700}, {600}},
        {"no words: everything in range", {"", 200, 401}, {400, 300, 200}},
        {"nothing", {"没有这个词"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = stats::search(index, row.filter, std::nullopt);
        ASSERT_TRUE(page);
        std::vector<std::uint64_t> got;
        for (const auto& r : page->results) got.push_back(r.ts);
        EXPECT_EQ(got, row.want);
        // All matches fit on one page here, so the total equals the number of results.
        EXPECT_EQ(page->total, row.want.size());
    }
}

// The 60 odd numbers match, so pages of 25 come out as 25, 25 and 10. The history grows after the
// first page, which must neither repeat nor skip a match on the later ones.
TEST_F(IndexTest, SearchPagesThroughManyMatchesAndRefusesAStaleCursor) {
    std::string lines;
    for (std::uint64_t i = 0; i < 120; ++i)
        lines += line_of(Record{i, 1, 1, i % 2 ? fmt::format("奇数 {}", i) : fmt::format("even {}", i)});
    append_bytes(home.history(), lines);
    index.refresh(home.history());

    std::vector<std::uint64_t> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        auto page = stats::search(index, {"奇数"}, cursor, 25);
        ASSERT_TRUE(page);
        // The total is counted anew for each page, so it includes the record appended after page
        // one, though that record never shows up in this walk.
        EXPECT_EQ(page->total, pages == 0 ? 60u : 61u);
        for (const auto& r : page->results) seen.push_back(r.ts);
        cursor = page->next_cursor;
        // An append between pages does not move the pages still to come.
        if (pages == 0) {
            ASSERT_TRUE(stats::append(Record{1000, 1, 1, "奇数 新"}));
        }
        index.refresh(home.history());
        // The limit of ten in the condition below ends the loop if a cursor kept coming back.
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(seen.size(), 60u);
    // Newest first without gaps: k = 0 gives 119 and k = 59 gives 1.
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 119 - 2 * k);

    auto first = stats::search(index, {"奇数"}, std::nullopt, 25);
    ASSERT_TRUE(first && first->next_cursor);
    // Dropping the final newline shortens the file by one byte. That is no append, so the cursor
    // taken just before must be refused.
    fs::resize_file(home.history(), fs::file_size(home.history()) - 1);  // a hand edit
    index.refresh(home.history());
    auto stale = stats::search(index, {"奇数"}, first->next_cursor, 25);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "历史记录已变化,请重新搜索");
    // Malformed cursors give an error instead of starting over from the first page; the last one
    // starts with a number too large for 64 bits.
    for (const char* junk : {"", "x", "1-", "-1", "99999999999999999999-1"}) {
        SCOPED_TRACE(junk);
        EXPECT_FALSE(stats::search(index, {"奇数"}, std::string(junk)));
    }
}

TEST_F(IndexTest, AHundredThousandRecords) {
    std::string lines;
    // i % 1000 == 7 picks 7, 1007 and so on up to 99007, which makes 100 rare texts among the
    // 100,000.
    for (std::uint64_t i = 0; i < 100'000; ++i)
        lines += line_of(Record{i, 10, 3, i % 1000 == 7 ? fmt::format("罕见词 No.{}", i) : "普通的一句话 Text"});
    append_bytes(home.history(), lines + "{broken\n");
    index.refresh(home.history());
    ASSERT_EQ(index.size(), 100'000u);
    // The broken last line adds nothing: 100,000 records of 10 ms and 3 characters each give
    // 1,000,000 and 300,000.
    EXPECT_EQ(index.summary(), (stats::Summary{100'000, 1'000'000, 300'000}));
    auto page = stats::search(index, {"罕见词 no."}, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 100u);
    // No limit is passed, so the default page size of 50 applies while the total still counts all
    // 100.
    ASSERT_EQ(page->results.size(), 50u);
    EXPECT_EQ(page->results.front().text, "罕见词 No.99007");
    auto all = stats::search(index, {"text"}, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total, 99'900u);
}

// Exported times are local, so the zone is fixed first: 1715736605 is 01:30:05 UTC and must print
// as 09:30:05.
TEST(Export, EachFormatKeepsEveryTextIntact) {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    const std::vector<Record> records = {
        {1715736605, 3400, 6, "普通,逗号", 820, true},
        {1715736700, 1200, 12, "他说\"好\"\r\n第二行 🎉", std::nullopt, false},
        {1715736800, 61'000, 8, "# 不是标题 *也不是* <b>"},
    };
    // Builds a new Exporter for each format, so no header or row carries over; take() is called
    // once all records are in.
    const auto render = [&](stats::ExportFormat f) {
        stats::Exporter e(f);
        for (const auto& r : records) e.add(r);
        return e.take();
    };
    // The output opens with a byte order mark and rows end in CRLF. A comma, quote or line break
    // puts the text in quotes, with inner quotes doubled, while the third text needs none. Unset
    // latency and polished become empty fields, which keeps unset distinct from false.
    EXPECT_EQ(render(stats::ExportFormat::Csv),
              "\xEF\xBB\xBF"
              "time,ts,duration_ms,chars,latency_ms,polished,text\r\n"
              "2024-05-15 09:30:05,1715736605,3400,6,820,true,\"普通,逗号\"\r\n"
              "2024-05-15 09:31:40,1715736700,1200,12,,false,\"他说\"\"好\"\"\r\n第二行 🎉\"\r\n"
              "2024-05-15 09:33:20,1715736800,61000,8,,,# 不是标题 *也不是* <b>\r\n");
    // Reading the export back must give equal records, unset fields and the CRLF inside a text
    // included.
    EXPECT_EQ(stats::parse_history(render(stats::ExportFormat::Jsonl)), records);
    // Durations drop the fraction: 3400 ms is 3 秒 and 61,000 ms is 1 分 1 秒. Unset fields are left
    // out of the details line. A line break in the text becomes a backslash and a new quoted line,
    // and characters with a meaning in Markdown are escaped so they show as typed.
    EXPECT_EQ(render(stats::ExportFormat::Markdown),
              "# Dictova 听写记录\n"
              "\n## 2024-05-15 09:30:05\n\n录音 3 秒 · 6 字 · 耗时 820 ms · 已润色\n\n> 普通,逗号\n"
              "\n## 2024-05-15 09:31:40\n\n录音 1 秒 · 12 字 · 原文\n\n> 他说\"好\"\\\n> 第二行 🎉\n"
              "\n## 2024-05-15 09:33:20\n\n录音 1 分 1 秒 · 8 字\n\n> \\# 不是标题 \\*也不是\\* \\<b\\>\n");
    EXPECT_EQ(stats::export_format("md"), stats::ExportFormat::Markdown);
    EXPECT_EQ(stats::export_format("xlsx"), std::nullopt);
}

// Folding keeps the byte length, so an offset into the folded text is also valid in the original.
TEST(Folding, LatinLettersOnlyAndLengthKept) {
    struct Row {
        std::string in, want;
    };
    // × lies among the accented capitals in Unicode but is no letter, so it stays. İ, ı and the
    // fullwidth letters are left alone as well. Ÿ and ÿ are far apart in Unicode yet both take two
    // bytes. After 63 x's, the two bytes of À fall on either side of offset 64.
    const Row rows[] = {
        {"ABC xyz", "abc xyz"},
        {"ÀÉÎÕÜ ×", "àéîõü ×"},
        {"ŁÓDŹ ŒUVRE Ÿ", "łódź œuvre ÿ"},
        {"İ ı", "İ ı"},
        {"中文 ＡＢＣ 🎉", "中文 ＡＢＣ 🎉"},
        // Long enough that whole blocks with nothing to fold are passed over.
        {std::string(63, 'x') + "ÀB" + std::string(70, 'y') + "Ÿ", std::string(63, 'x') + "àb" + std::string(70, 'y') + "ÿ"},
        {repeated("中文", 40) + "ÉCOLE", repeated("中文", 40) + "école"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(stats::fold_latin(row.in), row.want);
        EXPECT_EQ(stats::fold_latin(row.in).size(), row.in.size());
    }
}

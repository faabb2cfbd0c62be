// The take folder on a real file system: headers, ids, crash recovery, the cap, and files that are
// not what they claim to be.

#include "support/log_capture.hpp"

#include "takes/take_store.hpp"
#include "takes/wav_header.hpp"

#include "voxlet_core/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

using namespace dictova::takes;
namespace fs = std::filesystem;

namespace {

// Each test gets its own folder, so takes from one test can't show up in another's list. The path
// handed out is a "takes" subfolder that the constructor leaves uncreated: the store or
// write_bytes has to make it, which lets a test check the mode the store gives it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string;
        // afterwards it holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "dictova-takes-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = fs::path(tmpl) / "takes";
    }
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_.parent_path(), ec);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// A file that can't be opened reads as an empty vector, not as an error.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // whole file is on disk when the function returns. An empty vector still creates a file, of
    // zero bytes.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The bytes step by 7 and wrap at 256 (1, 8, 15, ...). As 7 is odd, 256 bytes in a row all differ,
// so a lost or shifted byte shows up in a comparison.
std::vector<std::uint8_t> pcm(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// A whole take file as a crash leaves it: our header still claiming `claimed` data bytes.
std::vector<std::uint8_t> take_file(std::uint32_t claimed, const std::vector<std::uint8_t>& data) {
    // The claimed size is deliberately not tied to data.size(): take_file(0, pcm(100)) is 144
    // bytes long, but its header says 0.
    auto h = wav_header(claimed);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Reads four little-endian bytes, so 00 7d 00 00 gives 32000. The caller must make sure that at +
// 3 is inside the vector. The top byte is cast before its shift because a value of 128 or more
// shifted by 24 doesn't fit in an int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST(WavHeader, JudgesEveryKindOfFile) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> head;
        std::uint64_t file_size;
        HeaderCheck want;
    };
    // Changes one header byte. The Foreign rows built with it claim 0 bytes in a 44-byte file, so
    // the sizes agree and only the changed field can decide the verdict.
    auto with = [](std::uint32_t claimed, std::size_t at, std::uint8_t value) {
        auto h = wav_header(claimed);
        h[at] = value;
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    auto plain = [](std::uint32_t claimed) {
        auto h = wav_header(claimed);
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    // Offsets are those of the WAV header: 20 is the format (3 is float), 22 the channel count, 24
    // the sample rate. 16000 is 0x3e80, so putting 0x7d at offset 25 makes it 0x7d80, or 32128. A
    // size that disagrees with our own header means NeedsRepair, in either direction; 3201 bytes
    // against a claim of 3200 is enough.
    const Row rows[] = {
        {"complete", plain(3200), 44 + 3200, HeaderCheck::Valid},
        {"empty take", plain(0), 44, HeaderCheck::Valid},
        {"cut short by a crash", plain(0), 44 + 3200, HeaderCheck::NeedsRepair},
        {"claims more than is there", plain(6400), 44 + 3200, HeaderCheck::NeedsRepair},
        {"half a sample at the end", plain(3200), 44 + 3201, HeaderCheck::NeedsRepair},
        {"stereo", with(0, 22, 2), 44, HeaderCheck::Foreign},
        {"another rate", with(0, 25, 0x7d), 44, HeaderCheck::Foreign},
        {"float format", with(0, 20, 3), 44, HeaderCheck::Foreign},
        {"not RIFF", with(0, 0, 'X'), 44, HeaderCheck::Foreign},
        {"shorter than a header", std::vector<std::uint8_t>(10, 0), 10, HeaderCheck::Foreign},
        {"nothing", {}, 0, HeaderCheck::Foreign},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check_header(r.head, r.file_size), r.want);
    }
}

TEST(WavHeader, IsTheStandardLayoutForSixteenKilohertzMono) {
    const auto h = wav_header(32'000);
    const std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    EXPECT_EQ(le32(b, 4), 36u + 32'000u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 24), 16'000u);
    // Bytes per second: 16000 samples of 2 bytes on one channel. It equals the data size here only
    // because the test takes exactly one second of audio.
    EXPECT_EQ(le32(b, 28), 32'000u);
    EXPECT_EQ(b[22], 1);
    EXPECT_EQ(b[34], 16);
    EXPECT_EQ(le32(b, 40), 32'000u);
}

TEST(TakeStore, OnlyGeneratedIdsNameATake) {
    struct Row {
        const char* id;
        bool valid;
    };
    // An id is decimal digits, a dash and exactly eight lowercase hex digits. The digits are
    // bounded too: 13 pass and 17 don't. Anything around a good id, such as a path part or an
    // extension, spoils it.
    const Row rows[] = {
        {"1765800000123-0a1b2c3d", true},
        {"1-ffffffff", true},
        {"", false},
        {"-0a1b2c3d", false},
        {"1765800000123-0A1B2C3D", false},
        {"1765800000123-0a1b2c3", false},
        {"1765800000123-0a1b2c3d0", false},
        {"../1765800000123-0a1b2c3d", false},
        {"1765800000123-0a1b2c3d/..", false},
        {"1765800000123-0a1b2c3d.wav", false},
        {"17658x0000123-0a1b2c3d", false},
        {"12345678901234567-0a1b2c3d", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(TakeStore::valid_id(r.id), r.valid);
    }
    TempDir t;
    TakeStore store(t.dir());
    // Ids become file names, so the methods that take one must refuse a bad id themselves, as an
    // ordinary failure, without relying on the caller to have asked valid_id.
    EXPECT_FALSE(store.remove("../../etc/passwd"));
    EXPECT_FALSE(store.mark_failed("../x", "cause"));
    EXPECT_EQ(store.find("../x"), std::nullopt);
}

TEST(TakeStore, AFileIsWrittenPrivatelyAndCompletedOnClose) {
    TempDir t;
    TakeStore store(t.dir());
    auto file = store.begin();
    ASSERT_TRUE(file) << file.error().chain();
    const auto id = file->id();
    EXPECT_TRUE(TakeStore::valid_id(id));
    // 10600 bytes, appended as 3200 and then 7400, so appends need not be of equal size.
    const auto data = pcm(3200 * 3 + 1000);
    ASSERT_TRUE(file->append(std::span(data).first(3200)));
    ASSERT_TRUE(file->append(std::span(data).subspan(3200)));
    auto closed = file->close();
    ASSERT_TRUE(closed);
    // close() reports the audio bytes alone, without the 44 of the header.
    EXPECT_EQ(*closed, data.size());

    struct stat st {};
    ASSERT_EQ(::stat(store.wav_path(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(t.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto bytes = bytes_of(store.wav_path(id));
    EXPECT_EQ(check_header(bytes, bytes.size()), HeaderCheck::Valid);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()), data);

    // Still being decided: not a failed take yet.
    EXPECT_TRUE(store.list().empty());
    ASSERT_TRUE(store.mark_failed(id, "语音识别失败:服务忙"));
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].cause, "语音识别失败:服务忙");
    // Integer division rounds down: 10600 * 1000 / 32000 is 331 ms.
    EXPECT_EQ(listed[0].duration_ms, data.size() * 1000 / 32'000);
    EXPECT_TRUE(listed[0].readable);
    ASSERT_TRUE(store.remove(id));
    EXPECT_FALSE(fs::exists(store.wav_path(id)));
    EXPECT_TRUE(store.list().empty());
}

// A kill leaves a header that claims no data: the next start repairs it from the file's length
// and keeps the take as failed.
TEST(TakeStore, RecoveryRepairsTakesCutShortByACrash) {
    TempDir t;
    TakeStore store(t.dir());
    const auto data = pcm(32'000);
    const std::string id = "1765800000123-0a1b2c3d";
    auto file = take_file(0, data);
    file.push_back(0x55);  // half a sample written as the process died
    write_bytes(store.wav_path(id), file);
    dictova::test_support::LogCapture log(false);

    store.recover();

    const auto bytes = bytes_of(store.wav_path(id));
    EXPECT_EQ(check_header(bytes, bytes.size()), HeaderCheck::Valid);
    // The file held 32001 bytes of audio. Repair has to cut the odd byte off the file as well as
    // write 32000 into the header, or the two would still disagree.
    EXPECT_EQ(le32(bytes, 40), data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 44, bytes.end()), data);
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    // The start time comes from the id: 1765800000123 ms becomes 1765800000 s. 32000 bytes at
    // 32000 a second last 1000 ms.
    EXPECT_EQ(listed[0], (TakeInfo{id, 1765800000, 1000, std::string(kCrashedCause), true}));
    // A zero wait means the line must already be there when recover() returns.
    EXPECT_TRUE(log.wait_for("[takes] 找到上次意外中断的录音 1765800000123-0a1b2c3d", std::chrono::seconds(0)));
}

// A take cut before its first sample (the file made, or only its header written) holds nothing to
// retry: recovery drops it, as a dictation that ends without audio keeps nothing.
TEST(TakeStore, RecoveryDropsTakesCutBeforeAnyAudio) {
    TempDir t;
    TakeStore store(t.dir());
    const std::string no_bytes = "1765800000100-00000001", header_only = "1765800000200-00000002";
    write_bytes(store.wav_path(no_bytes), {});
    write_bytes(store.wav_path(header_only), take_file(0, {}));
    dictova::test_support::LogCapture log(false);

    store.recover();

    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(fs::exists(store.wav_path(no_bytes)));
    EXPECT_FALSE(fs::exists(store.wav_path(header_only)));
    EXPECT_TRUE(log.wait_for("[takes] 上次意外中断的录音 1765800000200-00000002 没有音频,已删除", std::chrono::seconds(0)));
}

// A cause is kept and listed at a readable length, whoever wrote it (an older version kept whole
// megabyte service answers).
TEST(TakeStore, CausesAreCutToALine) {
    TempDir t;
    TakeStore store(t.dir());
    const std::string id = "1765800000123-0a1b2c3d", old = "1765800000300-0a1b2c3e";
    write_bytes(store.wav_path(id), take_file(200, pcm(200)));
    write_bytes(store.wav_path(old), take_file(200, pcm(200)));
    const std::string huge(4 << 20, 'e');
    // This cause goes through mark_failed, so it must be cut before it is written.
    ASSERT_TRUE(store.mark_failed(id, "ASR 服务端错误: " + huge));
    // This one is written past the store, so its file stays 4 MiB long and the cut has to happen
    // when list() reads it.
    ASSERT_TRUE(voxlet_core::fs::write_atomically(t.dir() / (old + ".json"),
                                                  nlohmann::json{{"cause", huge}}.dump(), 0600));

    EXPECT_LT(fs::file_size(t.dir() / (id + ".json")), 2000u);
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& take : listed) {
        EXPECT_LT(take.cause.size(), 2000u) << take.id;
        // The ellipsis is three bytes in UTF-8, hence the last 3.
        EXPECT_EQ(take.cause.substr(take.cause.size() - 3), "…") << take.id;
    }
}

// Two programs (the tray and dictova-cli) retrying one take at once: each has its own store, and
// only one claim holds. A take removed meanwhile cannot be claimed nor marked failed again.
TEST(TakeStore, AClaimHoldsAcrossStoresAndATakeGoneStaysGone) {
    TempDir t;
    TakeStore tray(t.dir()), cli(t.dir());
    const std::string id = "1765800000123-0a1b2c3d";
    write_bytes(tray.wav_path(id), take_file(200, pcm(200)));
    {
        auto held = tray.claim(id);
        ASSERT_TRUE(held);
        EXPECT_FALSE(cli.claim(id));
        EXPECT_FALSE(tray.claim(id));
        // Moving hands the claim over. The moved-from object must not release it, and the claim
        // ends only when the inner block does.
        auto moved = std::move(*held);
        EXPECT_FALSE(cli.claim(id));
    }
    // The claim returned here is a temporary and is gone after this statement, so the remove below
    // runs with no claim held.
    EXPECT_TRUE(cli.claim(id));

    ASSERT_TRUE(tray.remove(id));
    EXPECT_FALSE(cli.claim(id));
    EXPECT_FALSE(cli.mark_failed(id, "重试失败:网络错误"));
    // A refused mark must not leave a cause file behind without its take.
    EXPECT_FALSE(fs::exists(t.dir() / (id + ".json")));
    EXPECT_TRUE(cli.list().empty());
}

// Files that are not takes are left alone; a take whose header is not ours is listed as unreadable.
TEST(TakeStore, ForeignAndCorruptFilesNeverBreakTheList) {
    TempDir t;
    TakeStore store(t.dir());
    write_bytes(t.dir() / "notes.txt", {'h', 'i'});
    // The content is a good take cut short; the name alone keeps recovery away from it.
    write_bytes(t.dir() / "holiday.wav", take_file(0, pcm(100)));
    write_bytes(t.dir() / "1765800000999-zzzzzzzz.wav", take_file(0, pcm(100)));
    const std::string corrupt = "1765800000123-0a1b2c3d";
    write_bytes(store.wav_path(corrupt), pcm(500));
    const std::string tiny = "1765800000200-00000001";
    // Three bytes are too few for a header, but the file isn't empty: it is kept and listed as
    // unreadable, while a file of zero bytes is dropped.
    write_bytes(store.wav_path(tiny), {1, 2, 3});
    fs::create_directories(t.dir() / "1765800000300-00000002.wav");  // a folder named like a take
    write_bytes(t.dir() / "1765800000400-00000003.json", {'{'});     // a cause without its take
    dictova::test_support::LogCapture log(false);

    store.recover();

    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& take : listed) {
        EXPECT_FALSE(take.readable) << take.id;
        EXPECT_EQ(take.cause, kUnreadableCause);
    }
    EXPECT_EQ(listed[0].id, tiny);  // newest first
    EXPECT_EQ(listed[1].id, corrupt);
    EXPECT_EQ(bytes_of(store.wav_path(corrupt)), pcm(500));  // not "repaired" into something else
    EXPECT_TRUE(fs::exists(t.dir() / "notes.txt"));
    EXPECT_TRUE(fs::exists(t.dir() / "holiday.wav"));
    ASSERT_TRUE(store.remove(corrupt));
    EXPECT_EQ(store.list().size(), 1u);
}

TEST(TakeStore, TheCapRemovesTheOldestFirst) {
    TempDir t;
    // One take is 44 + 32000 bytes of WAV plus 14 of cause file, 32058 in all.
    const auto one = take_file(32'000, pcm(32'000)).size() + std::string(R"({"cause":"x"})"
                                                                         "\n")
                                                                 .size();
    // The cap is 64126 bytes. Four takes are 128232, three are 96174 and two are 64116, so exactly
    // two must go.
    TakeStore store(t.dir(), 2 * one + 10);
    // 999 is the oldest as a number but sorts last as text, so comparing ids as strings would keep
    // the wrong take.
    const std::vector<std::string> ids = {"999-00000001", "1765800000100-00000002", "1765800000200-00000003",
                                          "1765800000300-00000004"};
    for (const auto& id : ids) {
        write_bytes(store.wav_path(id), take_file(32'000, pcm(32'000)));
        ASSERT_TRUE(store.mark_failed(id, "x"));
    }
    // Capturing starts after the takes are marked, so the two lines counted below come from
    // enforce_cap, one for each take removed.
    dictova::test_support::LogCapture log(false);

    store.enforce_cap();

    std::vector<std::string> left;
    for (const auto& take : store.list()) left.push_back(take.id);
    EXPECT_EQ(left, (std::vector<std::string>{ids[3], ids[2]}));
    EXPECT_EQ(log.count("[takes] 录音目录超过上限"), 2u);
    EXPECT_TRUE(log.wait_for("已删除最早的录音 999-00000001", std::chrono::seconds(0)));
    EXPECT_TRUE(log.wait_for("已删除最早的录音 1765800000100-00000002", std::chrono::seconds(0)));
}

// dictova-cli as a user runs it: a real process, spoken WAVs made with espeak-ng and sox in many
// formats, and dictova-peer as the cloud.

#include "audio/resampler.hpp"
#include "audio/sample_convert.hpp"
#include "audio/wav.hpp"
#include "support/cli_process.hpp"
#include "support/dictation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace dictova;
using namespace dictova::test_support;
using nlohmann::json;

namespace {

// ASSERT_EQ returns from this function only. After a failed command the test is marked failed, but
// the caller carries on with its next line.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The PCM the capture path must make of a WAV, decoded here independently of the CLI.
std::vector<std::uint8_t> pcm_of(const audio::Wav& wav) {
    // Samples stay interleaved in file order; expected_pcm receives the channel count and rate
    // along with them. The data must be a whole number of samples, because the loops step by
    // sample width and le reads all of a sample's bytes.
    std::vector<float> f;
    const auto* p = wav.data.data();
    const std::size_t n = wav.data.size();
    // Builds the value byte by byte, so the result does not depend on the host's byte order: 34 12
    // gives 0x1234. The upper bits stay zero, and the casts at the call sites bring back the sign.
    auto le = [&](std::size_t at, int bytes) {
        std::uint64_t u = 0;
        for (int b = 0; b < bytes; ++b) u |= std::uint64_t{p[at + b]} << (8 * b);
        return u;
    };
    switch (wav.format) {
        case audio::WavSampleFormat::U8:
            for (std::size_t i = 0; i < n; ++i) f.push_back(audio::to_float(p[i]));
            break;
        case audio::WavSampleFormat::I16:
            for (std::size_t i = 0; i < n; i += 2) f.push_back(audio::to_float(static_cast<std::int16_t>(le(i, 2))));
            break;
        case audio::WavSampleFormat::I24:
            // The shift moves the 24 bits to the top of the word, so that bit 23 becomes the sign
            // bit and the sample has the int32_t scale: 0xffffff becomes 0xffffff00, which is
            // -256. It is done unsigned and cast afterwards.
            for (std::size_t i = 0; i < n; i += 3)
                f.push_back(audio::to_float(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(i, 3)) << 8)));
            break;
        case audio::WavSampleFormat::I32:
            for (std::size_t i = 0; i < n; i += 4) f.push_back(audio::to_float(static_cast<std::int32_t>(le(i, 4))));
            break;
        case audio::WavSampleFormat::F32:
            for (std::size_t i = 0; i < n; i += 4)
                f.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(le(i, 4))));
            break;
        case audio::WavSampleFormat::F64:
            for (std::size_t i = 0; i < n; i += 8) f.push_back(audio::to_float(std::bit_cast<double>(le(i, 8))));
            break;
    }
    return expected_pcm(f, wav.sample_rate, wav.channels);
}

// GoogleTest builds a new fixture for each test, so the home, the peer's log and its script start
// afresh every time, but are shared by all CLI runs within one test.
class Transcribe : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that every later run_cli finds the peer's settings in the environment.
        use_peer(home_.env(), peer_);
        speech_ = home_.dir() / "speech.wav";
        sh("espeak-ng -w '" + speech_.string() + "' 'the quick brown fox jumps over the lazy dog'");
    }
    // sox reads options placed before a file name as belonging to that file, so sox_args describe
    // the output. The path is returned even if sox failed.
    std::filesystem::path convert(const std::string& name, const std::string& sox_args) {
        const auto out = home_.dir() / name;
        sh("sox '" + speech_.string() + "' " + sox_args + " '" + out.string() + "'");
        return out;
    }

    TempHome home_;
    // The polish reply echoes its input, so 整理:敏捷的棕色狐狸 on standard output proves that the
    // transcript went through the polish request and was not just a fixed answer.
    peer::testing::PeerProcess peer_{
        peer_options(true, {{"asr", {{"transcript", "敏捷的棕色狐狸"}}}, {"polish", {{"reply", "整理:{input}"}}}})};
    std::filesystem::path speech_;
};

}  // namespace

TEST_F(Transcribe, EveryPcmLayoutReachesThePeerWholeAndComesBackPolished) {
    struct Row {
        const char* name;
        std::string sox_args;
        audio::WavSampleFormat format;
    };
    const Row rows[] = {
        {"espeak's own 22.05 kHz 16-bit", "", audio::WavSampleFormat::I16},
        {"8 kHz unsigned 8-bit", "-r 8000 -b 8 -e unsigned-integer", audio::WavSampleFormat::U8},
        {"44.1 kHz stereo 24-bit", "-r 44100 -c 2 -b 24 -e signed-integer", audio::WavSampleFormat::I24},
        {"48 kHz stereo 32-bit", "-r 48000 -c 2 -b 32 -e signed-integer", audio::WavSampleFormat::I32},
        {"16 kHz float", "-r 16000 -b 32 -e floating-point", audio::WavSampleFormat::F32},
        {"96 kHz 6-channel double (extensible)", "-r 96000 -c 6 -b 64 -e floating-point", audio::WavSampleFormat::F64},
    };
    // Serves as file number and as index into the peer's log, which keeps growing as the rows run:
    // the third row expects three sessions and reads sessions[2].
    std::size_t session = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = convert(std::string("in-") + std::to_string(session) + ".wav", r.sox_args);
        auto wav = audio::read_wav_file(file);
        ASSERT_TRUE(wav) << wav.error().chain();
        // Makes sure that sox wrote the layout the row is named for; otherwise the row would pass
        // while exercising another decoder.
        ASSERT_EQ(wav->format, r.format);

        const auto run = run_cli({"transcribe", file.string()}, home_.dir());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "整理:敏捷的棕色狐狸\n");
        EXPECT_NE(run.err.find("[asr] 终稿:敏捷的棕色狐狸"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("[polish] 完成:整理:敏捷的棕色狐狸"), std::string::npos) << run.err;

        const auto sessions = peer_.log()["asr"];
        // Exactly one new session for each run, so a silent retry would fail here too.
        ASSERT_EQ(sessions.size(), session + 1);
        const auto pcm = pcm_of(*wav);
        // The size shows lost or added audio, the checksum altered or reordered audio. A missing
        // field reads as 0 and fails the comparison instead of throwing.
        EXPECT_EQ(sessions[session].value("pcm_bytes", 0u), pcm.size());
        EXPECT_EQ(sessions[session].value("pcm_crc32", 0u), peer::testing::pcm_crc32(pcm));
        ++session;
    }
}

TEST_F(Transcribe, RawSkipsPolishing) {
    const auto run = run_cli({"transcribe", "--raw", speech_.string()}, home_.dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "敏捷的棕色狐狸\n");
    EXPECT_EQ(run.err.find("[polish]"), std::string::npos);
    const auto log = peer_.log();
    // The missing log line alone would not prove that nothing was sent, so the peer's record of
    // requests is checked for the polish path as well. Other requests are allowed.
    for (const auto& r : log["http"]) EXPECT_NE(r.value("path", ""), "/api/v3/responses");
}

// --partials: each running transcript on standard error as it comes, with the time since the
// first block; standard output keeps only the polished text.
TEST_F(Transcribe, PartialsAreWrittenAsTheyComeWithTheirTime) {
    const auto run = run_cli({"transcribe", "--partials", speech_.string()}, home_.dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "整理:敏捷的棕色狐狸\n");
    // Group 1 is the time in seconds with two decimals, group 2 the text. regex_match needs the
    // whole line to fit, which passes over the other log lines.
    const std::regex line(R"(\[识别中 (\d+\.\d\d) 秒\] (.*))");
    std::vector<std::pair<double, std::string>> partials;
    std::istringstream lines(run.err);
    for (std::string l; std::getline(lines, l);)
        if (std::smatch m; std::regex_match(l, m, line)) partials.emplace_back(std::stod(m[1]), m[2]);
    // Must stop the test when it fails, as front() and back() below need a non-empty vector.
    ASSERT_GE(partials.size(), 3u) << run.err;
    // Times may repeat but not go back, and each transcript must extend the one before it, as 敏捷
    // extends 敏.
    for (std::size_t i = 1; i < partials.size(); ++i) {
        EXPECT_GE(partials[i].first, partials[i - 1].first);
        EXPECT_TRUE(partials[i].second.starts_with(partials[i - 1].second)) << partials[i].second;
    }
    EXPECT_EQ(partials.front().second, "敏");
    EXPECT_EQ(partials.back().second, "敏捷的棕色狐狸");
    // Without the option, none.
    const auto quiet = run_cli({"transcribe", speech_.string()}, home_.dir());
    EXPECT_EQ(quiet.err.find("[识别中"), std::string::npos);
}

// A polish answer of any shape or size ends in the raw text and one short log line; a 400 KB answer
// nested 200,000 deep once overflowed the stack when the error text dumped it.
TEST_F(Transcribe, AHostilePolishAnswerFallsBackToTheRawText) {
    // The first body is refused for its depth. The second is valid JSON with no text in it, and
    // its log line quotes only the first 80 characters: 24 up to the opening quote of the padding,
    // then 56 of the x. The backslashes come from quoting and are not part of the 80.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"output":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
         "[polish] 失败,降级用 ASR 原文:响应体不是有效的 JSON: nesting deeper than 64 levels\n"},
        {R"({"output":[],"padding":")" + std::string(400'000, 'x') + "\"}",
         R"([polish] 失败,降级用 ASR 原文:Ark 返回中没有 output_text: "{\"output\":[],\"padding\":\")" +
             std::string(56, 'x') + "\"…\n"},
    };
    for (const auto& [body, line] : rows) {
        SCOPED_TRACE(line);
        // Replaces the whole script, so the transcript has to be given again; body sends the text
        // as it stands in place of a composed reply.
        peer_.set_script({{"asr", {{"transcript", "敏捷的棕色狐狸"}}}, {"polish", {{"body", body}}}});
        const auto run = run_cli({"transcribe", speech_.string()}, home_.dir());
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_EQ(run.out, "敏捷的棕色狐狸\n");
        EXPECT_NE(run.err.find(line), std::string::npos) << run.err.substr(0, 2000);
        // Finding the short line does not rule out a dump elsewhere, so the total is bounded too,
        // far below the 400 KB body.
        EXPECT_LT(run.err.size(), 4000u);
    }
}

// Status 1 means that the work failed, 2 that the command line was wrong. Both leave standard
// output empty, so a script reading it never takes an error for a transcript.
TEST_F(Transcribe, FailuresExitNonZeroWithTheirCause) {
    const auto text_file = home_.dir() / "notes.wav";
    std::ofstream(text_file) << "not audio at all";
    const auto alaw = convert("alaw.wav", "-e a-law");
    const auto too_long = home_.dir() / "long.wav";
    // With -n there is no input file, and trim makes 301 seconds of silence, one over the limit of
    // 300. At 8 kHz, mono, 8-bit that is about 2.4 MB.
    sh("sox -n -r 8000 -c 1 -b 8 '" + too_long.string() + "' trim 0 301");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string needle;
    };
    const Row rows[] = {
        {"not a wav", {"transcribe", text_file.string()}, 1, "不是 WAV 文件:缺少 RIFF 头"},
        {"a-law", {"transcribe", alaw.string()}, 1, "不支持的 WAV 编码:A-law(格式码 0x0006)"},
        {"missing file", {"transcribe", (home_.dir() / "nope.wav").string()}, 1, "No such file or directory"},
        {"longer than a dictation", {"transcribe", too_long.string()}, 1, "超过单次听写上限 300 秒"},
        {"no file", {"transcribe"}, 2, "缺少 WAV 文件"},
        {"unknown flag", {"transcribe", "--fast", speech_.string()}, 2, "多余的参数 --fast"},
        {"unknown command", {"speak"}, 2, "未知命令 speak"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto run = run_cli(r.args, home_.dir());
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(r.needle), std::string::npos) << run.err;
    }
    // Holds for all the rows together: each was turned down before a recognition session was
    // opened.
    EXPECT_TRUE(peer_.log()["asr"].empty());
}

TEST_F(Transcribe, RecognitionAndConfigurationFailuresNameTheirCause) {
    // The peer answers the first message with an error, and the same script serves the retry. So
    // one run yields both the retry notice and, after the second refusal, the final error with the
    // server's body.
    peer_.set_script(
        {{"asr", {{"first", {{"send", "error"}, {"code", 45000001}, {"message", R"({"error":"bad params"})"}}}}}});
    auto run = run_cli({"transcribe", speech_.string()}, home_.dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("[asr] 识别失败,重试 1 次:ASR 握手被拒: code=45000001"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(R"(dictova-cli: 语音识别失败:ASR 握手被拒: code=45000001 body={"error":"bad params"})"),
              std::string::npos)
        << run.err;

    // The error script is still in place, but without the key the run has to fail while loading
    // its configuration, with a different message.
    home_.env().unset("DOUBAO_APP_KEY");
    run = run_cli({"transcribe", speech_.string()}, home_.dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("dictova-cli: 无法加载配置: "), std::string::npos) << run.err;
}

// Other audio lowered while recording, against a private PulseAudio daemon with a null sink and
// real players (pacat): lowered and put back, a stream started meanwhile lowered too, one the user
// changed left alone; and after a kill -9 mid-recording, put back at the next start.
#include "audio/ducking.hpp"
#include "platform/pulse/playback_volumes.hpp"
#include "pulse_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using dictova::audio::Ducker;
using dictova::platform::PlaybackStream;
using dictova::test_support::run;

// Checks Ducker against what the server itself reports: each case starts pacat players, waits
// until their streams are listed, notes the stream index and compares volumes read back through
// the shared g_volumes. The fixture gives every test a fresh null sink as the default output and
// the path of the file the earlier volumes are kept in. One test does nothing in a normal run; the
// kill test starts this same executable again to run it as a child, kills it, and restores from
// the file it left.
dictova::platform::pulse::PulsePlaybackVolumes g_volumes;

// 65536 is PulseAudio's 100% volume, so a lowered stream is expected at 65536 / 4 = 16384.
constexpr std::uint32_t kFull = 65536;
constexpr std::uint32_t kLowered = kFull / 4;

// A process of its own, killed (-9) when it goes.
class Process {
public:
    // The pointers in argv and envp point into strings held by args and envs, so these have to
    // live until the spawn call returns. args must not be empty, as its first entry names the
    // program.
    explicit Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        for (auto& e : env) envs.push_back(e);
        // Pointers are taken only once envs is complete: a later push_back could move the strings
        // and leave them dangling.
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        // A failed spawn leaves pid_ unspecified; -1 turns kill9() into a no-op.
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Process() { kill9(); }
    void kill9() {
        // kill() with 0 or -1 would signal a whole process group or every process of the user. The
        // check also lets the destructor run after an explicit kill9().
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Once reaped, the number may belong to another process.
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// /dev/zero never ends, so the stream stays until its Process is destroyed.
Process player(const std::string& name) {
    return Process({"pacat", "--playback", "--format=s16le", "--rate=16000", "--channels=1", "--client-name=" + name,
                    "/dev/zero"});
}

// Polls for about five seconds. On a timeout it returns whatever is listed, possibly nothing, so
// callers check the size themselves.
std::vector<PlaybackStream> wait_streams(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        auto s = g_volumes.streams();
        if (s && s->size() >= n) return *s;
        std::this_thread::sleep_for(10ms);
    }
    return g_volumes.streams().value_or(std::vector<PlaybackStream>{});
}

// One value per channel; empty if the stream is gone or the list can't be read, which matches no
// expected volume.
std::vector<std::uint32_t> volume_of(std::uint32_t index) {
    for (const auto& s : g_volumes.streams().value_or(std::vector<PlaybackStream>{}))
        if (s.index == index) return s.volume;
    return {};
}

// Compares with a single value, so it suits mono streams like those of player().
bool wait_volume(std::uint32_t index, std::uint32_t v) {
    for (int i = 0; i < 500; ++i) {
        if (volume_of(index) == std::vector<std::uint32_t>{v}) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Ducking : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dictova::test_support::pulse_dir().empty());
        // pactl prints the index of the loaded module, which TearDown needs to unload it.
        sink_ = run("pactl load-module module-null-sink sink_name=duck_out rate=16000 channels=1");
        run("pactl set-default-sink duck_out");
        saved_ = std::filesystem::path(dictova::test_support::pulse_dir()) / "ducked.json";
    }
    void TearDown() override { run("pactl unload-module " + sink_); }
    std::string sink_;
    std::filesystem::path saved_;
};

TEST_F(Ducking, LoweredWhileRecordingPutBackAfterAndUserChangesKept) {
    auto first = player("first");
    auto streams = wait_streams(1);
    ASSERT_EQ(streams.size(), 1u);
    const auto a = streams[0].index;
    ASSERT_EQ(streams[0].volume, std::vector<std::uint32_t>{kFull});

    Ducker ducker(g_volumes, saved_);
    ducker.duck();
    EXPECT_EQ(volume_of(a), std::vector<std::uint32_t>{kLowered});
    EXPECT_TRUE(std::filesystem::exists(saved_)) << "the volumes before were not kept on disk";

    // A stream that starts while recording is lowered too; one the user turns meanwhile stays.
    auto second = player("second");
    streams = wait_streams(2);
    ASSERT_EQ(streams.size(), 2u);
    // The order of the list is not relied on.
    const auto b = streams[0].index == a ? streams[1].index : streams[0].index;
    EXPECT_TRUE(wait_volume(b, kLowered)) << "the stream started while recording was not lowered";
    // 50000 differs from both kFull and kLowered, so a restore that overwrote the user's setting
    // would show.
    run("pactl set-sink-input-volume " + std::to_string(a) + " 50000");

    ducker.restore();
    EXPECT_EQ(volume_of(a), std::vector<std::uint32_t>{50000});
    EXPECT_EQ(volume_of(b), std::vector<std::uint32_t>{kFull});
    EXPECT_FALSE(std::filesystem::exists(saved_));

    // Once restored, new streams are no business of it.
    auto third = player("third");
    streams = wait_streams(3);
    for (const auto& s : streams) {
        // This one still has the user's 50000.
        if (s.index == a) continue;
        EXPECT_EQ(s.volume, std::vector<std::uint32_t>{kFull});
    }
}

// The child: lowers and waits to be killed.
TEST_F(Ducking, ChildLowersAndIsKilled) {
    // Without this a plain run of the suite would sleep for a minute. The variable's value is the
    // path of the file to save to.
    if (!std::getenv("DICTOVA_DUCK_CHILD")) GTEST_SKIP() << "run by KilledMidRecordingIsPutBackAtTheNextStart";
    Ducker ducker(g_volumes, std::getenv("DICTOVA_DUCK_CHILD"));
    ducker.duck();
    std::this_thread::sleep_for(60s);
}

TEST_F(Ducking, KilledMidRecordingIsPutBackAtTheNextStart) {
    auto music = player("music");
    const auto streams = wait_streams(1);
    ASSERT_EQ(streams.size(), 1u);
    const auto index = streams[0].index;

    Process child({"/proc/self/exe", "--gtest_filter=Ducking.ChildLowersAndIsKilled"},
                  {"DICTOVA_DUCK_CHILD=" + saved_.string()});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_volume(index, kLowered)) << "the child did not lower the stream";
    child.kill9();
    // SIGKILL lets no destructor run, and the player belongs to this process, so its stream lives
    // on at 16384.
    EXPECT_EQ(volume_of(index), std::vector<std::uint32_t>{kLowered}) << "nobody put it back yet";
    ASSERT_TRUE(std::filesystem::exists(saved_));

    Ducker::restore_saved(g_volumes, saved_);
    EXPECT_EQ(volume_of(index), std::vector<std::uint32_t>{kFull});
    EXPECT_FALSE(std::filesystem::exists(saved_));
    // Nothing left to put back: a second start changes nothing.
    run("pactl set-sink-input-volume " + std::to_string(index) + " 30000");
    // If the saved volumes were still applied, 30000 would turn back into 65536.
    Ducker::restore_saved(g_volumes, saved_);
    EXPECT_EQ(volume_of(index), std::vector<std::uint32_t>{30000});
}

}  // namespace

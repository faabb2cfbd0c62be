// What the statistics window costs each time it gains focus: read and parse the whole history
// (stats::load), build the get_stats answer, and the JSON text the bridge sends to the page.
#include "commands/local.hpp"
#include "stats/stats.hpp"
#include "voxlet_core/log.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A history of `n` dictations of typical length (about 40 characters of Chinese and ASCII).
class History {
public:
    explicit History(std::int64_t n) {
        std::string t = (fs::temp_directory_path() / "dictova-bench-XXXXXX").string();
        root_ = ::mkdtemp(t.data());
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        fs::create_directories(root_ / "com.corvane.dictova");
        std::ofstream out(root_ / "com.corvane.dictova" / "history.jsonl", std::ios::binary);
        for (std::int64_t i = 0; i < n; ++i) {
            dictova::stats::Record r{1'700'000'000u + static_cast<std::uint64_t>(i) * 60, 4'200, 38,
                                     "明天下午三点在会议室开会,记得带上 Q3 的报表和 slides。"};
            out << *dictova::stats::serialize_record(r) << '\n';
        }
    }
    ~History() { fs::remove_all(root_); }

private:
    fs::path root_;
};

void quiet() {
    voxlet_core::log::set_sink([](voxlet_core::log::Stream, std::string_view) {}, false);
}

void BM_LoadAndGetStats(benchmark::State& state) {
    quiet();
    History history(state.range(0));
    for (auto _ : state) {
        auto json = dictova::commands::to_json(dictova::commands::get_stats());
        benchmark::DoNotOptimize(json);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadGetStatsAndSerialize(benchmark::State& state) {
    quiet();
    History history(state.range(0));
    for (auto _ : state) {
        auto text = dictova::commands::to_json(dictova::commands::get_stats()).dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadOnly(benchmark::State& state) {
    quiet();
    History history(state.range(0));
    for (auto _ : state) {
        auto records = dictova::stats::load();
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_LoadOnly)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndGetStats)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGetStatsAndSerialize)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

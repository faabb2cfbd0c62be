// What the statistics window costs each time it gains focus: bring the kept index in line with the
// history (nothing to read when nothing changed, the new lines after a dictation), build the
// get_stats answer and the JSON text the bridge sends to the page; a search page; the first of each
// after a start, with the index file beside the history and without it; and, for comparison, the
// plain load().
#include "commands/history.hpp"
#include "commands/local.hpp"
#include "stats/history_index.hpp"
#include "stats/stats.hpp"
#include "voxlet_core/log.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <ctime>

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
        // Recent records, a few a day and every 1000th with a rarer word, so the chart, the
        // search and its paging all have real work.
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        for (std::int64_t i = 0; i < n; ++i) {
            dictova::stats::Record r{now - static_cast<std::uint64_t>(n - i) * 600, 4'200, 38,
                                     i % 1000 == 0 ? "周报里写上 Kubernetes 升级的进度,下周一之前发出。"
                                                   : "明天下午三点在会议室开会,记得带上 Q3 的报表和 slides。",
                                     900, true};
            out << *dictova::stats::serialize_record(r) << '\n';
        }
    }
    ~History() { fs::remove_all(root_); }
    fs::path file() const { return root_ / "com.corvane.dictova" / "history.jsonl"; }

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

// After a dictation: one line more to read.
void BM_GetStatsAfterAppend(benchmark::State& state) {
    quiet();
    History history(state.range(0));
    dictova::commands::get_stats();
    for (auto _ : state) {
        state.PauseTiming();
        (void)dictova::stats::append({static_cast<std::uint64_t>(std::time(nullptr)), 1'000, 4, "又一条。", 700, false});
        state.ResumeTiming();
        auto text = dictova::commands::to_json(dictova::commands::get_stats()).dump();
        benchmark::DoNotOptimize(text);
    }
}

// The first use after the program starts: the index file read and checked against the history
// (range(1) == 1), or, without one, the whole history parsed and the index file written.
template <typename Use>
void first_after_start(benchmark::State& state, Use use) {
    quiet();
    History history(state.range(0));
    const bool with_index = state.range(1) == 1;
    (void)dictova::commands::get_stats();  // writes the index file
    for (auto _ : state) {
        state.PauseTiming();
        dictova::stats::release_shared_index();
        if (!with_index) fs::remove(dictova::stats::index_file_for(history.file()));
        state.ResumeTiming();
        use();
    }
}
void BM_StartGetStats(benchmark::State& state) {
    first_after_start(state, [] {
        auto text = dictova::commands::to_json(dictova::commands::get_stats()).dump();
        benchmark::DoNotOptimize(text);
    });
}
void BM_StartSearchRare(benchmark::State& state) {
    first_after_start(state, [] {
        auto text = dictova::commands::search_history({{"query", "kubernetes"}})->dump();
        benchmark::DoNotOptimize(text);
    });
}
void BM_StartSearchEverywhere(benchmark::State& state) {
    first_after_start(state, [] {
        auto text = dictova::commands::search_history({{"query", "会议室 SLIDES"}})->dump();
        benchmark::DoNotOptimize(text);
    });
}

// One page of a search as the page asks for it: the answer's JSON text included.
void search_bench(benchmark::State& state, const char* query) {
    quiet();
    History history(state.range(0));
    const nlohmann::json args{{"query", query}};
    (void)dictova::commands::search_history(args);  // the folded texts, made on the first search
    for (auto _ : state) {
        auto text = dictova::commands::search_history(args)->dump();
        benchmark::DoNotOptimize(text);
    }
}
void BM_SearchRare(benchmark::State& state) { search_bench(state, "kubernetes"); }
void BM_SearchEverywhere(benchmark::State& state) { search_bench(state, "会议室 SLIDES"); }

}  // namespace

BENCHMARK(BM_LoadOnly)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndGetStats)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGetStatsAndSerialize)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetStatsAfterAppend)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartGetStats)->ArgsProduct({{100'000, 1'000'000}, {0, 1}})->ArgNames({"records", "index"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSearchRare)->ArgsProduct({{100'000, 1'000'000}, {0, 1}})->ArgNames({"records", "index"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSearchEverywhere)->ArgsProduct({{100'000, 1'000'000}, {0, 1}})->ArgNames({"records", "index"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRare)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEverywhere)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

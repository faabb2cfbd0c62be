/*
 * Lists, retries and deletes stored recordings. A retry looks the recording up, claims it and
 * transcribes its audio file; a failure is noted on the recording, while a success adds a history
 * record and removes it. Putting the text on the clipboard is a separate step for the caller, so
 * the tray's retry of everything can loop over single retries and hand over the joined texts once.
 */
#include "commands/takes.hpp"

#include "session/recording.hpp"
#include "stats/stats.hpp"

#include "voxlet_core/log.hpp"
#include "voxlet_core/text.hpp"

#include <chrono>

namespace dictova::commands {

namespace log = voxlet_core::log;
using voxlet_core::Error;
using voxlet_core::Result;

namespace {

// Outside input names a take only by an id the store made; a path never gets through.
Result<takes::TakeInfo> existing(const takes::TakeStore& store, std::string_view id) {
    if (!takes::TakeStore::valid_id(id)) return Error("无效的录音编号");
    auto take = store.find(id);
    if (!take) return Error("找不到这条录音(可能已被删除)");
    return std::move(*take);
}

void flash(const Context& context, std::string_view message) {
    if (context.flash) context.flash(message);
}

}  // namespace

Json to_json(const takes::TakeInfo& take) {
    return Json{{"id", take.id},
                {"ts", take.ts},
                {"duration_ms", take.duration_ms},
                {"cause", take.cause},
                {"readable", take.readable}};
}

Json list_takes(const takes::TakeStore& store) {
    Json out = Json::array();
    for (const auto& take : store.list()) out.push_back(to_json(take));
    return out;
}

Result<std::string> retry_take(const config::ConfigSource& config, const takes::TakeStore& store, std::string_view id) {
    auto take = existing(store, id);
    if (!take) return std::move(take).error();
    // Refused before the claim and the transcription, so an unreadable recording keeps the cause
    // it already has.
    if (!take->readable) return Error(std::string(takes::kUnreadableCause));
    // Kept in a local until the function returns, so it spans transcription, marking and removal.
    // A second retry of the same recording, or a deletion, fails to get the claim meanwhile and is
    // refused.
    const auto claim = store.claim(take->id);
    if (!claim) return Error("这条录音正在重试");

    log::out("[takes] 重试录音 {}", take->id);
    auto text = session::transcribe(config, store.wav_path(take->id), {});
    // A blank transcript is turned into an error so that it takes the failure path: the recording
    // stays and no empty history record is written.
    if (text && voxlet_core::text::is_blank(*text)) text = Error("没听到内容");
    if (!text) {
        auto cause = fmt::format("重试失败:{:#}", text.error());
        log::err("[takes] 录音 {} {}", take->id, cause);
        // Failing to note the cause is only logged; the caller still gets the transcription error,
        // which matters more.
        if (auto marked = store.mark_failed(take->id, cause); !marked)
            log::err("[takes] 记录录音 {} 的失败原因失败:{:#}", take->id, marked.error());
        return Error(std::move(cause));
    }

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    stats::Record record;
    record.ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    record.duration_ms = take->duration_ms;
    record.chars = voxlet_core::text::scalar_count(*text);
    record.text = *text;
    // From here on the text exists, so a failed append or removal is logged and the text is still
    // returned.
    if (auto appended = stats::append(record); !appended)
        log::err("[stats] 记录用量失败(不影响重试):{:#}", appended.error());

    if (auto removed = store.remove(take->id); !removed)
        log::err("[takes] 删除已重试成功的录音 {} 失败:{:#}", take->id, removed.error());
    else log::out("[takes] 录音 {} 重试成功,已删除", take->id);
    return std::move(*text);
}

void hand_over_retried(const Context& context, const std::string& text) {
    if (!context.clipboard) return;
    if (auto copied = context.clipboard->write_text(text); !copied) {
        log::err("[takes] 写入剪贴板失败:{:#}", copied.error());
        flash(context, "重试成功,但写入剪贴板失败");
        return;
    }
    flash(context, kRetryCopied);
}

void retry_all_takes(const Context& context) {
    if (!context.takes) return;
    auto listed = context.takes->list();
    std::string texts;
    std::optional<Error> failed;
    // Walks the list backwards to join the texts oldest first, which relies on list() giving the
    // newest first.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {  // NOLINT(modernize-loop-convert): no views::reverse in clang 14
        if (!it->readable) continue;
        auto text = retry_take(context.settings, *context.takes, it->id);
        if (!text) {
            // Later failures overwrite earlier ones, so at most the last one is shown, and the
            // loop goes on to the remaining recordings.
            failed = std::move(text).error();
            continue;
        }
        if (!texts.empty()) texts += "\n";
        texts += *text;
    }
    // Any recovered text takes precedence over the error message: results "a", a failure and "b"
    // put "a\nb" on the clipboard and the failure is left to the log. With nothing readable to
    // retry, neither branch runs.
    if (!texts.empty()) {
        hand_over_retried(context, texts);
    } else if (failed) {
        flash(context, failed->message());
    }
}

Result<void> delete_take(const takes::TakeStore& store, std::string_view id) {
    auto take = existing(store, id);
    if (!take) return std::move(take).error();
    if (!store.claim(take->id)) return Error("这条录音正在重试");
    log::out("[takes] 删除录音 {}", take->id);
    return store.remove(take->id);
}

}  // namespace dictova::commands

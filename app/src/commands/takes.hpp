#pragma once
// The commands over failed takes: list them, retry one (or, from the tray, all) through the
// transcription path of `dictova-cli transcribe`, delete one.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "takes/take_store.hpp"

#include "voxlet_core/error.hpp"

#include <string>
#include <string_view>

namespace dictova::commands {

// The HUD's word after a retried take's text went to the clipboard.
inline constexpr std::string_view kRetryCopied = "重试成功,文字已复制到剪贴板";

Json to_json(const takes::TakeInfo& take);
Json list_takes(const takes::TakeStore& store);

// Recognises and polishes the take's audio; on success adds its history record, removes the take
// and answers the text. On failure the take stays, with the new cause. One retry of a take at a time.
voxlet_core::Result<std::string> retry_take(const config::ConfigSource& config, const takes::TakeStore& store,
                                            std::string_view id);

// The retried text goes to the clipboard (not pasted: its window may be long gone), with a flash.
void hand_over_retried(const Context& context, const std::string& text);

// The tray's retry: every readable failed take, oldest first; the texts that came back go to the
// clipboard together, one per line. A failure is flashed.
void retry_all_takes(const Context& context);

voxlet_core::Result<void> delete_take(const takes::TakeStore& store, std::string_view id);

}  // namespace dictova::commands

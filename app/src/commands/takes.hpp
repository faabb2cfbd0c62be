#pragma once
// The page commands over failed takes: list them, retry one through the transcription path of
// `dictova-cli transcribe`, delete one.

#include "commands/table.hpp"
#include "config/config.hpp"
#include "takes/take_store.hpp"

#include "voxlet_core/error.hpp"

#include <string>
#include <string_view>

namespace dictova::commands {

inline constexpr std::string_view kCopiedToClipboard = "已复制到剪贴板";

Json to_json(const takes::TakeInfo& take);
Json list_takes(const takes::TakeStore& store);

// Recognises and polishes the take's audio; on success adds its history record, puts the text on
// the clipboard (when there is one), removes the take and answers the text. On failure the take
// stays, with the new cause.
voxlet_core::Result<std::string> retry_take(const config::ConfigSource& config, const takes::TakeStore& store,
                                            const Context& context, std::string_view id);

voxlet_core::Result<void> delete_take(const takes::TakeStore& store, std::string_view id);

}  // namespace dictova::commands

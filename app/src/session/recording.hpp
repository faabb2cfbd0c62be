#pragma once
// A recording recognised and polished as a dictation is, without a microphone: the command-line
// tool's files and the retry of a failed take.

#include "audio/pcm.hpp"
#include "config/config.hpp"

#include "voxlet_core/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace dictova::session {

struct TranscribeOptions {
    bool raw = false;  // skip polishing
    // Recordings longer than this are refused, as the app's recording limit would have cut them.
    std::chrono::seconds limit = audio::kRecordingLimit;
    // Each running transcript as the service answers it, with the time since the first audio
    // block went to the recognition; called on the recognition's thread.
    std::function<void(std::chrono::milliseconds since_first_block, const std::string& text)> on_text;
};

// The text for a WAV file, through the same capture path, recognition with retry and polishing
// as a dictation, the user's replacements applied to the polished (or fallback) text. Blank speech
// gives an empty text.
voxlet_core::Result<std::string> transcribe(const config::ConfigSource& source, const std::filesystem::path& file,
                                            const TranscribeOptions& options);

}  // namespace dictova::session

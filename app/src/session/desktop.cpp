/*
 * Builds the `Platform` that connects a session to the real configuration, hotkey, audio and paste
 * functions.
 */
#include "session/session.hpp"

namespace dictova::session {

// The audio pointer's deleter does nothing, because the host is borrowed: dropping the last copy
// must not destroy it.
Platform Platform::desktop() {
    Platform p;
    p.load_config = [] { return config::load(); };
    p.ensure_accessibility = [] { return hotkey::ensure_accessibility(); };
    p.spawn_hotkey = [](voxlet_core::Sender<hotkey::HotkeyEvent> events, std::shared_ptr<std::atomic<bool>> active) {
        return hotkey::spawn(std::move(events), std::move(active));
    };
    // The process-wide audio system outlives every session.
    p.audio = std::shared_ptr<platform::AudioHost>(&platform::default_audio_host(), [](platform::AudioHost*) {});
    p.paste = [](std::string_view text, const boost::asio::any_io_executor& runtime) {
        return inject::paste_text(text, runtime);
    };
    return p;
}

}  // namespace dictova::session

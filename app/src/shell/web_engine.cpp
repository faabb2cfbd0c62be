#include "shell/web_engine.hpp"

#include "voxlet_core/log.hpp"

#include <dlfcn.h>

namespace dictova::shell {

namespace {

// The soname the headers were written for.
constexpr const char* kEngineLibrary = "libwebkit2gtk-4.1.so.0";

const WebEngine* load() {
    namespace log = voxlet_core::log;
    // Kept for the life of the process: the engine's threads outlive any window.
    void* library = ::dlopen(kEngineLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        log::err("[shell] 无法加载网页引擎 {}:{}", kEngineLibrary, ::dlerror());
        return nullptr;
    }
    static WebEngine engine;
    bool complete = true;
    // The JavaScript engine's and the HTTP library's functions come in with the engine's own.
#define DICTOVA_WEB_ENGINE_LOOKUP(name)                                         \
    engine.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (!engine.name) {                                                         \
        log::err("[shell] 网页引擎 {} 缺少函数 {}", kEngineLibrary, #name);     \
        complete = false;                                                       \
    }
    DICTOVA_WEB_ENGINE_FUNCTIONS(DICTOVA_WEB_ENGINE_LOOKUP)
#undef DICTOVA_WEB_ENGINE_LOOKUP
    return complete ? &engine : nullptr;
}

}  // namespace

const WebEngine* web_engine() {
    static const WebEngine* const engine = load();
    return engine;
}

}  // namespace dictova::shell

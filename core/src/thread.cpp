/*
 * Names the calling thread, and aborts the process after logging why.
 */
#include "voxlet_core/thread.hpp"

#include "voxlet_core/log.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string>

namespace voxlet_core {

void set_current_thread_name(std::string_view name) {
    // Linux takes at most 16 bytes including the terminating null, and refuses longer names.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

void panic(std::string_view message, std::string_view detail) {
    if (detail.empty()) log::err("{}", message);
    else log::err("{}: {}", message, detail);
    std::abort();
}

}  // namespace voxlet_core

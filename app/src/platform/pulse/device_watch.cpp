/*
 * Reports changes in the list of sources: a connection of its own subscribes to source events, and
 * each source added or removed calls the given function on that connection's event thread.
 */
#include "platform/pulse/device_watch.hpp"

namespace dictova::platform::pulse {

using voxlet_core::Result;

Result<std::unique_ptr<DeviceWatch>> PulseDeviceWatch::start(std::function<void()> changed) {
    auto conn = Connection::open();
    if (!conn) return std::move(conn).error().context("监视输入设备");
    std::unique_ptr<PulseDeviceWatch> watch(new PulseDeviceWatch());
    watch->conn_ = std::move(*conn);
    auto subscribed = watch->conn_->subscribe(
        PA_SUBSCRIPTION_MASK_SOURCE, [changed = std::move(changed)](pa_subscription_event_type_t event, std::uint32_t) {
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
            // A source's volume or state changing (most events) leaves the list as it is.
            const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // Runs with that connection's lock held, so `changed` should return quickly and must
            // not destroy the watch, which would stop the very thread it runs on.
            if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE) changed();
        });
    if (!subscribed) return std::move(subscribed).error().context("监视输入设备");
    return std::unique_ptr<DeviceWatch>(std::move(watch));
}

PulseDeviceWatch::~PulseDeviceWatch() {
    if (conn_) conn_->unsubscribe();
}

}  // namespace dictova::platform::pulse

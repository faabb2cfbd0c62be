#pragma once
// A relay in front of dictova-peer (over real TLS) on a database of either kind, with the helpers
// the tests share: invites, redeeming, the balance, recognitions paced or at once.

#include "ledger.hpp"
#include "secrets.hpp"
#include "testing/peer_process.hpp"
#include "testing/relay_process.hpp"
#include "voxlet_core/asr/client.hpp"
#include "voxlet_core/http.hpp"

#include "voxlet_core/task.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

inline constexpr const char* kSecret = "relay-test-secret-0123456789abcdef";
inline constexpr std::size_t kBlock = 3200;  // 100 ms of PCM

using voxlet_core::Result;
using voxlet_core::asr::AsrResult;

// The database URL for a backend name ("sqlite", "postgresql"); nothing when it cannot be had.
std::optional<std::string> fresh_db(const std::string& backend, const std::string& dir);

class World {
public:
    World(const std::string& backend, nlohmann::json peer_script = nlohmann::json::object());
    ~World();

    bool usable() const { return !db.empty(); }
    std::unique_ptr<dictova::relay::testing::RelayProcess> start(std::vector<std::string> args = {},
                                                                 const std::string& instance = "");

    std::string invite(double credits);
    std::string redeem(const dictova::relay::testing::RelayProcess& relay, const std::string& code);  // the token
    voxlet_core::http::Response http(const dictova::relay::testing::RelayProcess& relay, const std::string& method,
                                     const std::string& path, const std::string& token = "", std::string body = "");
    double credits(const dictova::relay::testing::RelayProcess& relay, const std::string& token);
    // The ledger's own view, opened beside the relays.
    dictova::relay::Ledger& ledger();
    std::string account_of(const std::string& code) const;

    // Runs `op` on the world's own event loop, where connections kept between steps live.
    template <typename T>
    T run(boost::asio::awaitable<T> op) {
        return voxlet_core::run_blocking(pool.get_executor(), std::move(op));
    }

    boost::asio::thread_pool pool{1};
    std::string dir;
    std::string db;
    dictova::peer::testing::PeerProcess peer;

private:
    std::unique_ptr<dictova::relay::db::Database> database_;
    std::unique_ptr<dictova::relay::Ledger> ledger_;
};

// One recognition through the relay: `blocks` of 100 ms, all at once or one per `pace`.
Result<AsrResult> recognize(const std::string& ws_url, const std::string& token, int blocks,
                            std::chrono::milliseconds pace = std::chrono::milliseconds(0));
// Several at once (each paced), on one event loop.
std::vector<Result<AsrResult>> recognize_all(const std::vector<std::pair<std::string, std::string>>& url_and_token,
                                             int blocks, std::chrono::milliseconds pace);

// A block of PCM whose bytes depend on its number.
std::vector<std::uint8_t> pcm_block(int n);

}  // namespace relay_test

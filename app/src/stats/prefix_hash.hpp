#pragma once
// The hashes the index file is checked by: XXH3-64, fast enough to run over the whole history at
// each start.

#include <xxhash.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace dictova::stats {

class Hash {
public:
    Hash() {
        if (!state_) throw std::bad_alloc();
        XXH3_64bits_reset(state_.get());
    }
    void update(std::string_view bytes) { XXH3_64bits_update(state_.get(), bytes.data(), bytes.size()); }
    std::uint64_t digest() const { return XXH3_64bits_digest(state_.get()); }

private:
    struct Free {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, Free> state_{XXH3_createState()};
};

// Of the history's whole lines only: the bytes after the last "\n" wait until their line is
// complete, since a line being written is read again next time.
class PrefixHash {
public:
    void feed(std::string_view bytes) {
        const auto nl = bytes.rfind('\n');
        if (nl == std::string_view::npos) {
            pending_ += bytes;
            return;
        }
        hash_.update(pending_);
        hash_.update(bytes.substr(0, nl + 1));
        pending_.assign(bytes.substr(nl + 1));
    }
    void drop_pending() { pending_.clear(); }
    std::uint64_t digest() const { return hash_.digest(); }

private:
    Hash hash_;
    std::string pending_;
};

}  // namespace dictova::stats

#pragma once
// One visitor from several lambdas, for std::visit.

namespace voxlet_core {

template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace voxlet_core

// Every byte string must give a frame or a ProtocolError; the printable forms must hold up too.
#include "voxlet_core/asr/protocol.hpp"

#include <cstddef>
#include <cstdint>

using namespace voxlet_core::asr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FrameResult r = parse_server_frame({data, size});
    if (r) {
        (void)debug(*r);
    } else {
        (void)debug(r.error());
        const voxlet_core::Error converted = r.error();
        (void)converted.report();
    }
    return 0;
}

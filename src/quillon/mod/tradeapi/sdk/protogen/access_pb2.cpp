// The gateway's authentication schema "auth.proto" (package gateway.auth),
// registered with the protocol-buffer runtime at import.
#include "common/pyhelp.hpp"
#include "quillon/mod/tradeapi/sdk/protogen/message_module.hpp"

namespace {
const unsigned char kDescriptorSet[] = {
#include "auth.desc.inc"
};
}  // namespace

QUILLON_MODULE(access_pb2, m) {
    quillon::protogen::build_message_module(m, kDescriptorSet, sizeof kDescriptorSet, "access_pb2");
}

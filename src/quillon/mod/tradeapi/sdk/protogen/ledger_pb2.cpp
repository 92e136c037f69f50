// The gateway's account schema "account.proto" (package account), registered
// with the protocol-buffer runtime at import.
#include "common/pyhelp.hpp"
#include "quillon/mod/tradeapi/sdk/protogen/message_module.hpp"

namespace {
const unsigned char kDescriptorSet[] = {
#include "account.desc.inc"
};
}  // namespace

QUILLON_MODULE(ledger_pb2, m) {
    quillon::protogen::build_message_module(m, kDescriptorSet, sizeof kDescriptorSet, "ledger_pb2");
}

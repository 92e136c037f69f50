// The futures gateway's protocol vocabulary: compression, payload protocol,
// encipherment and packet kinds, as plain integer-valued enumerations.
#include "common/pyhelp.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

using Members = std::vector<std::pair<std::string, py::object>>;

Members numbered(std::initializer_list<const char *> names) {
    Members out;
    int value = 0;
    for (const char *n : names) out.emplace_back(n, py::int_(value++));
    return out;
}

}  // namespace

QUILLON_MODULE(enums, m) {
    // Plain Enum, not IntEnum: a member never equals its bare integer.
    py::object base = quillon::import_attr("enum", "Enum");
    quillon::make_enum(m, base, "CompressType", numbered({"Normal", "Snappy", "Zip", "LZ"}));
    quillon::make_enum(m, base, "ProtocolType", numbered({"Json", "Protobuf", "Binary"}));
    quillon::make_enum(m, base, "EncryptionType",
                       numbered({"Normal", "Base64", "RsaBase64", "DesBase64", "AesBase64"}));
    quillon::make_enum(m, base, "PacketType",
                       numbered({"NONE", "ProtocolConfirm", "ProtocolAuth", "Auth", "Login", "Logout",
                                 "Heartbeat", "Request", "Response", "Push", "Notice", "Upload",
                                 "kill"}));
}

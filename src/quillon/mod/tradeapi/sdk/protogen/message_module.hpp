// Builds a message module the way generated protocol-buffer modules do: the
// schema's serialized file descriptor goes into the default descriptor pool,
// then the runtime's builder makes and registers one class per message.
#pragma once

#include "common/pyhelp.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace quillon::protogen {

// protoc writes a FileDescriptorSet: `repeated FileDescriptorProto file = 1`.
// The module's schema is its one and only entry.
inline py::bytes only_file(const unsigned char *set, std::size_t size) {
    std::size_t pos = 0;
    if (size == 0 || set[pos++] != 0x0A) throw std::runtime_error("embedded descriptor set is malformed");
    std::uint64_t length = 0;
    for (int shift = 0; pos < size && shift < 64; shift += 7) {
        unsigned char b = set[pos++];
        length |= std::uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    if (length != size - pos) throw std::runtime_error("embedded descriptor set is malformed");
    return py::bytes(reinterpret_cast<const char *>(set + pos), length);
}

// `module_name` is the bare name the classes carry as __module__.
inline void build_message_module(py::module_ &m, const unsigned char *set, std::size_t size,
                                 const char *module_name) {
    py::object pool = quillon::import_attr("google.protobuf.descriptor_pool", "Default")();
    py::module_ builder = py::module_::import("google.protobuf.internal.builder");
    py::object file = pool.attr("AddSerializedFile")(only_file(set, size));
    m.attr("DESCRIPTOR") = file;
    py::object ns = m.attr("__dict__");
    builder.attr("BuildMessageAndEnumDescriptors")(file, ns);
    builder.attr("BuildTopDescriptorsAndMessages")(file, module_name, ns);
}

}  // namespace quillon::protogen

// Payload codecs of the futures gateway, one per compression type, and the
// registry the gateway session picks them from. The Snappy and LZ4 codecs
// exist only where their library imports.
#include "common/pyhelp.hpp"

namespace {

// Converts payloads to bytes and back with one pair of static functions per compression type.
// While the module loads, its body builds a class for each codec and files it in support_compress
// under its CompressType member, and compress_facory later looks the class up there. The functions
// reach their Python libraries through scope, so the module body has to bind and fill it before a
// codec runs.
quillon::ModuleScope scope;

bool is_text(py::handle data) { return PyUnicode_Check(data.ptr()); }

// Only str is encoded; other objects come back as they are, and encoding is then ignored.
py::object as_bytes(py::object data, py::object encoding) {
    return is_text(data) ? data.attr("encode")(encoding) : data;
}

// None or an empty decoding returns the data undecoded, so the caller chooses between bytes and
// text.
py::object maybe_decode(py::object data, py::object decoding) {
    return quillon::truthy(decoding) ? data.attr("decode")(decoding) : data;
}

// ---------------------------------------------------------------- codecs

py::object none_compress(py::object data, py::object encoding) { return as_bytes(data, encoding); }
py::object none_uncompress(py::object data, py::object decoding) { return maybe_decode(data, decoding); }

// Empty data has no compressed form: it passes through both ways.
py::object snappy_compress(py::object data, py::object) {
    if (!quillon::truthy(data)) return data;
    return scope["snappy"].attr("compress")(data);
}
// The second argument is ignored: what snappy returns goes back undecoded, unlike in the gzip and
// LZ4 codecs.
py::object snappy_uncompress(py::object data, py::object) {
    if (!quillon::truthy(data)) return data;
    return scope["snappy"].attr("uncompress")(data);
}

py::object gzip_compress(py::object data, py::object encoding) {
    return scope["gzip"].attr("compress")(as_bytes(data, encoding));
}
py::object gzip_uncompress(py::object data, py::object decoding) {
    return maybe_decode(scope["gzip"].attr("decompress")(data), decoding);
}

py::object lz4_compress(py::object data, py::object encoding) {
    return scope["lz4"].attr("frame").attr("compress")(as_bytes(data, encoding));
}
py::object lz4_uncompress(py::object data, py::object decoding) {
    return maybe_decode(scope["lz4"].attr("frame").attr("decompress")(data), decoding);
}

// ---------------------------------------------------------------- registry

py::object compress_facory(py::object compress_type) {
    // A type whose codec was not registered raises KeyError. The key must be the enum member
    // itself, as the bare integer 0 does not find Normal.
    return scope["support_compress"][compress_type];
}

using Codec = py::object (*)(py::object, py::object);

// A codec is a class used without instances: two static functions.
py::object codec_class(const py::module_ &m, const char *name, py::tuple bases, Codec compress,
                       Codec uncompress, const char *uncompress_param, const char *uncompress_default) {
    quillon::PyClass cls(m, name, bases);
    cls.def_staticmethod("compress", compress, "data"_a, "encoding"_a = "utf-8");
    // A null default becomes None, so gzip and LZ4 return bytes unless the caller names a
    // decoding.
    if (uncompress_default)
        cls.def_staticmethod("uncompress", uncompress, "data"_a, py::arg(uncompress_param) = uncompress_default);
    else
        cls.def_staticmethod("uncompress", uncompress, "data"_a, py::arg(uncompress_param) = py::none());
    return cls.finish();
}

// `try: import <library> ... except ImportError: pass`: any ImportError while
// the block runs leaves its codec undefined and unregistered.
template <class Block>
void guarded(Block &&block) {
    try {
        block();
    } catch (py::error_already_set &e) {
        // Errors other than ImportError go on and make the import of this module fail.
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace

QUILLON_MODULE(compress, m) {
    scope.bind(m);
    scope.import_relative(".enums", {"CompressType"});
    py::object types = scope["CompressType"];
    py::tuple plain = py::make_tuple(quillon::builtin("object"));

    py::object none_codec = codec_class(m, "NoneCompress", plain, &none_compress, &none_uncompress,
                                        "decoding", nullptr);
    py::dict registry;
    registry[types.attr("Normal")] = none_codec;
    // The attribute and registry are one dict, so codecs added below show up in support_compress
    // without another assignment.
    m.attr("support_compress") = registry;

    guarded([&] {
        // The import comes first: if it raises, the class is neither defined nor registered.
        scope.import_module("snappy", "snappy");
        registry[types.attr("Snappy")] = codec_class(m, "SnappyCompress", py::make_tuple(none_codec),
                                                     &snappy_compress, &snappy_uncompress, "encoding",
                                                     "utf-8");
    });
    guarded([&] {
        scope.import_module("gzip", "gzip");
        registry[types.attr("Zip")] = codec_class(m, "GzipCompress", plain, &gzip_compress,
                                                  &gzip_uncompress, "decoding", nullptr);
    });
    guarded([&] {
        // Importing lz4 alone need not load its frame submodule, which both LZ4 functions read as
        // an attribute.
        py::module_::import("lz4.frame");
        scope.import_module("lz4", "lz4");
        registry[types.attr("LZ")] = codec_class(m, "Lz4Compress", plain, &lz4_compress, &lz4_uncompress,
                                                 "decoding", nullptr);
    });

    m.def("compress_facory", &compress_facory, "compress_type"_a);
}

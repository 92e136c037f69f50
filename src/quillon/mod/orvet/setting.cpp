// setting: the per-user folder, the info and data roots, and the settings file.
#include "common/pyhelp.hpp"
#include "common/http_deadline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

quillon::ModuleScope scope;

py::object path_join(py::object a, const char *b) { return scope["os"].attr("path").attr("join")(a, b); }

py::object expand_home() { return scope["os"].attr("path").attr("expanduser")("~"); }

// An empty or comment-only file holds no document; it counts as an empty mapping.
py::object document_or_empty(py::object doc) { return doc.is_none() ? py::object(py::dict()) : doc; }

// Opens the settings file for reading, or returns None when none exists.
// Opened without waiting and checked before a byte is read: a FIFO, a device
// or a folder at that path would block the import or read without end.
py::object open_settings(py::object path) {
    if (!quillon::truthy(scope["os"].attr("path").attr("exists")(path))) return py::none();
    std::string name = scope["os"].attr("fsencode")(path).cast<std::string>();
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        quillon::raise(PyExc_OSError, py::str("settings file {} is not a regular file").format(path));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    py::object f;
    try {
        f = quillon::builtin("open")(fd, "r", "encoding"_a = "utf-8");
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Opened by descriptor, the file is named by its number; YAML's error
    // marks take the stream's name, so give it the path.
    try {
        f.attr("buffer").attr("raw").attr("name") = path;
    } catch (...) {
        f.attr("close")();
        throw;
    }
    return f;
}

py::object load(py::object cls, py::object force) {
    if (!quillon::truthy(force) && !cls.attr("conf").is_none()) return cls.attr("conf");
    py::object path = cls.attr("path");
    py::object f = open_settings(path);
    if (!f.is_none()) {
        py::object doc;
        try {
            doc = scope["yaml"].attr("safe_load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        cls.attr("conf") = doc;
        return doc;
    }
    py::dict empty;
    cls.attr("conf") = empty;
    return std::move(empty);
}

py::object get(py::object cls, py::object key, py::object deflt) {
    py::object level = document_or_empty(load(cls, py::bool_(false)));
    py::list parts = key.attr("split")(".");
    size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i) level = level.attr("get")(parts[i], py::dict());
    return level.attr("get")(parts[n - 1], deflt);
}

py::object set(py::object cls, py::object key, py::object value) {
    py::object conf = load(cls, py::bool_(true));
    if (conf.is_none()) {
        conf = py::dict();
        cls.attr("conf") = conf;
    }
    py::list parts = key.attr("split")(".");
    size_t n = parts.size();
    py::object level = conf;
    for (size_t i = 0; i + 1 < n; ++i) {
        py::object part = parts[i];
        if (!level.contains(part)) level[part] = py::dict();
        level = level[part];
    }
    level[parts[n - 1]] = value;
    // Text first: a value YAML cannot write fails here, before the file is touched.
    py::object text = scope["yaml"].attr("safe_dump")(conf);
    py::object f = quillon::builtin("open")(cls.attr("path"), "w", "encoding"_a = "utf-8");
    quillon::write_and_close(f, text);
    return conf;
}

}  // namespace

QUILLON_MODULE(setting, m) {
    scope.bind(m);
    scope.import_module("os", "os");
    scope.import_module("yaml", "yaml");

    m.attr("USER_PATH") = expand_home();
    m.attr("ROOT_PATH") = path_join(expand_home(), ".ovquant");
    m.attr("CONF_PATH") = path_join(m.attr("ROOT_PATH"), "config.yml");
    // Limits of every HTTP call, read at each call.
    m.attr(quillon::http::kDeadlineFactorSetting) = quillon::http::kDefaultDeadlineFactor;
    m.attr(quillon::http::kMaxAnswerSetting) = quillon::http::kDefaultMaxAnswerBytes;

    quillon::PyClass cls(m, "confile", py::make_tuple(quillon::builtin("object")));
    cls.attr("conf", py::none());
    cls.attr("path", path_join(m.attr("ROOT_PATH"), "config.yml"));
    cls.def_classmethod("load", &load, "force"_a = false);
    cls.def_classmethod("get", &get, "key"_a, "default"_a = py::none());
    cls.def_classmethod("set", &set, "key"_a, "value"_a);
    py::object confile = cls.finish();

    m.attr("INFO_PATH") = path_join(confile.attr("get")("data.path", m.attr("ROOT_PATH")), "ovquant");
    m.attr("DATA_PATH") = path_join(confile.attr("get")("data.path", m.attr("ROOT_PATH")), "ovdata");
}

// The temporary names under which the store library writes a file, or builds
// a store folder, before renaming it into place: "<name>.tmp-<pid>-<seed>-<n>"
// beside a file, ".<name>.tmp-<pid>-<seed>-<n>" beside a folder. The writer's
// process id in the name lets a later writer tell a killed writer's leftovers
// from a live one's. Plain C++: the store library and the store wrapper share it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>

namespace quillon::temp_names {

// "<pid>-<seed>-<n>", unique within and across processes.
inline std::string suffix() {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    return std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" + std::to_string(counter.fetch_add(1));
}

// A hidden temporary name beside `path` (a trailing slash is allowed).
inline std::string sibling(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    fs::path parent = p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
    return (parent / ("." + name + ".tmp-" + suffix())).string();
}

// True for a temporary name; `prefix` is the length of the name before
// ".tmp-", `pid` the writer's process id (0 if not readable).
inline bool parse(const std::string &name, std::size_t &prefix, long &pid) {
    std::size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) return false;
    int groups = 0;
    std::size_t digits = 0;
    pid = 0;
    for (std::size_t k = at + 5; k <= name.size(); ++k) {
        if (k == name.size() || name[k] == '-') {
            if (digits == 0 || ++groups > 3) return false;
            digits = 0;
        } else if (name[k] >= '0' && name[k] <= '9') {
            if (groups == 0) pid = ++digits > 9 ? 0 : pid * 10 + (name[k] - '0');
            else ++digits;
        } else {
            return false;
        }
    }
    prefix = at;
    return groups == 3;
}

}  // namespace quillon::temp_names

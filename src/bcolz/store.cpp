/*
 * Keeps a column of fixed-size rows as Blosc-compressed chunks, in a folder or in memory. Rows
 * fill chunks of chunklen_ rows; the remainder is the leftover, which a writer holds uncompressed
 * and flush() stores as chunk nfull(). Reads try the store's own caches, then, for shared readers,
 * the process-wide OpenCache, then the files, and file stamps decide which bytes may be shared.
 * Writers put data files in place before the sizes that count them, and lower the sizes on disk
 * before overwriting rows they still count. searchsorted() bisects over chunk bounds and then
 * inside one chunk.
 */
#include "bcolz/store.hpp"

#include <blosc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "common/temp_names.hpp"
#include "bcolz/search.hpp"

namespace fs = std::filesystem;
namespace json = quillon::json;

namespace bcolz {

namespace {

const char kMagic[4] = {'b', 'l', 'p', 'k'};
// The Blosc buffer starts at this offset, so a position in the file is the position in the buffer
// plus 16.
constexpr size_t kChunkHeader = 16;

// A chunk file: magic, format version 1, three zero bytes, int64 chunk count 1,
// then the Blosc buffer.
void chunk_header(char *file) {
    // The zeroing supplies the three zero bytes after the version.
    std::memset(file, 0, kChunkHeader);
    std::memcpy(file, kMagic, 4);
    file[4] = 1;
    int64_t one = 1;
    std::memcpy(file + 8, &one, 8);
}

[[noreturn]] void damaged(const std::string &path, const std::string &why) {
    throw Error(ErrorKind::Damaged, "damaged store file '" + path + "': " + why, path);
}

// Takes the error number as an argument because callers close or unlink first, and those calls may
// overwrite errno.
[[noreturn]] void system_error(const std::string &what, const std::string &path, int err) {
    Error e(ErrorKind::System, what + " '" + path + "': " + std::strerror(err), path);
    e.errnum = err;
    throw e;
}

// A JSON true or false is accepted as 1 or 0; a float or a string counts as damage.
int64_t as_int(const json::Value &v, const std::string &path, const char *key) {
    if (v.kind == json::Value::Int) return v.i;
    if (v.kind == json::Value::Bool) return v.b ? 1 : 0;
    damaged(path, std::string("'") + key + "' is not an integer");
}

// Chunk files a store may claim (2**24, tens of terabytes at the default
// chunk sizes): far past any real store, and what a reader keeps per chunk
// stays within memory.
constexpr size_t kMaxChunks = size_t(1) << 24;

// The range is tested on the 64-bit value, before the narrowing to int could change it.
int int_in(const json::Value &v, const std::string &path, const char *key, int64_t lo, int64_t hi) {
    int64_t x = as_int(v, path, key);
    if (x < lo || x > hi) damaged(path, std::string("'") + key + "' is out of range");
    return int(x);
}

// Turns a parser error into a Damaged error that names the file, so callers see one kind of
// failure for bad metadata.
json::Value parse_json(const std::string &text, const std::string &path) {
    try {
        return json::parse(text);
    } catch (const json::ParseError &e) {
        damaged(path, std::string("not valid JSON (") + e.what() + ")");
    }
}

// Hands [0, count) out to nthreads threads in runs of `run` items; each thread
// keeps the state make() gives it. The first error stops the rest and is raised.
template <class Make, class Body>
void share_out(size_t nthreads, size_t count, size_t run, Make make, Body body) {
    // The next item not yet claimed. With count 10 and run 4, threads claim 0, 4 and 8; the last
    // run covers 8 and 9, and a claim of 12 ends the loop.
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> errors(nthreads);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < nthreads; ++t) {
        pool.emplace_back([&, t] {
            try {
                // Made inside the thread and inside the try, so that a failed allocation of the
                // state is reported like an error of the body.
                auto state = make();
                for (size_t r; (r = next.fetch_add(run)) < count;)
                    for (size_t i = r; i < std::min(count, r + run); ++i) body(state, i);
            } catch (...) {
                // An exception that left the thread function would end the process. Each thread
                // writes its own slot, so no lock is needed.
                errors[t] = std::current_exception();
                // Later claims now start at or past count, so the other threads stop after the run
                // they are in.
                next = count;
            }
        });
    }
    // The threads use the locals of this call by reference, so they are joined before anything is
    // rethrown. With several errors, the one of the lowest-numbered thread is raised.
    for (auto &th : pool) th.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

// ---------------------------------------------------------------- small types

Mode parse_mode(const std::string &mode) {
    if (mode == "r") return Mode::Read;
    if (mode == "a") return Mode::Append;
    if (mode == "w") return Mode::Write;
    throw Error(ErrorKind::Invalid, "mode must be 'r', 'a' or 'w', not '" + mode + "'");
}

const char *mode_name(Mode m) { return m == Mode::Read ? "r" : m == Mode::Append ? "a" : "w"; }

// Tries plain names first, then the datetime64 and timedelta64 prefixes, then type strings with an
// optional byte-order mark. `str` keeps the spelling as given, which is what write_storage()
// saves; itemsize is the bytes of one element.
DType DType::parse(const std::string &s) {
    DType d;
    d.str = s;
    // Returns the index after the last digit; getting `from` back means there was no digit at all.
    auto digits = [&](const std::string &t, size_t from, size_t &value) {
        size_t k = from;
        value = 0;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') value = value * 10 + (t[k++] - '0');
        return k;
    };
    // Always throws; the DType return type just lets the last line of parse() read as a return.
    auto refuse = [&]() -> DType {
        throw Error(ErrorKind::Type, "element type '" + s + "' is not supported");
    };
    if (s == "object" || s == "|O" || s == "O" || s == "<O") {
        throw Error(ErrorKind::Type,
                    "object dtype is not supported: its chunks are pickled and are never loaded");
    }
    struct Named {
        const char *name;
        char kind;
        size_t size;
    };
    static const Named named[] = {
        {"bool", 'b', 1},         {"int8", 'i', 1},          {"int16", 'i', 2},
        {"int32", 'i', 4},        {"int64", 'i', 8},         {"uint8", 'u', 1},
        {"uint16", 'u', 2},       {"uint32", 'u', 4},        {"uint64", 'u', 8},
        {"float16", 'f', 2},      {"float32", 'f', 4},       {"float64", 'f', 8},
        {"float128", 'f', 16},    {"complex64", 'c', 8},     {"complex128", 'c', 16},
        {"complex256", 'c', 32},
    };
    for (const auto &n : named)
        if (s == n.name) {
            d.kind = n.kind;
            d.itemsize = n.size;
            return d;
        }
    // Both kinds are 8-byte integers. The unit stays in `str` and is not interpreted here.
    if (s.rfind("datetime64", 0) == 0 || s.rfind("timedelta64", 0) == 0) {
        d.kind = s[0] == 'd' ? 'M' : 'm';
        d.itemsize = 8;
        return d;
    }
    // Type strings such as "<U10", "|S4", ">f8", "<M8[ns]".
    size_t k = 0;
    // A '>' type is accepted for storing and reading, as bytes pass through unchanged; KeyOrder
    // refuses it for searches.
    if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) k = 1;
    if (k >= s.size()) refuse();
    char kind = s[k];
    size_t n = 0;
    size_t end = digits(s, k + 1, n);
    if (end == k + 1) refuse();
    std::string rest = s.substr(end);
    switch (kind) {
        case 'b': case 'i': case 'u': case 'f': case 'c':
            if (!rest.empty() || n == 0) refuse();
            d.kind = kind;
            d.itemsize = n;
            return d;
        case 'S':
            if (!rest.empty()) refuse();
            d.kind = 'S';
            // "S0" passes here with size 0; create() and open() refuse the zero-byte rows it would
            // give.
            d.itemsize = n;
            return d;
        case 'U':
            if (!rest.empty()) refuse();
            d.kind = 'U';
            // numpy stores each character of a U string in 4 bytes, so "<U10" takes 40.
            d.itemsize = 4 * n;
            return d;
        case 'M': case 'm':
            if (n != 8 || (!rest.empty() && rest[0] != '[')) refuse();
            d.kind = kind;
            d.itemsize = 8;
            return d;
        case 'O':
            throw Error(ErrorKind::Type,
                        "object dtype is not supported: its chunks are pickled and are never loaded");
        default:
            break;
    }
    return refuse();
}

// The width Blosc shuffles by. For strings it is one character rather than the whole item: "<U10"
// gives 4, not 40, so equal byte positions of characters line up.
size_t DType::typesize() const {
    if (kind == 'S') return 1;
    if (kind == 'U') return 4;
    return itemsize;
}

std::string DType::default_json() const {
    switch (kind) {
        case 'f': case 'c': return "0.0";
        case 'b': return "false";
        case 'S': case 'U': return "\"\"";
        default: return "0";
    }
}

// Called by create() but not by open(): a store written with quantize can still be read, and
// append() refuses it for float columns.
void CParams::validate() const {
    if (clevel < 0 || clevel > 9)
        throw Error(ErrorKind::Invalid, "clevel must be between 0 and 9, not " + std::to_string(clevel));
    if (shuffle < 0 || shuffle > 2)
        throw Error(ErrorKind::Invalid, "shuffle must be 0, 1 or 2, not " + std::to_string(shuffle));
    // A negative code means that the linked Blosc library was built without this compressor.
    if (blosc_compname_to_compcode(cname.c_str()) < 0)
        throw Error(ErrorKind::Invalid, "compressor '" + cname + "' is not available");
    // Stored floats are never rounded here: a store must not claim they were.
    if (quantize > 0)
        throw Error(ErrorKind::Invalid, "quantize=" + std::to_string(quantize) +
                                            " is not supported: floats are stored exactly (use quantize=0)");
}

// Larger expected columns get larger chunks. Example: 1,000,000 rows of 8 bytes are about 7.6 MB,
// which selects 128 KiB chunks, or 16384 rows each.
size_t default_chunklen(size_t expectedlen, size_t atomsize) {
    if (atomsize == 0) return 1;
    // Computed in double so that a huge expected length cannot overflow the product.
    double mb = double(expectedlen) * double(atomsize) / (1024.0 * 1024.0);
    size_t chunk_bytes;
    if (mb < 1) chunk_bytes = 64 * 1024;
    else if (mb < 10) chunk_bytes = 128 * 1024;
    else if (mb < 100) chunk_bytes = 256 * 1024;
    else if (mb < 1024) chunk_bytes = 1024 * 1024;
    else chunk_bytes = 4 * 1024 * 1024;
    // A row larger than the chosen chunk size gets a chunk to itself.
    return std::max<size_t>(1, chunk_bytes / atomsize);
}

// ---------------------------------------------------------------- files

bool path_exists(const std::string &path) {
    // lstat does not follow links, so a dangling symlink still counts as something occupying the
    // path.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Opens a store file to read it, refusing before any byte is read what is not
// a regular file (a FIFO is opened without waiting on a writer) and a file
// larger than the format lets it be. -1: missing, when `missing_ok`.
// `stamp`: the stamp of the file opened.
int open_checked(const std::string &path, size_t limit, size_t &size, bool missing_ok = false,
                 Stamp *stamp = nullptr) {
    // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal before the
    // type check refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // ENOTDIR means that a part of the path above the file is not a folder, which is also "not
        // there" for the caller.
        if (missing_ok && (errno == ENOENT || errno == ENOTDIR)) return -1;
        if (errno == ENOENT) damaged(path, "file is missing");
        system_error("cannot read", path, errno);
    }
    struct stat st;
    // The checks go through the descriptor, so they describe the very file that will be read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        system_error("cannot read", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        damaged(path, "not a regular file");
    }
    // Bounds the memory a caller will allocate for the file, before any allocation is made.
    if (uint64_t(st.st_size) > limit) {
        ::close(fd);
        damaged(path, "file of " + std::to_string(st.st_size) + " bytes is larger than the " +
                          std::to_string(limit) + " bytes it may hold");
    }
    size = size_t(st.st_size);
    if (stamp) *stamp = stamp_of(st);
    return fd;
}

// The whole file, read straight into `out`, at most `limit` bytes.
// `missing_ok`: a file (or folder above it) that is not there gives false.
// `stamp`: the stamp of the file read, taken before reading it.
// `from`: the same stamp and the clock before the open; `steady` then tells
// whether the file still has that stamp after the read.
template <class Buffer>
bool read_into(const std::string &path, Buffer &out, size_t limit, bool missing_ok = false,
               Stamp *stamp = nullptr, Origin *from = nullptr, bool *steady = nullptr) {
    size_t size = 0;
    if (from) {
        // Read before the open, so the recorded time is not later than the state the stamp
        // describes.
        from->taken = wall_ns();
        stamp = &from->stamp;
    }
    int fd = open_checked(path, limit, size, missing_ok, stamp);
    if (fd < 0) return false;
    // One more byte than the file holds: a file that grew is read on, up to the limit.
    out.resize(std::min(size, limit) + 1);
    size_t done = 0;
    while (true) {
        // A full buffer means the file is longer than it was at the open. With size 100 and limit
        // 150 the buffer goes from 101 to 151 bytes; filling that too proves the limit is passed.
        if (done == out.size()) {
            if (done > limit) {
                ::close(fd);
                damaged(path, "file grew past the " + std::to_string(limit) + " bytes it may hold");
            }
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd, &out[done], out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            system_error("cannot read", path, err);
        }
        // End of file. The buffer is then cut to what was read, so a file that shrank gives fewer
        // bytes and is left to the caller's checks.
        if (n == 0) break;
        done += size_t(n);
    }
    // A writer that changed this file during the read leaves a different stamp, and the bytes may
    // then mix two versions. They are still returned, but `steady` tells the caller not to share
    // them.
    if (from && steady) {
        struct stat st;
        *steady = ::fstat(fd, &st) == 0 && stamp_of(st) == from->stamp;
    }
    ::close(fd);
    out.resize(done);
    return true;
}
}  // namespace

// A missing file is raised as Damaged here; callers that allow its absence test for it first, as
// read_attrs() does.
std::string read_file(const std::string &path, size_t limit, Stamp *stamp) {
    std::string out;
    read_into(path, out, limit, false, stamp);
    return out;
}


// Writes a temporary file beside the target and renames it over the path, so a reader opens either
// the old or the new content, not a half-written file. Being in the same folder keeps both names
// on one filesystem, which rename needs.
void write_file_atomic(const std::string &path, const char *data, size_t size) {
    std::string tmp = path + ".tmp-" + quillon::temp_names::suffix();
    // O_EXCL makes a name that is already taken an error instead of overwriting another writer's
    // file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) system_error("cannot write", tmp, errno);
    size_t done = 0;
    while (done < size) {
        // write() may accept fewer bytes than asked, so the loop goes on from `done`.
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            system_error("cannot write", tmp, err);
        }
        done += size_t(n);
    }
    // Some filesystems report a failed write only at close, so the result is tested before the new
    // file may replace the old one.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        system_error("cannot write", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        system_error("cannot write", path, err);
    }
}

std::string temp_sibling(const std::string &path) { return quillon::temp_names::sibling(path); }

// Moves a finished store from `tmp` to `dest`. With `replace` the old store is swapped out and
// deleted afterwards; without it an existing path is an error.
void install_dir(const std::string &tmp, const std::string &dest, bool replace) {
    // "a/b/" and "a/./b" both become "a/b", so that the renames and the temporary sibling work on
    // the store's own name. The length test leaves "/" itself alone.
    std::string clean = fs::path(dest).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    OpenCache::get().forget(dest);
    if (replace && path_exists(clean)) {
#ifdef RENAME_EXCHANGE
        // One atomic swap: a writer killed at any point leaves either store in
        // place, and the other under the temporary name.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, clean.c_str(), RENAME_EXCHANGE) == 0) {
            // After the exchange the temporary name holds the old store.
            remove_tree(tmp);
            return;
        }
        // These codes mean that the kernel or the filesystem lacks the exchange, so two plain
        // renames follow. Other errors are real failures.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) system_error("cannot replace", clean, errno);
#endif
        // In this fallback the path is empty for a moment between the two renames. If the second
        // one fails, the old store is moved back before the error is raised.
        std::string old = temp_sibling(clean);
        if (::rename(clean.c_str(), old.c_str()) != 0) system_error("cannot replace", clean, errno);
        if (::rename(tmp.c_str(), clean.c_str()) != 0) {
            int err = errno;
            ::rename(old.c_str(), clean.c_str());
            system_error("cannot create", clean, err);
        }
        remove_tree(old);
        return;
    }
    if (path_exists(clean))
        throw Error(ErrorKind::Exists, "specified rootdir path '" + dest + "' already exists", dest);
    if (::rename(tmp.c_str(), clean.c_str()) != 0) {
        int err = errno;
        // A non-empty folder that appeared after the check above makes the rename fail with one of
        // these codes, and is reported as the same Exists error.
        if (err == EEXIST || err == ENOTEMPTY)
            throw Error(ErrorKind::Exists, "specified rootdir path '" + dest + "' already exists", dest);
        system_error("cannot create", clean, err);
    }
}

// Failures are ignored: install_dir() calls this once the new store is in place, and a folder left
// behind should not turn that success into an error.
void remove_tree(const std::string &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Folders that already exist are not an error.
void make_dirs(const std::string &path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) system_error("cannot create", path, ec.value());
}

// ---------------------------------------------------------------- the store

std::unique_ptr<CArray> CArray::create(const std::string &rootdir, const DType &dtype,
                                       const std::vector<int64_t> &trailing,
                                       const CParams &cparams, size_t chunklen,
                                       size_t expectedlen, Mode mode) {
    // Refuses bad parameters before any folder is made on disk.
    cparams.validate();
    std::unique_ptr<CArray> a(new CArray());
    a->dtype_ = dtype;
    a->trailing_ = trailing;
    a->cparams_ = cparams;
    a->rootdir_ = rootdir;
    a->mode_ = mode;
    // The bytes of one row: an int32 column with trailing shape {3} has rows of 12 bytes.
    size_t atom = dtype.itemsize;
    for (int64_t d : trailing) {
        if (d < 0) throw Error(ErrorKind::Invalid, "negative dimension");
        atom *= size_t(d);
    }
    // Later code divides by the row size, so a zero from an empty dimension or a zero-size type
    // stops here.
    if (atom == 0) throw Error(ErrorKind::Invalid, "rows of zero bytes cannot be stored");
    a->atomsize_ = atom;
    a->expectedlen_ = expectedlen;
    a->chunklen_ = chunklen ? chunklen : default_chunklen(expectedlen, atom);
    // One chunk must fit in one Blosc buffer. Dividing the limit avoids an overflow in chunklen *
    // atom.
    if (a->chunklen_ > size_t(BLOSC_MAX_BUFFERSIZE) / atom)
        throw Error(ErrorKind::Invalid, "chunklen too large for the row size");
    // A new store has no leftover file to load; its empty buffer is already the complete leftover.
    a->leftover_loaded_ = true;
    // An empty rootdir means a store in memory: no folders or files, with chunks kept in
    // mem_chunks_.
    if (!rootdir.empty()) {
        make_dirs(rootdir + "/data");
        make_dirs(rootdir + "/meta");
        a->write_storage();
        a->write_sizes(0);
        write_file_atomic(rootdir + "/__attrs__", "{}\n");
    }
    return a;
}

namespace {
// Gives each reader that shares the cache its own id, which goes along with its blob lookups and
// puts.
std::atomic<uint64_t> next_reader{1};
}  // namespace

// Opens a store in one of two ways. A shared reader whose two meta files still carry the stamps of
// a cached entry is built from that entry; otherwise both files are read, checked in full and, for
// a shared reader, put in the cache. Writers do not share, because their rows change while the
// store is open.
std::unique_ptr<CArray> CArray::open(const std::string &rootdir, Mode mode) {
    std::string storage_path = rootdir + "/meta/storage";
    std::string sizes_path = rootdir + "/meta/sizes";
    OpenCache &cache = OpenCache::get();
    bool share = mode == Mode::Read && !rootdir.empty() && cache.enabled();
    // Taken before the files are looked at, so that it bounds from below the time of what is read.
    int64_t taken = share ? wall_ns() : 0;
    if (share) {
        // Two stamps and no reads when the meta files are as last read.
        Stamp st, sz;
        StoreMeta m;
        if (stat_stamp(storage_path, st) && stat_stamp(sizes_path, sz)) {
            // Values from the cache passed the checks of the slow path when they were put there.
            // disk_length_ and low_ are not set, as they serve writers and this path is for
            // Mode::Read.
            if (OpenCache::EntryPtr e = cache.find_meta(rootdir, st, sz, m)) {
                std::unique_ptr<CArray> a(new CArray());
                a->rootdir_ = rootdir;
                a->mode_ = mode;
                a->dtype_ = DType::parse(m.dtype);
                a->cparams_.clevel = m.clevel;
                a->cparams_.shuffle = m.shuffle;
                a->cparams_.cname = m.cname;
                a->cparams_.quantize = m.quantize;
                a->chunklen_ = m.chunklen;
                a->expectedlen_ = m.expectedlen;
                a->length_ = m.length;
                a->atomsize_ = m.atomsize;
                a->cbytes_full_ = m.cbytes_full;
                a->trailing_ = m.trailing;
                a->shared_ = std::move(e);
                a->id_ = next_reader.fetch_add(1);
                return a;
            }
        }
    }
    // The meta file is read first; what is missing is looked into only then.
    std::string storage_text;
    Stamp storage_stamp, sizes_stamp;
    // An absent file gives false here, so that a path that does not exist can be told apart from a
    // folder that is no store.
    if (!read_into(storage_path, storage_text, kMaxMetaBytes, true, &storage_stamp)) {
        if (!path_exists(rootdir)) throw Error(ErrorKind::NotFound, "No such file or directory", rootdir);
        throw Error(ErrorKind::Damaged, "'" + rootdir + "' is not a column store (no meta/storage)", rootdir);
    }

    std::unique_ptr<CArray> a(new CArray());
    a->rootdir_ = rootdir;
    a->mode_ = mode;

    json::Value st = parse_json(storage_text, storage_path);
    if (st.kind != json::Value::Dict) damaged(storage_path, "not a JSON object");
    const json::Value *dt = st.find("dtype");
    if (!dt || dt->kind != json::Value::String) damaged(storage_path, "no 'dtype'");
    try {
        a->dtype_ = DType::parse(dt->s);
    } catch (const Error &e) {
        // Object types stay a Type error, because such a store is intact but not supported. Any
        // other type string that does not parse is treated as damage to the file.
        if (dt->s.find('O') == std::string::npos && dt->s != "object") damaged(storage_path, e.what());
        throw Error(ErrorKind::Type, std::string(e.what()) + " (in '" + storage_path + "')", storage_path);
    }
    if (a->dtype_.itemsize == 0) damaged(storage_path, "element type of size 0");
    if (const json::Value *cp = st.find("cparams")) {
        if (cp->kind != json::Value::Dict) damaged(storage_path, "'cparams' is not an object");
        if (const json::Value *v = cp->find("clevel")) a->cparams_.clevel = int_in(*v, storage_path, "clevel", 0, 9);
        if (const json::Value *v = cp->find("shuffle")) a->cparams_.shuffle = int_in(*v, storage_path, "shuffle", 0, 2);
        // Applies when 'cparams' is there without a 'cname'; without 'cparams' the defaults of
        // CParams stay.
        a->cparams_.cname = "blosclz";
        if (const json::Value *v = cp->find("cname")) {
            if (v->kind != json::Value::String) damaged(storage_path, "'cname' is not a string");
            a->cparams_.cname = v->s;
        }
        if (const json::Value *v = cp->find("quantize"))
            a->cparams_.quantize = int_in(*v, storage_path, "quantize", INT32_MIN, INT32_MAX);
    }
    const json::Value *cl = st.find("chunklen");
    if (!cl) damaged(storage_path, "no 'chunklen'");
    int64_t chunklen = as_int(*cl, storage_path, "chunklen");
    if (chunklen <= 0) damaged(storage_path, "'chunklen' is not positive");
    a->chunklen_ = size_t(chunklen);
    // The expected length is a hint, so a missing, negative or non-integer value falls back to one
    // chunk instead of failing the open.
    a->expectedlen_ = a->chunklen_;
    if (const json::Value *v = st.find("expectedlen"))
        if (v->kind == json::Value::Int && v->i >= 0) a->expectedlen_ = size_t(v->i);

    std::string sizes_text;
    read_into(sizes_path, sizes_text, kMaxMetaBytes, false, &sizes_stamp);
    json::Value sz = parse_json(sizes_text, sizes_path);
    const json::Value *shape = sz.find("shape");
    // The first entry is the number of rows and the others are the shape of one row.
    if (!shape || shape->kind != json::Value::List || shape->arr->empty())
        damaged(sizes_path, "no 'shape'");
    std::vector<int64_t> dims;
    for (const auto &d : *shape->arr) {
        int64_t x = as_int(d, sizes_path, "shape");
        if (x < 0) damaged(sizes_path, "negative dimension in 'shape'");
        dims.push_back(x);
    }
    a->length_ = size_t(dims[0]);
    // disk_length_ is the row count in the sizes file, and low_ the smallest length the store has
    // had since the last flush. lower_disk_sizes() compares the two.
    a->disk_length_ = a->low_ = a->length_;
    a->trailing_.assign(dims.begin() + 1, dims.end());
    // Sizes are checked before anything is allocated from them: a row, and
    // the whole store, must fit in numpy's byte counts.
    size_t atom = a->dtype_.itemsize;
    for (int64_t d : a->trailing_) {
        // Tested first because the next line divides by d.
        if (d == 0) damaged(sizes_path, "rows of zero bytes");
        // Checks before multiplying, so atom itself cannot overflow.
        if (atom > size_t(INT64_MAX) / size_t(d)) damaged(sizes_path, "'shape' claims rows larger than a store can hold");
        atom *= size_t(d);
    }
    if (atom == 0) damaged(sizes_path, "rows of zero bytes");
    a->atomsize_ = atom;
    // Keeps chunklen_ * atomsize_ within what Blosc takes, so later products and casts to int for
    // one chunk stay in range.
    if (a->chunklen_ > size_t(BLOSC_MAX_BUFFERSIZE) / atom) damaged(storage_path, "'chunklen' too large");
    if (a->length_ > size_t(INT64_MAX) / atom) damaged(sizes_path, "'shape' claims more rows than a store can hold");
    // Readers keep a little per chunk: a count no data folder holds is damage.
    if (a->nfull() > kMaxChunks)
        damaged(sizes_path, "'shape' claims " + std::to_string(a->nfull()) + " full chunks, more than the " +
                                std::to_string(kMaxChunks) + " a store can have");
    if (const json::Value *nb = sz.find("nbytes")) {
        int64_t n = as_int(*nb, sizes_path, "nbytes");
        // A negative 'nbytes' fails too: as an unsigned number it exceeds INT64_MAX, which the
        // real product cannot after the check above.
        if (uint64_t(n) != uint64_t(a->length_) * atom)
            damaged(sizes_path, "'nbytes' does not match 'shape' and the element type");
    }
    // "cbytes" counts the full chunks plus the leftover buffer at its whole size.
    if (const json::Value *cb = sz.find("cbytes"))
        if (cb->kind == json::Value::Int && cb->i > 0 && size_t(cb->i) > a->chunklen_ * atom)
            a->cbytes_full_ = size_t(cb->i) - a->chunklen_ * atom;
    // Reached after all the checks, which lets the quick path above trust a cached entry without
    // repeating them.
    if (share && storage_stamp.size >= 0 && sizes_stamp.size >= 0) {
        StoreMeta m;
        m.dtype = a->dtype_.str;
        m.clevel = a->cparams_.clevel;
        m.shuffle = a->cparams_.shuffle;
        m.cname = a->cparams_.cname;
        m.quantize = a->cparams_.quantize;
        m.chunklen = a->chunklen_;
        m.expectedlen = a->expectedlen_;
        m.length = a->length_;
        m.atomsize = a->atomsize_;
        m.cbytes_full = a->cbytes_full_;
        m.trailing = a->trailing_;
        a->shared_ = cache.put_meta(rootdir, storage_stamp, sizes_stamp, taken, m);
        a->id_ = next_reader.fetch_add(1);
    }
    return a;
}

CArray::~CArray() {
    try {
        // After a failed flush the caller was told: its rows never turn up later.
        if (dirty_ && mode_ != Mode::Read && !flush_failed_) flush();
    } catch (...) {
        // A destructor cannot report; the caller's explicit flush does.
    }
}

size_t CArray::length() const {
    // The mutex is recursive because methods that hold it call one another, as read_records()
    // calls read() and append() calls undo().
    std::lock_guard<std::recursive_mutex> g(mu_);
    return length_;
}

// Counts the leftover at the size of a whole uncompressed chunk, however few rows it has. open()
// subtracts the same amount to get cbytes_full_ back, so the two must change together.
size_t CArray::cbytes() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return cbytes_full_ + chunklen_ * atomsize_;
}

// A chunk header and a Blosc buffer of a whole chunk that did not compress.
size_t CArray::max_chunk_file() const { return kChunkHeader + chunklen_ * atomsize_ + BLOSC_MAX_OVERHEAD; }

// Full chunks are numbered from 0, and the leftover file takes the next number, nfull(). When it
// fills up, the full chunk replaces it under the same name.
std::string CArray::chunk_path(size_t k) const { return rootdir_ + "/data/__" + std::to_string(k) + ".blp"; }

std::string CArray::where(size_t k) const {
    return rootdir_.empty() ? "chunk " + std::to_string(k) + " in memory" : chunk_path(k);
}

void CArray::require_writable() const {
    if (mode_ == Mode::Read)
        throw Error(ErrorKind::ReadOnly, "cannot modify data because mode is 'r'", rootdir_);
}

// Returns the Blosc buffer of chunk k without its 16-byte header. For a file the data points into
// `owned`; for a store in memory it points straight into mem_chunks_, so it lasts until that list
// changes.
CArray::Compressed CArray::load_compressed(size_t k, Origin *from, bool *steady) const {
    Compressed c;
    std::string path;
    const Bytes *image;
    if (rootdir_.empty()) {
        if (k >= mem_chunks_.size()) damaged(where(k), "chunk is missing");
        image = &mem_chunks_[k];
    } else {
        path = chunk_path(k);
        read_into(path, c.owned, max_chunk_file(), false, nullptr, from, steady);
        image = &c.owned;
        // The length is tested before the header fields are read, so a truncated file cannot cause
        // a read past the buffer.
        if (image->size() < kChunkHeader + BLOSC_MIN_HEADER_LENGTH) damaged(path, "file is too short");
        if (std::memcmp(image->data(), kMagic, 4) != 0) damaged(path, "not a chunk file (bad magic)");
        if ((*image)[4] != 1) damaged(path, "unknown chunk format version " + std::to_string(int((*image)[4])));
        int64_t nchunks;
        std::memcpy(&nchunks, image->data() + 8, 8);
        if (nchunks != 1) damaged(path, "holds " + std::to_string(nchunks) + " chunks, expected 1");
    }
    c.data = image->data() + kChunkHeader;
    c.size = image->size() - kChunkHeader;
    return c;
}

namespace {
// Checks a Blosc buffer's header against its length; returns its uncompressed size.
size_t checked_nbytes(const char *buf, size_t size, const std::string &where_) {
    size_t nbytes = 0;
    if (size < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(buf, size, &nbytes) != 0)
        damaged(where_, "invalid compressed buffer");
    size_t cbytes = 0, blocksize = 0, nb2 = 0;
    blosc_cbuffer_sizes(buf, &nb2, &cbytes, &blocksize);
    // Extra bytes after the compressed data are refused too, since the file should hold exactly
    // one buffer.
    if (cbytes != size) damaged(where_, "compressed size does not match the file");
    return nbytes;
}
}  // namespace

// Writes rows * atomsize_ bytes of chunk k to dest. It goes to the file or the in-memory chunk
// each time and touches no cache, which is why several threads may call it while the caller holds
// the lock.
void CArray::decompress(size_t k, size_t rows, char *dest, Origin *from, bool *steady) const {
    ++decompressions_;
    Compressed buf = load_compressed(k, from, steady);
    std::string w = where(k);
    size_t nbytes = checked_nbytes(buf.data, buf.size, w);
    size_t want = rows * atomsize_;
    // A full chunk must match exactly. With 2500 rows in chunks of 1000, chunk 2 needs 500 rows; a
    // file with 700 whole rows is accepted and its first 500 are used.
    bool full_chunk = k < length_ / chunklen_;
    // The leftover file may already hold rows of a later append whose sizes
    // are not written yet: its prefix is still this store's data.
    bool ok = full_chunk ? nbytes == want
                         : nbytes >= want && nbytes <= chunklen_ * atomsize_ && nbytes % atomsize_ == 0;
    if (!ok)
        damaged(w, "holds " + std::to_string(nbytes) + " bytes, expected " + std::to_string(want));
    if (nbytes == want) {
        // The _ctx call keeps no global Blosc state, so parallel workers do not wait for each
        // other. The sizes match, so it can write straight to dest.
        int r = blosc_decompress_ctx(buf.data, dest, want, 1);
        if (r < 0 || size_t(r) != want) damaged(w, "data does not decompress");
        return;
    }
    // More rows than wanted would run past dest, so the chunk goes through a buffer of its own
    // size.
    Bytes tmp(nbytes);
    int r = blosc_decompress_ctx(buf.data, tmp.data(), nbytes, 1);
    if (r < 0 || size_t(r) != nbytes) damaged(w, "data does not decompress");
    std::memcpy(dest, tmp.data(), want);
}

// Builds the complete bytes of a chunk file from nbytes of packed rows. The same image is written
// to disk or kept in mem_chunks_.
Bytes CArray::chunk_image(const char *src, size_t nbytes) const {
    if (nbytes > size_t(BLOSC_MAX_BUFFERSIZE)) throw Error(ErrorKind::Invalid, "chunk too large to compress");
    // Blosc adds at most BLOSC_MAX_OVERHEAD to data that does not compress, so this size fits any
    // result; the excess is cut off below.
    Bytes out(kChunkHeader + nbytes + BLOSC_MAX_OVERHEAD);
    chunk_header(out.data());
    // Blosc chooses the block size itself, as the original library lets it:
    // chunks come out as the original writes them, and a store continued by
    // either library never mixes block sizes (readers size buffers from them).
    int r = blosc_compress_ctx(cparams_.clevel, cparams_.shuffle, dtype_.typesize(), nbytes, src,
                               out.data() + kChunkHeader, out.size() - kChunkHeader, cparams_.cname.c_str(), 0, 1);
    // Zero means that the result did not fit, and a negative value is a Blosc error.
    if (r <= 0) throw Error(ErrorKind::Invalid, "compression failed (Blosc error " + std::to_string(r) + ")");
    out.resize(kChunkHeader + size_t(r));
    return out;
}

// Stores chunklen_ rows as chunk k. The compressed size is added last, so a failed compression or
// write leaves the total as it was.
void CArray::store_full_chunk(size_t k, const char *src) {
    Bytes image = chunk_image(src, chunklen_ * atomsize_);
    size_t cb = image.size() - kChunkHeader;
    if (rootdir_.empty()) {
        // Drops whatever stood at k or above, so that the new chunk gets index k.
        mem_chunks_.resize(k);
        mem_chunks_.push_back(std::move(image));
    } else {
        write_file_atomic(chunk_path(k), image.data(), image.size());
    }
    cbytes_full_ += cb;
}

// Stamps the file of chunk k on the first call and returns that same stamp afterwards, so one
// reader judges the chunk by one version. Null means the store is not shared or the file could not
// be stamped.
CArray::Seen *CArray::chunk_stamp(size_t k) {
    if (!shared_) return nullptr;
    Seen &s = seen_[k];
    if (s.path == 0) {
        s.taken = wall_ns();
        // Set to "failed" first and to "stamped" on success, so a failure is remembered and not
        // tried again.
        s.path = 2;
        if (stat_stamp(chunk_path(k), s.stamp)) {
            OpenCache::get().check_chunk(shared_, k, s.stamp, s.taken);
            s.path = 1;
        }
    }
    return s.path == 1 ? &s : nullptr;
}

void CArray::note_read(size_t k, const Origin *from) {
    if (shared_) note_read(seen_[k], from);
}

// Tracks whether what this reader has read of a chunk comes from one file version. `held` goes
// from 0 (nothing yet) to 1 (one version, in origin) or 2 (mixed or uncertain), and does not come
// back from 2.
void CArray::note_read(Seen &s, const Origin *from) {
    if (!from) {
        s.held = 2;
    } else if (s.held == 0) {
        s.held = 1;
        s.origin = *from;
    } else if (s.held == 1 && s.origin.stamp != from->stamp) {
        s.held = 2;
    }
    // The same version read again keeps the first read's clock: what was
    // held from then is judged by it.
}

// Gives the version to share bytes under, or null when the chunk was not read or its reads do not
// agree on one version.
const Origin *CArray::held(size_t k) const {
    auto it = seen_.find(k);
    return it != seen_.end() && it->second.held == 1 ? &it->second.origin : nullptr;
}

// decompress() for a caller that may share the result: it also records which version was read, or,
// when the file changed during the read, that the version is uncertain.
void CArray::decompress_held(size_t k, size_t rows, char *dest) {
    if (!shared_) return decompress(k, rows, dest);
    Origin from;
    bool steady = false;
    decompress(k, rows, dest, &from, &steady);
    note_read(k, steady ? &from : nullptr);
}

// A piece taken from the process-wide cache holds the file's bytes as they
// were when its path was stamped.
Blob CArray::shared_blob(size_t k, size_t offset, size_t width, size_t rows) {
    // Without a stamp there is nothing to match a cached piece against, so the cache is not asked.
    Seen *s = chunk_stamp(k);
    Blob b = s ? OpenCache::get().get_blob(shared_, k, s->stamp, offset, width, rows, id_) : nullptr;
    if (b) {
        // Bytes from the cache count as a read of that version. A later read of a different
        // version then marks the chunk as mixed.
        Origin from{s->stamp, s->taken};
        note_read(*s, &from);
    }
    return b;
}

// Does nothing unless held() vouches for one version, so bytes of uncertain origin stay with this
// reader.
void CArray::share_blob(size_t k, size_t offset, size_t width, size_t rows, const Blob &b) {
    if (const Origin *o = held(k)) OpenCache::get().put_blob(shared_, k, *o, offset, width, rows, b, id_);
}

// Tells whether the leftover is now in memory, taking it from the process-wide cache if it can. It
// does not read the leftover's data from the file; ensure_leftover() does that.
bool CArray::take_shared_leftover() {
    size_t rows = length_ % chunklen_;
    if (leftover_loaded_ || !shared_ || rows == 0) return leftover_loaded_;
    if (Blob b = shared_blob(nfull(), 0, atomsize_, rows)) {
        left_shared_ = std::move(b);
        leftover_loaded_ = true;
    }
    return leftover_loaded_;
}

void CArray::ensure_leftover() {
    if (leftover_loaded_) return;
    size_t rows = length_ % chunklen_;
    if (shared_ && rows) {
        // A reader's leftover never changes while it is open: shared as read.
        if (take_shared_leftover()) return;
        // Filled in a local buffer and published afterwards, so a failed read leaves the leftover
        // unloaded and the next call tries again.
        auto buf = std::make_shared<Bytes>(rows * atomsize_);
        decompress_held(nfull(), rows, buf->data());
        left_shared_ = std::move(buf);
        leftover_loaded_ = true;
        share_blob(nfull(), 0, atomsize_, rows, left_shared_);
        return;
    }
    // A writer fills it to a whole chunk: room for that from the start.
    if (mode_ != Mode::Read) leftover_.reserve(chunklen_ * atomsize_);
    leftover_.resize(rows * atomsize_);
    if (rows) decompress(nfull(), rows, leftover_.data());
    // Set after the decompression, so that an error there does not leave zero bytes passing for
    // rows.
    leftover_loaded_ = true;
}

// Copies rows [start, stop) to out, taking each chunk from the first source that has it: the
// leftover in memory, the chunk cache, the shared cache, the file. Chunks wanted whole are
// collected and decompressed straight into out at the end; parts of chunks go through read_part().
void CArray::read(size_t start, size_t stop, char *out, bool whole_chunks) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (stop > length_ || start > stop) throw Error(ErrorKind::Invalid, "rows out of range");
    if (start == stop) return;
    // Worth asking just when the range reaches past the last full chunk.
    if (stop > nfull() * chunklen_) take_shared_leftover();
    struct Job {
        size_t k;
        char *dest;
    };
    std::vector<Job> direct;
    size_t full = nfull();
    // With chunks of 1000, rows 1500 to 3199 touch chunk 1 from row 1500, all of chunk 2, and
    // chunk 3 up to row 3199. The empty range has returned above, so stop - 1 is valid.
    for (size_t k = start / chunklen_; k <= (stop - 1) / chunklen_; ++k) {
        size_t cs = k * chunklen_;
        // The last chunk may be short, so its end is cut to the store's length.
        size_t ce = std::min(cs + chunklen_, length_);
        size_t lo = std::max(start, cs), hi = std::min(stop, ce);
        char *dst = out + (lo - start) * atomsize_;
        size_t n = (hi - lo) * atomsize_;
        const ChunkCache::Entry *hit = k < full ? chunks_.find(k, 0, atomsize_) : nullptr;
        Blob kept;
        if (k >= full && leftover_loaded_) {
            std::memcpy(dst, left() + (lo - cs) * atomsize_, n);
        } else if (hit) {
            std::memcpy(dst, hit->data->data() + (lo - cs) * atomsize_, n);
        } else if (lo == cs && hi == ce && k < full && (kept = shared_blob(k, 0, atomsize_, chunklen_))) {
            std::memcpy(dst, kept->data(), n);
        } else if (lo == cs && hi == ce) {
            // Each job has its own part of out, so the jobs can run in any order or at once. These
            // chunks are not put into the chunk cache.
            direct.push_back({k, dst});
        } else {
            // A short window of small blocks reads only those blocks.
            read_part(k, (lo - cs) * atomsize_, n, dst, whole_chunks || 2 * (hi - lo) > ce - cs);
        }
    }
    auto rows_of = [&](size_t k) { return std::min(chunklen_, length_ - k * chunklen_); };
    size_t total = 0;
    for (const Job &j : direct) total += rows_of(j.k) * atomsize_;
    static const unsigned hw = std::max(1u, std::thread::hardware_concurrency());  // a file read each time asked
    size_t nthreads = std::min<size_t>({size_t(hw), 8, direct.size()});
    // Below 4 MiB, or with one chunk, starting threads is not worth it.
    if (nthreads < 2 || total < (size_t(4) << 20)) {
        for (const Job &j : direct) decompress(j.k, rows_of(j.k), j.dest);
        return;
    }
    // The workers call decompress() alone, which leaves the caches untouched, while this thread
    // keeps the lock. They need no state, hence the dummy int.
    share_out(nthreads, direct.size(), 1, [] { return 0; },
              [&](int, size_t i) { decompress(direct[i].k, rows_of(direct[i].k), direct[i].dest); });
}

namespace {
// A width known at compile time lets the compiler turn the memcpy into a plain load and store,
// which matters at one call per row.
template <size_t W>
void scatter_fixed(const char *src, size_t rows, char *dst, size_t stride) {
    for (size_t i = 0; i < rows; ++i) std::memcpy(dst + i * stride, src + i * W, W);
}

// Packed rows of `width` bytes into records `stride` bytes apart.
void scatter(const char *src, size_t rows, size_t width, char *dst, size_t stride) {
    switch (width) {
        case 1: return scatter_fixed<1>(src, rows, dst, stride);
        case 2: return scatter_fixed<2>(src, rows, dst, stride);
        case 4: return scatter_fixed<4>(src, rows, dst, stride);
        case 8: return scatter_fixed<8>(src, rows, dst, stride);
        case 16: return scatter_fixed<16>(src, rows, dst, stride);
        default:
            for (size_t i = 0; i < rows; ++i) std::memcpy(dst + i * stride, src + i * width, width);
    }
}
}  // namespace

// Interleaves the rows of several stores into records: row r of store i goes to out + (r - start)
// * stride + offsets[i]. First this thread finds for each chunk either bytes in memory or nothing;
// then workers take ranges of rows, decompress what is left and scatter it.
void CArray::read_records(const std::vector<CArray *> &stores, const std::vector<size_t> &offsets,
                          size_t start, size_t stop, char *out, size_t stride) {
    if (start >= stop || stores.empty()) return;
    std::vector<std::unique_lock<std::recursive_mutex>> locks;
    // Held to the end of the call, because the workers read fields of the stores without locking.
    for (CArray *s : stores) locks.emplace_back(s->mu_);
    // Where each chunk's rows come from: memory already (the chunk caches,
    // the leftover, a part of a chunk read here as a plain read would), or
    // null: a whole full chunk, decompressed by the thread that scatters it.
    struct Piece {
        Blob kept;
        const char *rows = nullptr;
        size_t base = 0;  // the row `rows` starts at
    };
    struct Plan {
        size_t first_chunk = 0;
        std::vector<Piece> pieces;
    };
    std::vector<Plan> plans(stores.size());
    size_t unit = 0;  // rows a worker takes at a time: the longest chunk
    for (size_t i = 0; i < stores.size(); ++i) {
        CArray &s = *stores[i];
        if (stop > s.length_) throw Error(ErrorKind::Invalid, "rows out of range");
        unit = std::max(unit, s.chunklen_);
        size_t L = s.chunklen_, full = s.nfull();
        if (stop > full * L) s.take_shared_leftover();
        Plan &plan = plans[i];
        plan.first_chunk = start / L;
        for (size_t k = start / L; k <= (stop - 1) / L; ++k) {
            size_t cs = k * L, ce = std::min(cs + L, s.length_);
            size_t lo = std::max(start, cs), hi = std::min(stop, ce);
            Piece p;
            p.base = cs;
            const ChunkCache::Entry *hit = k < full ? s.chunks_.find(k, 0, s.atomsize_) : nullptr;
            if (k >= full && s.leftover_loaded_) {
                // The shared leftover is kept alive by this pointer. A leftover that is not shared
                // lives in the store itself, which stays locked.
                p.kept = s.left_shared_;
                p.rows = s.left();
            } else if (hit) {
                p.kept = hit->data;
            } else if (k < full && lo == cs && hi == ce) {
                // May come back null; the piece then has no rows, and a worker decompresses the
                // chunk.
                p.kept = s.shared_blob(k, 0, s.atomsize_, L);
            } else {
                // A partly wanted chunk is read into a buffer that starts at row lo, so its base
                // is lo and not the start of the chunk.
                auto part = std::make_shared<Bytes>((hi - lo) * s.atomsize_);
                s.read(lo, hi, part->data());
                p.kept = std::move(part);
                p.base = lo;
            }
            // `kept` owns the bytes, so `rows` stays valid even if a later lookup pushes the entry
            // out of its cache.
            if (p.kept && !p.rows) p.rows = p.kept->data();
            plan.pieces.push_back(std::move(p));
        }
    }
    // A store whose chunks do not tile the units keeps its last chunk per
    // worker, for the unit that follows.
    std::vector<uint8_t> tiles(stores.size());
    size_t scratch_bytes = 0;
    for (size_t i = 0; i < stores.size(); ++i) {
        // With chunk lengths 1000, 500 and 300 the unit is 1000. Chunks of 500 lie inside one
        // unit; chunks of 300 do not, as chunk 3 covers rows 900 to 1199.
        tiles[i] = unit % stores[i]->chunklen_ == 0;
        if (tiles[i]) scratch_bytes = std::max(scratch_bytes, stores[i]->chunklen_ * stores[i]->atomsize_);
    }
    struct Worker {
        Bytes scratch;
        std::vector<Bytes> held;
        std::vector<size_t> held_chunk;
    };
    auto run_unit = [&](Worker &w, size_t u) {
        // Units are counted from row 0, not from start, so chunk borders and unit borders coincide
        // for stores that tile; the first and last unit are clipped.
        size_t r0 = std::max(start, u * unit), r1 = std::min(stop, (u + 1) * unit);
        for (size_t i = 0; i < stores.size(); ++i) {
            const CArray &s = *stores[i];
            size_t L = s.chunklen_, atom = s.atomsize_;
            for (size_t k = r0 / L; k <= (r1 - 1) / L; ++k) {
                size_t cs = k * L, lo = std::max(r0, cs), hi = std::min(r1, cs + L);
                const Piece &p = plans[i].pieces[k - plans[i].first_chunk];
                const char *src;
                if (p.rows) {
                    src = p.rows + (lo - p.base) * atom;
                } else if (tiles[i]) {
                    // One buffer serves all tiling stores in turn, because its rows are scattered
                    // before the next chunk is decompressed into it.
                    if (w.scratch.empty()) w.scratch.resize(scratch_bytes);
                    s.decompress(k, L, w.scratch.data());
                    src = w.scratch.data() + (lo - cs) * atom;
                } else {
                    if (w.held.empty()) {
                        w.held.resize(stores.size());
                        w.held_chunk.assign(stores.size(), SIZE_MAX);
                    }
                    if (w.held_chunk[i] != k) {
                        w.held[i].resize(L * atom);
                        // Cleared before the decompression and set after it, so the buffer is not
                        // taken for chunk k while its content is incomplete.
                        w.held_chunk[i] = SIZE_MAX;
                        s.decompress(k, L, w.held[i].data());
                        w.held_chunk[i] = k;
                    }
                    src = w.held[i].data() + (lo - cs) * atom;
                }
                scatter(src, hi - lo, atom, out + (lo - start) * stride + offsets[i], stride);
            }
        }
    };
    // Counts the units touched by the range: with unit 1000, rows 1500 to 3199 give u0 = 1 and
    // three units.
    size_t u0 = start / unit, nunits = (stop - 1) / unit + 1 - u0;
    static const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    size_t nthreads = std::min<size_t>({size_t(hw), 8, nunits});
    if (nthreads < 2 || (stop - start) * stride < (size_t(4) << 20)) {
        Worker w;
        for (size_t u = u0; u < u0 + nunits; ++u) run_unit(w, u);
        return;
    }
    // Runs of neighbouring units, a few per thread: a chunk that spans two
    // units is mostly decompressed once.
    size_t run = std::max<size_t>(1, nunits / (nthreads * 4));
    share_out(nthreads, nunits, run, [] { return Worker(); }, [&](Worker &w, size_t u) { run_unit(w, u0 + u); });
}

// Reads nbytes at `offset` inside one row, which is how chunk_bound() gets a single key. It
// prefers the leftover in memory and leaves the rest to read_part().
void CArray::read_element(size_t row, size_t offset, size_t nbytes, char *out) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (row >= length_ || offset + nbytes > atomsize_) throw Error(ErrorKind::Invalid, "element out of range");
    size_t k = row / chunklen_;
    // The byte position in the uncompressed chunk: with 16-byte rows, row 2 of the chunk and
    // offset 8 give 40.
    size_t pos = (row - k * chunklen_) * atomsize_ + offset;
    if (k >= nfull() && (leftover_loaded_ || take_shared_leftover())) {
        std::memcpy(out, left() + pos, nbytes);
        return;
    }
    read_part(k, pos, nbytes, out, false);
}

// Copies a byte range of chunk k from the cheapest source: rows or columns in the caches, the
// shared cache, single Blosc blocks, and at last the whole chunk, which is then cached. `whole`
// skips the block reads when the caller wants much of the chunk.
void CArray::read_part(size_t k, size_t pos, size_t nbytes, char *out, bool whole) {
    size_t full = nfull();
    if (k >= full) {
        // The leftover: read its blocks, or keep it whole in memory.
        if (!take_shared_leftover() && !whole && read_blocks(k, length_ - k * chunklen_, pos, nbytes, out)) return;
        ensure_leftover();
        std::memcpy(out, left() + pos, nbytes);
        return;
    }
    if (const ChunkCache::Entry *e = chunks_.find(k, 0, atomsize_)) {
        std::memcpy(out, e->data->data() + pos, nbytes);
        return;
    }
    size_t offset = pos % atomsize_;
    // True for a piece of a single row that is not the entire row. With 16-byte rows, pos 40 and 8
    // bytes give offset 8 and qualify; offset 0 with 16 bytes does not.
    bool one_column = offset + nbytes < atomsize_ || (offset && offset + nbytes == atomsize_);
    if (one_column) {
        if (const ChunkCache::Entry *e = columns_.find(k, offset, nbytes)) {
            // Cached columns are packed, so the row number times the width is the place: pos 40 in
            // 16-byte rows is row 2, at byte 16 of an 8-byte column.
            std::memcpy(out, e->data->data() + pos / atomsize_ * nbytes, nbytes);
            return;
        }
    }
    // One state per full chunk: 0 not known yet, 1 its blocks can be read singly, 2 it has to be
    // decompressed whole.
    if (large_blocks_.size() < full) large_blocks_.resize(full, 0);
    // A chunk known to have small blocks skips this lookup, as reading one block of it is cheap.
    if (Blob b = shared_ && large_blocks_[k] != 1 ? shared_blob(k, 0, atomsize_, chunklen_) : nullptr) {
        const char *rows = chunks_.put({k, 0, atomsize_, std::move(b)}).data->data();
        std::memcpy(out, rows + pos, nbytes);
        if (one_column && !whole) keep_column(k, offset, nbytes, rows);
        return;
    }
    if (!whole && large_blocks_[k] != 2) {
        if (read_blocks(k, chunklen_, pos, nbytes, out)) {
            large_blocks_[k] = 1;
            return;
        }
        // Remembered so that later reads of this chunk do not open the file just to learn the same
        // again.
        large_blocks_[k] = 2;
    }
    const char *rows = cached_chunk(k);
    std::memcpy(out, rows + pos, nbytes);
    // A column read of a 2-D store (a bisection of column 0) is likely to
    // come back to this chunk after it has left the chunk cache.
    if (one_column && !whole) keep_column(k, offset, nbytes, rows);
}

// Returns all rows of full chunk k, loading them through the shared cache or the file if needed.
// The pointer belongs to the cache entry, so it must not be used after later changes to chunks_.
const char *CArray::cached_chunk(size_t k) {
    if (const ChunkCache::Entry *e = chunks_.find(k, 0, atomsize_)) return e->data->data();
    Blob b = shared_blob(k, 0, atomsize_, chunklen_);
    if (!b) {
        auto rows = std::make_shared<Bytes>(chunklen_ * atomsize_);
        decompress_held(k, chunklen_, rows->data());
        b = std::move(rows);
        share_blob(k, 0, atomsize_, chunklen_, b);
    }
    return chunks_.put({k, 0, atomsize_, std::move(b)}).data->data();
}

// Gathers one column from packed rows into a buffer of its own, which is atomsize_ / width times
// smaller than the chunk. `rows` must hold a full chunk.
const Blob &CArray::keep_column(size_t k, size_t offset, size_t width, const char *rows) {
    auto col = std::make_shared<Bytes>(chunklen_ * width);
    for (size_t i = 0; i < chunklen_; ++i) std::memcpy(&(*col)[i * width], rows + i * atomsize_ + offset, width);
    return columns_.put({k, offset, width, std::move(col)}).data;
}

// Returns a column of full chunk k as packed values, width bytes apart.
const char *CArray::column_of(size_t k, size_t offset, size_t width) {
    // When the column is the whole row, the chunk is already packed that way and needs no copy.
    if (width == atomsize_) return cached_chunk(k);
    if (const ChunkCache::Entry *e = columns_.find(k, offset, width)) return e->data->data();
    // The key column a search reads, shared on its own: it is what later
    // opens search again.
    if (Blob b = shared_blob(k, offset, width, chunklen_)) return columns_.put({k, offset, width, std::move(b)}).data->data();
    const Blob &col = keep_column(k, offset, width, cached_chunk(k));
    share_blob(k, offset, width, chunklen_, col);
    return col->data();
}

namespace {
// Closes the file on each way out of read_blocks(), including its many throws.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Fills dst completely or throws. It takes the offset as an argument and does not move the file
// position.
void pread_all(int fd, char *dst, size_t n, size_t off, const std::string &path) {
    while (n) {
        ssize_t r = ::pread(fd, dst, n, off_t(off));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) system_error("cannot read", path, errno);
        // The headers promised more bytes than the file now gives.
        if (r == 0) damaged(path, "file is too short");
        dst += r;
        n -= size_t(r);
        off += size_t(r);
    }
}

uint32_t le32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Blocks up to this size are decompressed one at a time for a short read;
// a chunk of larger blocks (or of one block) is decompressed whole and kept.
constexpr size_t kSmallBlock = 64 * 1024;

// With one block for the whole chunk a partial read would decompress everything anyway, so the
// chunk is better kept in the cache.
bool large_blocks(size_t blocksize, size_t nbytes) { return blocksize > kSmallBlock || blocksize >= nbytes; }
}  // namespace

// Reads the Blosc header, the block offsets and only the blocks that hold the
// wanted bytes, then lets Blosc decompress just those.
bool CArray::read_blocks(size_t k, size_t rows, size_t pos, size_t nbytes, char *out) {
    // Full chunks must have the exact size; a leftover may hold extra rows up to a whole chunk,
    // the same rule as in decompress().
    bool full_chunk = k < nfull();
    auto check_size = [&](size_t have, const std::string &w) {
        if (full_chunk ? have != rows * atomsize_ : have < rows * atomsize_ || have > chunklen_ * atomsize_)
            damaged(w, "holds " + std::to_string(have) + " bytes, expected " + std::to_string(rows * atomsize_));
    };
    if (rootdir_.empty()) {
        if (k >= mem_chunks_.size()) damaged(where(k), "chunk is missing");
        const char *buf = mem_chunks_[k].data() + kChunkHeader;
        std::string w = where(k);
        size_t have = checked_nbytes(buf, mem_chunks_[k].size() - kChunkHeader, w);
        check_size(have, w);
        size_t ts = size_t((unsigned char)buf[3]);
        size_t blocksize = le32(buf + 8);
        bool memcpyed = (unsigned char)buf[2] & BLOSC_MEMCPYED;
        // Uncompressed buffers are plain bytes, so a range can be copied from them whatever the
        // block size.
        if (!memcpyed && large_blocks(blocksize, have)) return false;
        // blosc_getitem counts in items of the buffer's type size. With size 8, pos 40 and 8 bytes
        // become item 5, count 1; a range that does not divide evenly returns false, and the
        // caller decompresses the chunk.
        if (!ts || pos % ts || nbytes % ts) return false;
        int r = blosc_getitem(buf, int(pos / ts), int(nbytes / ts), out);
        if (r < 0 || size_t(r) != nbytes) damaged(w, "data does not decompress");
        return true;
    }
    std::string path = chunk_path(k);
    Fd f;
    size_t fsize = 0;
    Origin from;
    if (shared_) from.taken = wall_ns();
    f.fd = open_checked(path, max_chunk_file(), fsize, false, shared_ ? &from.stamp : nullptr);
    // What is read here may become a key kept for later opens.
    auto note = [&] {
        if (!shared_) return;
        struct stat st;
        bool steady = ::fstat(f.fd, &st) == 0 && stamp_of(st) == from.stamp;
        note_read(k, steady ? &from : nullptr);
    };
    // Both headers are read in one go below, so the file must at least hold them.
    if (fsize < kChunkHeader + BLOSC_MIN_HEADER_LENGTH) damaged(path, "file is too short");
    char head[kChunkHeader + BLOSC_MIN_HEADER_LENGTH];
    pread_all(f.fd, head, sizeof head, 0, path);
    if (std::memcmp(head, kMagic, 4) != 0) damaged(path, "not a chunk file (bad magic)");
    if (head[4] != 1) damaged(path, "unknown chunk format version " + std::to_string(int(head[4])));
    int64_t nchunks;
    std::memcpy(&nchunks, head + 8, 8);
    if (nchunks != 1) damaged(path, "holds " + std::to_string(nchunks) + " chunks, expected 1");
    const char *bh = head + kChunkHeader;
    unsigned flags = (unsigned char)bh[2];
    size_t ts = (unsigned char)bh[3];
    // In the Blosc header the uncompressed size, block size and compressed size are 32-bit fields
    // at bytes 4, 8 and 12, after the flags at 2 and the type size at 3.
    size_t have = le32(bh + 4), blocksize = le32(bh + 8), ctbytes = le32(bh + 12);
    // Ties the claimed size to the real one before it is used to allocate; open_checked() has
    // already bounded the file.
    if (ctbytes + kChunkHeader != fsize) damaged(path, "compressed size does not match the file");
    check_size(have, path);
    if (flags & BLOSC_MEMCPYED) {
        if (ctbytes != have + BLOSC_MIN_HEADER_LENGTH) damaged(path, "invalid compressed buffer");
        // The data is stored as it is after the two headers, so the wanted bytes are read from the
        // file straight into out.
        pread_all(f.fd, out, nbytes, kChunkHeader + BLOSC_MIN_HEADER_LENGTH + pos, path);
        note();
        return true;
    }
    if (large_blocks(blocksize, have) || blocksize == 0 || ts == 0 || pos % ts || nbytes % ts) return false;
    // Rounds up for a shorter last block: 100000 bytes in blocks of 32768 make 4 blocks, whose
    // table of offsets takes 16 bytes.
    size_t nblocks = (have + blocksize - 1) / blocksize;
    size_t table_end = BLOSC_MIN_HEADER_LENGTH + 4 * nblocks;
    if (table_end > ctbytes) damaged(path, "invalid compressed buffer");
    // Sized for the entire buffer but filled only with the header, the table and the wanted
    // blocks, each at its true offset, because Blosc finds blocks by offset. The rest stays unset
    // and is not needed for the requested items.
    std::unique_ptr<char[]> buf(new char[ctbytes]);
    std::memcpy(buf.get(), bh, BLOSC_MIN_HEADER_LENGTH);
    pread_all(f.fd, buf.get() + BLOSC_MIN_HEADER_LENGTH, 4 * nblocks, kChunkHeader + BLOSC_MIN_HEADER_LENGTH, path);
    std::vector<size_t> starts(nblocks);
    for (size_t j = 0; j < nblocks; ++j) {
        starts[j] = le32(buf.get() + BLOSC_MIN_HEADER_LENGTH + 4 * j);
        // Keeps the reads below inside buf and clear of the header and table.
        if (starts[j] < table_end || starts[j] >= ctbytes) damaged(path, "invalid compressed buffer");
    }
    // Blocks may lie out of order: a block ends where the next one above it starts.
    std::vector<size_t> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    // With offsets 32, 900 and 500 in a buffer of 1200 bytes, block 0 ends at 500, block 2 at 900
    // and block 1 at 1200.
    auto block_end = [&](size_t j) {
        auto it = std::upper_bound(sorted.begin(), sorted.end(), starts[j]);
        return it == sorted.end() ? ctbytes : *it;
    };
    // A range may cross a border: with blocks of 32768, 16 bytes at 32760 need blocks 0 and 1.
    for (size_t j = pos / blocksize; j <= (pos + nbytes - 1) / blocksize; ++j)
        pread_all(f.fd, buf.get() + starts[j], block_end(j) - starts[j], kChunkHeader + starts[j], path);
    note();
    int r = blosc_getitem(buf.get(), int(pos / ts), int(nbytes / ts), out);
    if (r < 0 || size_t(r) != nbytes) damaged(path, "data does not decompress");
    return true;
}

// Returns the first or last key of chunk k in one column. Keys of full chunks are remembered in
// bounds_, so repeated searches probe without reading. The pointer is into that memory or the
// leftover, and does not outlast a change to them.
const char *CArray::chunk_bound(size_t k, size_t column, bool last) {
    size_t item = dtype_.itemsize;
    size_t off = column * item;
    if (k >= nfull()) {
        // The leftover's bounds are not remembered, as a writer's last row changes with each
        // append; once loaded, its rows are in memory anyway.
        ensure_leftover();
        size_t rows = length_ - k * chunklen_;
        return left() + (last ? rows - 1 : 0) * atomsize_ + off;
    }
    if (bounds_.size() <= column) bounds_.resize(column + 1);
    Bounds &b = bounds_[column];
    // Appends add full chunks and leave the existing ones alone, so the known keys stay and the
    // new places start as unknown. truncate() and undo() drop what no longer holds.
    if (b.known.size() < nfull()) {
        b.known.resize(nfull(), 0);
        b.first.resize(nfull() * item);
        b.last.resize(nfull() * item);
    }
    // Bit 1 stands for the first key and bit 2 for the last, so either can be known without the
    // other.
    uint8_t bit = last ? 2 : 1;
    char *slot = (last ? b.last.data() : b.first.data()) + k * item;
    if (!(b.known[k] & bit)) {
        Seen *s = chunk_stamp(k);
        OpenCache &cache = OpenCache::get();
        if (s && cache.get_bound(shared_, k, s->stamp, column, last, item, slot)) {
            Origin from{s->stamp, s->taken};
            note_read(*s, &from);
        } else {
            // This read also records the version it saw, which is what lets held() allow sharing
            // the key on the next line.
            read_element(k * chunklen_ + (last ? chunklen_ - 1 : 0), off, item, slot);
            if (const Origin *o = held(k)) cache.put_bound(shared_, k, *o, column, last, item, slot);
        }
        // Marked after the slot is filled, so that a read that throws leaves the key unknown.
        b.known[k] |= bit;
    }
    return slot;
}

namespace {
// Guesses a search makes before it only halves: enough for keys spread
// evenly or smoothly, few enough that a spread it cannot model costs little.
constexpr size_t kGuesses = 4;

// The smallest b with 2^b >= m: 1 gives 0, 5 gives 3 and 8 gives 3. The bound on b keeps the shift
// defined.
size_t ceil_log2(size_t m) {
    size_t b = 0;
    while (b < 63 && (size_t(1) << b) < m) ++b;
    return b;
}
}  // namespace

// Returns the first row whose key in `column` does not lie before the insertion point, or the row
// count if all do. The column must be ascending in KeyOrder's order. Chunk bounds narrow the
// search to one chunk, and that chunk's column is then bisected.
size_t CArray::searchsorted(const KeyOrder &order, size_t column) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    size_t item = dtype_.itemsize;
    if ((column + 1) * item > atomsize_) throw Error(ErrorKind::Invalid, "column out of range");
    if (length_ == 0) return 0;
    // The first chunk whose last key is not before the insertion point, among
    // candidates lo..hi (nchunks: past the end). A probe learns a chunk's
    // first and last keys; the next one is guessed from where the key lies
    // between known keys, inside a window that keeps the probes within plain
    // bisection's worst case (probes + ceil_log2(hi - lo + 1) <= budget).
    size_t nchunks = (length_ + chunklen_ - 1) / chunklen_;
    // The probes plain bisection may need: for 1000 chunks, ceil_log2(1001) = 10. Guesses must not
    // push the total beyond this.
    const size_t budget = ceil_log2(nchunks + 1);
    double key = 0;
    const bool numeric = order.key_value(key);
    struct Point {
        double row = 0, value = 0;
        bool known = false;
    };
    Point below, above;  // the nearest known keys before and not before the point
    double slope = 0;    // keys per row in the last chunk probed
    size_t lo = 0, hi = nchunks, probes = 0, guesses = 0;
    bool inside = false;  // the point lies past the first row of chunk lo
    while (lo < hi) {
        // The midpoint is the default; a usable guess below replaces it.
        size_t c = lo + (hi - lo) / 2;
        if (numeric && guesses < kGuesses && probes + 1 <= budget) {
            double row = NAN;
            // Interpolates between the known keys: 100 at row 999 and 500 at row 5000 put key 200
            // at row 1999.25, in chunk 1 for chunks of 1000. With a key known on one side, the
            // last slope extends the line instead.
            if (below.known && above.known && above.value > below.value)
                row = below.row + (key - below.value) / (above.value - below.value) * (above.row - below.row);
            else if (slope > 0 && (below.known || above.known))
                row = below.known ? below.row + (key - below.value) / slope : above.row + (key - above.value) / slope;
            size_t spare = budget - probes - 1;
            if (std::isfinite(row) && spare < 63) {
                // Whichever way the probe turns out, the remaining chunks must fit the remaining
                // probes. With budget 10, one probe made, lo 501 and hi 1000, spare is 8 and w
                // 256, which allows chunks 744 to 756.
                size_t w = size_t(1) << spare;
                size_t cmin = std::max(lo, hi > w ? hi - w : size_t(0)), cmax = std::min(hi - 1, lo + w - 1);
                if (cmin <= cmax) {
                    double at = std::floor(row / double(chunklen_));
                    // Compares as doubles before converting, since a guess far below zero or
                    // beyond the store would not fit size_t.
                    c = at <= double(cmin) ? cmin : at >= double(cmax) ? cmax : size_t(at);
                    ++guesses;
                }
            }
        }
        ++probes;
        size_t first_row = c * chunklen_, last_row = std::min(length_, first_row + chunklen_) - 1;
        // The last key first: a chunk of large blocks is then decompressed once for both.
        const char *lastp = chunk_bound(c, column, true);
        bool last_before = order.before(lastp);
        double lv = 0, fv = 0;
        bool lnum = numeric && order.value(lastp, lv), fnum = false;
        // A chunk's first key decides the search only when its last is not
        // before; otherwise it is read for a first slope, on the first two
        // probes at most (a chunk of small blocks reads another block for it).
        if (!last_before || (numeric && slope == 0 && probes <= 2 && !above.known)) {
            const char *firstp = chunk_bound(c, column, false);
            fnum = numeric && order.value(firstp, fv);
            // First key before the point and last key not before it: the point is inside this
            // chunk, and no more probes are needed.
            if (!last_before && order.before(firstp)) {
                lo = c;
                inside = true;
                break;
            }
        }
        if (last_before) {
            // The whole chunk lies before the point, so it drops out of the candidates.
            lo = c + 1;
            if (lnum) below = {double(last_row), lv, true};
        } else {
            // The chunk's first row is not before the point either. The chunk stays a possible
            // answer as hi, because its row 0 may be the insertion point.
            hi = c;
            if (fnum) above = {double(first_row), fv, true};
        }
        // lv > fv implies two different rows, so the division is not by zero. A chunk of equal
        // keys keeps the earlier slope.
        if (lnum && fnum && lv > fv) slope = (lv - fv) / double(last_row - first_row);
    }
    // Even the last chunk's last key lies before the point.
    if (lo == nchunks) return length_;
    size_t k = lo, start = k * chunklen_;
    if (!inside && !order.before(chunk_bound(k, column, false))) return start;
    // Row 0 of chunk k lies before the point and its last row does not.
    size_t rows = std::min(chunklen_, length_ - start);
    const char *values;
    size_t stride;
    if (k >= nfull()) {
        // Leftover rows are used in place, one row apart, while a full chunk gives a packed
        // column.
        ensure_leftover();
        values = left() + column * item;
        stride = atomsize_;
    } else {
        values = column_of(k, column * item, item);
        stride = item;
    }
    // Row 0 is known to be before the point and the last row not to be, so the answer is in 1 to
    // rows - 1. For 3, 5, 5, 9 and a left search of 5, m is 2, then 1, and the result is row 1.
    size_t l = 1, h = rows - 1;
    while (l < h) {
        size_t m = l + (h - l) / 2;
        if (order.before(values + m * stride)) l = m + 1;
        else h = m;
    }
    return start + l;
}

CArray::CacheStats CArray::cache_stats() const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return {chunks_.entries(), chunks_.bytes(), columns_.entries(), columns_.bytes(),
            chunks_.limit() + columns_.limit(), decompressions_.load()};
}

// Frees the cached chunks and columns. The chunk bounds and the leftover stay, so later searches
// still find their remembered keys.
void CArray::drop_cache() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    chunks_.clear();
    columns_.clear();
}

// Adds nrows packed rows from data, writing each chunk as it fills up; the remainder waits in
// leftover_ for flush(). If something throws, the store goes back to its former state. A caller
// that passes undo_out can do the same later through undo().
void CArray::append(const char *data, size_t nrows, Undo *undo_out) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    require_writable();
    if (cparams_.quantize > 0 && (dtype_.kind == 'f' || dtype_.kind == 'c'))
        throw Error(ErrorKind::Invalid, "the store's floats were written with quantize=" +
                                            std::to_string(cparams_.quantize) +
                                            ", which is not supported: rows cannot be added", rootdir_);
    Undo own;
    Undo &u = undo_out ? *undo_out : own;
    // Recorded before anything changes, and also for zero rows, so the caller's Undo is valid in
    // both cases.
    u.length = length_;
    u.cbytes_full = cbytes_full_;
    u.dirty = dirty_;
    u.left.clear();
    if (nrows == 0) return;
    // The new rows go behind the old ones in leftover_, so those must be loaded while length_
    // still describes them.
    ensure_leftover();
    chunks_.clear();
    columns_.clear();
    size_t first_full = nfull();
    try {
        size_t pos = 0;
        while (pos < nrows) {
            // Example with chunks of 1000 and 300 rows left over: 2500 new rows give 700 to
            // complete a chunk, 1000 compressed straight from data, and 800 as the new leftover.
            size_t have = leftover_.size() / atomsize_;
            if (have == 0 && nrows - pos >= chunklen_) {
                // After a truncate the sizes on disk may still count rows past low_. They come
                // down before a file that holds such rows is overwritten.
                lower_disk_sizes();
                store_full_chunk(nfull(), data + pos * atomsize_);
                length_ += chunklen_;
                pos += chunklen_;
                dirty_ = true;
                continue;
            }
            size_t take = std::min(chunklen_ - have, nrows - pos);
            // Only the first chunk completed here contains old rows. They are saved because
            // leftover_ is about to be emptied and undo() needs them.
            if (have + take == chunklen_ && have && nfull() == first_full)
                u.left.assign(leftover_.begin(), leftover_.end());
            leftover_.insert(leftover_.end(), data + pos * atomsize_, data + (pos + take) * atomsize_);
            if (have + take == chunklen_) {
                lower_disk_sizes();
                // length_ has not been raised yet, so nfull() is the number of the chunk just
                // completed.
                store_full_chunk(nfull(), leftover_.data());
                leftover_.clear();
            }
            pos += take;
            dirty_ = true;
            // Raised after the rows are stored, so an error before this point leaves a length that
            // does not count them.
            length_ += take;
        }
    } catch (...) {
        undo(u);
        throw;
    }
}

// Takes the store back to the state recorded in u, by append() itself after an error or by its
// caller. It removes the chunks added since and restores the old leftover in memory and, where one
// was overwritten, on disk.
void CArray::undo(const Undo &u) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (u.length > length_) return;
    size_t old_full = u.length / chunklen_, cur_full = nfull();
    size_t old_rows = u.length % chunklen_;
    chunks_.clear();
    columns_.clear();
    // Keys and block states of chunks that go away are forgotten, as other rows may later fill the
    // same numbers.
    for (Bounds &b : bounds_)
        if (b.known.size() > old_full) b.known.resize(old_full);
    if (large_blocks_.size() > old_full) large_blocks_.resize(old_full);
    if (cur_full > old_full) {
        if (rootdir_.empty()) {
            mem_chunks_.resize(old_full);
        } else {
            // Files past the old length: the sizes on disk never counted them
            // (they came down before the first was written).
            for (size_t k = old_full + 1; k < cur_full; ++k) ::unlink(chunk_path(k).c_str());
            // Without old leftover rows the file numbered old_full is entirely new and goes.
            // Otherwise it replaced the old leftover file, which is written again from the saved
            // rows.
            if (old_rows == 0) {
                ::unlink(chunk_path(old_full).c_str());
            } else if (u.left.size() == old_rows * atomsize_) {
                try {
                    Bytes image = chunk_image(u.left.data(), old_rows * atomsize_);
                    write_file_atomic(chunk_path(old_full), image.data(), image.size());
                } catch (...) {
                    // The full chunk left there starts with the old rows: still a valid leftover file.
                }
            }
        }
        leftover_.assign(u.left.begin(), u.left.end());
        if (!rootdir_.empty()) OpenCache::get().forget(rootdir_);
    } else {
        // No chunk was completed, so the old rows are still at the front of the buffer and cutting
        // its end is enough.
        leftover_.resize(old_rows * atomsize_);
    }
    // Restored at the end, because the steps above still needed the current length.
    length_ = u.length;
    cbytes_full_ = u.cbytes_full;
    dirty_ = u.dirty;
}

// Cuts the store to nrows in memory; the files change at the next flush or when an append fills a
// chunk. Asking for the current length or more does nothing.
void CArray::truncate(size_t nrows) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    require_writable();
    if (nrows >= length_) return;
    chunks_.clear();
    columns_.clear();
    bounds_.clear();
    large_blocks_.clear();
    size_t k = nrows / chunklen_;
    size_t rows = nrows % chunklen_;
    // The rows that become the new leftover are fetched before the store changes. With chunks of
    // 1000, cutting to 2300 keeps chunks 0 and 1 and takes 300 rows from chunk 2.
    Bytes keep(rows * atomsize_);
    if (rows) {
        if (k >= nfull()) {
            ensure_leftover();
            std::memcpy(keep.data(), leftover_.data(), keep.size());
        } else {
            // decompress() accepts a full chunk at its full size alone, so all of it is unpacked
            // to keep its first rows.
            Bytes tmp(chunklen_ * atomsize_);
            decompress(k, chunklen_, tmp.data());
            std::memcpy(keep.data(), tmp.data(), keep.size());
        }
    }
    leftover_.swap(keep);
    leftover_loaded_ = true;
    if (rootdir_.empty()) mem_chunks_.resize(k);
    size_t before = nfull();
    // An estimate from the average chunk: 5 chunks of 5000 bytes in total, cut to 2, count as
    // 2000.
    cbytes_full_ = before ? cbytes_full_ / before * k : 0;
    length_ = nrows;
    // Remembers the lowest length even if appends raise it again, because rows above that point no
    // longer match the files.
    low_ = std::min(low_, nrows);
    dirty_ = true;
}

// Brings the files up to date with the rows in memory: lower sizes if rows were cut, then the
// leftover file, then the final sizes. Full chunks are already in place, as append() writes them.
// A store in memory just has its marks reset.
void CArray::flush() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!dirty_ || mode_ == Mode::Read) return;
    if (!rootdir_.empty()) {
        try {
            // A shrinking rewrite: the smaller sizes first. Then data files,
            // sizes last: the sizes never count rows the files do not hold.
            bool lowered = lower_disk_sizes();
            size_t rows = length_ % chunklen_;
            if (rows) {
                Bytes image = chunk_image(leftover_.data(), rows * atomsize_);
                write_file_atomic(chunk_path(nfull()), image.data(), image.size());
            }
            // Skipped when the lowering already wrote the final length. Cutting 5000 rows to 3000
            // writes the sizes once; cutting to 3000 and adding 400 writes 3000, then the data,
            // then 3400.
            if (!lowered || disk_length_ != length_) write_sizes(length_);
            disk_length_ = length_;
        } catch (...) {
            // Keeps the destructor from trying again after the caller has seen the error.
            flush_failed_ = true;
            throw;
        }
        OpenCache::get().forget(rootdir_);
    }
    low_ = length_;
    dirty_ = false;
    flush_failed_ = false;
}

// Writes low_ as the row count if the sizes on disk claim more, and tells whether it did. Both
// append() and flush() call this before they replace a data file.
bool CArray::lower_disk_sizes() {
    if (rootdir_.empty() || low_ >= disk_length_) return false;
    // Rows below low_ are unchanged, and every file that holds them starts
    // with them: these sizes are true whichever of the files is in place.
    write_sizes(low_);
    disk_length_ = low_;
    OpenCache::get().forget(rootdir_);
    return true;
}

// Writes the sizes for `length` rows, which is lower than length_ when called to reduce the claim
// on disk before newer data is written.
void CArray::write_sizes(size_t length) {
    size_t full = length / chunklen_;
    // A smaller length's compressed size is only estimated, as truncate does.
    size_t cb = length == length_ ? cbytes() : (nfull() ? cbytes_full_ / nfull() * full : 0) + chunklen_ * atomsize_;
    std::string s = "{\"shape\": [" + std::to_string(length);
    for (int64_t d : trailing_) s += ", " + std::to_string(d);
    s += "], \"nbytes\": " + std::to_string(length * atomsize_) +
         ", \"cbytes\": " + std::to_string(cb) + "}\n";
    write_file_atomic(rootdir_ + "/meta/sizes", s);
}

// Writes the properties that stay fixed for the life of the store. open() reads back all of them
// but 'dflt'.
void CArray::write_storage() {
    std::string s = "{\"dtype\": " + json::quote(dtype_.str) + ", \"cparams\": {\"clevel\": " +
                    std::to_string(cparams_.clevel) + ", \"shuffle\": " + std::to_string(cparams_.shuffle) +
                    ", \"cname\": " + json::quote(cparams_.cname) + ", \"quantize\": " +
                    std::to_string(cparams_.quantize) + "}, \"chunklen\": " + std::to_string(chunklen_) +
                    ", \"expectedlen\": " + std::to_string(expectedlen_) + ", \"dflt\": " +
                    dtype_.default_json() + "}\n";
    write_file_atomic(rootdir_ + "/meta/storage", s);
}

// No attributes file means no attributes, so it gives the same empty object as a store in memory.
std::string CArray::read_attrs() const {
    if (rootdir_.empty()) return "{}";
    std::string path = rootdir_ + "/__attrs__";
    if (!path_exists(path)) return "{}";
    return read_file(path, kMaxAttrsBytes);
}

// Takes effect at once, without waiting for flush(). For a store in memory the text is not kept.
void CArray::write_attrs(const std::string &json_text) {
    require_writable();
    if (rootdir_.empty()) return;
    write_file_atomic(rootdir_ + "/__attrs__", json_text);
}

}  // namespace bcolz

// The chunked column store on disk, without Python: meta files, chunk files,
// the in-memory leftover, a small chunk cache and the Blosc calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcolz/chunk_cache.hpp"
#include "bcolz/open_cache.hpp"

namespace bcolz {

class KeyOrder;

enum class ErrorKind {
    NotFound,  // the store path is missing
    Exists,    // creating over an existing path
    ReadOnly,  // a write on a store opened in mode "r"
    Invalid,   // bad argument or data
    Damaged,   // a meta or chunk file that cannot be trusted
    Type,      // an element type the store cannot hold
    System,    // the operating system refused a file operation
};

struct Error : std::runtime_error {
    Error(ErrorKind k, const std::string &msg, std::string p = std::string())
        : std::runtime_error(msg), kind(k), path(std::move(p)) {}
    ErrorKind kind;
    std::string path;
    int errnum = 0;
};

enum class Mode { Read, Append, Write };
Mode parse_mode(const std::string &mode);
const char *mode_name(Mode m);

struct DType {
    std::string str;  // numpy's str(dtype), as stored in meta/storage
    char kind = 'f';  // numpy's kind letter
    size_t itemsize = 8;

    static DType parse(const std::string &s);
    // Blosc's element size: 1 for byte strings, 4 for unicode text.
    size_t typesize() const;
    std::string default_json() const;
};

struct CParams {
    int clevel = 5;
    int shuffle = 1;
    std::string cname = "lz4";
    int quantize = 0;
    void validate() const;
};

// Rows per chunk when the caller gives none: whole atoms in a chunk whose size
// grows with the expected store size.
size_t default_chunklen(size_t expectedlen, size_t atomsize);

class CArray {
public:
    // A new, empty store at `rootdir` (which must not exist), or held in
    // memory when `rootdir` is empty.
    static std::unique_ptr<CArray> create(const std::string &rootdir, const DType &dtype,
                                          const std::vector<int64_t> &trailing,
                                          const CParams &cparams, size_t chunklen,
                                          size_t expectedlen, Mode mode);
    // Reads the meta files only.
    static std::unique_ptr<CArray> open(const std::string &rootdir, Mode mode);
    ~CArray();

    const DType &dtype() const { return dtype_; }
    const std::vector<int64_t> &trailing() const { return trailing_; }
    const CParams &cparams() const { return cparams_; }
    const std::string &rootdir() const { return rootdir_; }
    Mode mode() const { return mode_; }
    size_t atomsize() const { return atomsize_; }
    size_t chunklen() const { return chunklen_; }
    size_t expectedlen() const { return expectedlen_; }
    size_t length() const;
    // As the format counts it: full chunks compressed, the leftover at its
    // uncompressed chunk size.
    size_t cbytes() const;

    // Rows [start, stop) into `out` (contiguous, (stop - start) * atomsize bytes).
    // `whole_chunks` decompresses a partly read chunk whole into the cache
    // (row-by-row reads); otherwise a short window of a chunk with small blocks
    // decompresses only its blocks.
    void read(size_t start, size_t stop, char *out, bool whole_chunks = false);
    // Rows [start, stop) of several stores (a table's columns) into records
    // `stride` bytes apart, store i's row at byte offsets[i] of each: chunk
    // by chunk of every store, each scattered while it is in cache, on
    // several threads when large.
    static void read_records(const std::vector<CArray *> &stores, const std::vector<size_t> &offsets,
                             size_t start, size_t stop, char *out, size_t stride);
    // `nbytes` bytes at byte `offset` of row `row`: decompresses at most one
    // small block, or a chunk of large blocks once for the reads that follow.
    void read_element(size_t row, size_t offset, size_t nbytes, char *out);
    // Insertion point in column `column` (a 1-D store has only column 0) of an
    // ascending store: probes chunks' first and last keys, guessing from the
    // keys already known where the key lies (never more probes than a
    // bisection's worst case), then searches the chunk that holds the answer.
    size_t searchsorted(const KeyOrder &order, size_t column);
    // What an append changed, for taking it back.
    struct Undo {
        size_t length = 0, cbytes_full = 0;
        bool dirty = false;
        Bytes left;  // the leftover's rows before, kept once a chunk is cut from them
    };
    // All or nothing: an append that throws has taken its rows back. `undo`
    // (when given) lets the caller take back a finished one too.
    void append(const char *data, size_t nrows, Undo *undo = nullptr);
    // The store as it was before the append that filled `u`: its length,
    // rows and the chunk files it wrote. Never throws.
    void undo(const Undo &u);
    // Writes the leftover chunk and the sizes; another process can then open it.
    // A flush that throws is not tried again when the store is dropped.
    void flush();
    // Drops rows from the end (mode "w" and repair of a table's columns).
    void truncate(size_t nrows);

    struct CacheStats {
        size_t chunks, chunk_bytes, columns, column_bytes, limit, decompressions;
    };
    CacheStats cache_stats() const;
    // Drops the decompressed chunks kept for later reads.
    void drop_cache();

    std::string read_attrs() const;
    void write_attrs(const std::string &json_text);
    // The store was moved (a new store is built aside and renamed into place).
    void rebase(const std::string &rootdir) { rootdir_ = rootdir; }
    void set_mode(Mode m) { mode_ = m; }

private:
    CArray() = default;
    std::string chunk_path(size_t k) const;
    size_t max_chunk_file() const;  // bytes a chunk file of this store may hold
    size_t nfull() const { return length_ / chunklen_; }
    void require_writable() const;
    void ensure_leftover();
    // Compressed Blosc buffer of chunk k (from its file or from memory).
    struct Compressed {
        Bytes owned;
        const char *data = nullptr;
        size_t size = 0;
    };
    // `from`: filled with where the bytes came from; false when the file
    // changed while it was read.
    Compressed load_compressed(size_t k, Origin *from = nullptr, bool *steady = nullptr) const;
    // Decompresses chunk k, which must hold at least `rows` rows, into dest.
    // `from`, `steady`: as load_compressed gives them.
    void decompress(size_t k, size_t rows, char *dest, Origin *from = nullptr, bool *steady = nullptr) const;
    // Decompresses chunk k and notes where its bytes came from.
    void decompress_held(size_t k, size_t rows, char *dest);
    // Bytes [pos, pos + nbytes) of chunk k (or of the leftover), as
    // read_element reads them; `whole` decompresses the chunk whole and keeps it.
    void read_part(size_t k, size_t pos, size_t nbytes, char *out, bool whole);
    // Reads only the blocks that hold the bytes; false (nothing read) when
    // the chunk's blocks are large, so that it is better decompressed whole.
    bool read_blocks(size_t k, size_t rows, size_t pos, size_t nbytes, char *out);
    // Full chunk k decompressed, from the chunk cache.
    const char *cached_chunk(size_t k);
    // The values of one column of full chunk k, `width` bytes each, packed.
    const char *column_of(size_t k, size_t offset, size_t width);
    const Blob &keep_column(size_t k, size_t offset, size_t width, const char *rows);
    void store_full_chunk(size_t k, const char *src);
    // What this open knows of chunk file k (see Seen below), its path
    // stamped once per open store and checked against what the process-wide
    // cache keeps of it, to look pieces up; null when nothing is shared (a
    // store not opened for reading, or a file that is not there).
    struct Seen;
    Seen *chunk_stamp(size_t k);
    // Notes that this handle now holds bytes of chunk file k read as `from`
    // tells (null: the file changed during the read).
    void note_read(size_t k, const Origin *from);
    void note_read(Seen &s, const Origin *from);
    // Where all the bytes this handle holds of chunk file k came from; null
    // when they came from more than one version of it (nothing is shared).
    const Origin *held(size_t k) const;
    Blob shared_blob(size_t k, size_t offset, size_t width, size_t rows);
    void share_blob(size_t k, size_t offset, size_t width, size_t rows, const Blob &b);
    // Takes the leftover from the process-wide cache; whether it is loaded.
    bool take_shared_leftover();
    // The leftover's rows: the writer's own buffer, or a reader's shared one.
    const char *left() const { return left_shared_ ? left_shared_->data() : leftover_.data(); }
    // A chunk file's bytes: the chunk header, then the Blosc buffer.
    Bytes chunk_image(const char *src, size_t nbytes) const;
    void write_sizes(size_t length);
    // Brings the sizes on disk down to rows no write since the last flush
    // touched, before a file they count is rewritten; whether it wrote them.
    bool lower_disk_sizes();
    void write_storage();
    std::string where(size_t k) const;

    DType dtype_;
    std::vector<int64_t> trailing_;
    CParams cparams_;
    std::string rootdir_;  // empty: held in memory
    Mode mode_ = Mode::Read;
    size_t atomsize_ = 0;
    size_t chunklen_ = 1;
    size_t expectedlen_ = 0;
    size_t length_ = 0;
    size_t cbytes_full_ = 0;  // compressed sizes of the full chunks

    std::vector<Bytes> mem_chunks_;  // full chunks of a store in memory, as chunk files
    Bytes leftover_;                 // rows past the last full chunk
    bool leftover_loaded_ = false;
    bool dirty_ = false;
    bool flush_failed_ = false;
    size_t disk_length_ = 0;  // rows the sizes on disk count, as this handle wrote or read them
    size_t low_ = 0;          // fewest rows since the last flush: rows below never changed

    // Decompressed full chunks, and single columns of them (a column read of
    // a two-dimensional store, the key column of a search): a bounded cache
    // per open store, dropped on append. Chunks whose blocks are small are
    // read block by block and not kept.
    ChunkCache chunks_{size_t(4) << 20};
    ChunkCache columns_{size_t(8) << 20};
    std::vector<uint8_t> large_blocks_;  // per full chunk: 0 unknown, 1 small, 2 large
    mutable std::atomic<size_t> decompressions_{0};

    // First and last keys of full chunks, per column, read once: full chunks
    // never change while the store is open (truncate clears them).
    struct Bounds {
        std::vector<char> first, last;
        std::vector<uint8_t> known;  // bit 0: first, bit 1: last
    };
    std::vector<Bounds> bounds_;  // by column
    const char *chunk_bound(size_t k, size_t column, bool last);

    // What this open shares with the process-wide cache: its entry, and per
    // chunk file touched the stamp of its path (0 not yet, 1 stamped, 2 none)
    // and the origin of the bytes held of it (0 none, 1 one, 2 more than one).
    struct Seen {
        uint8_t path = 0, held = 0;
        Stamp stamp;
        int64_t taken = 0;
        Origin origin;
    };
    OpenCache::EntryPtr shared_;
    uint64_t id_ = 0;
    std::unordered_map<size_t, Seen> seen_;
    Blob left_shared_;

    // Held through a whole read or append: callers wait on it with the GIL
    // released (every Python thread would stall behind a long read), and no
    // code holding it takes the GIL.
    mutable std::recursive_mutex mu_;
};

// Files and folders.
bool path_exists(const std::string &path);
// Largest meta file read (sizes, storage, a table's column names), and largest
// user attributes file: anything larger is refused as damaged before it is read.
constexpr size_t kMaxMetaBytes = size_t(1) << 20;
constexpr size_t kMaxAttrsBytes = size_t(16) << 20;
// Damaged when unreadable, not a regular file or larger than `limit`.
// `stamp`: the stamp of the file read.
std::string read_file(const std::string &path, size_t limit = kMaxMetaBytes, Stamp *stamp = nullptr);
void write_file_atomic(const std::string &path, const char *data, size_t size);
inline void write_file_atomic(const std::string &path, const std::string &content) {
    write_file_atomic(path, content.data(), content.size());
}
// A fresh folder name beside `path`, for building a store before it is renamed.
std::string temp_sibling(const std::string &path);
// Renames `tmp` to `dest`, replacing an existing `dest` when asked.
void install_dir(const std::string &tmp, const std::string &dest, bool replace);
void remove_tree(const std::string &path);
void make_dirs(const std::string &path);

}  // namespace bcolz

// What opening a store for reading learns about it (its meta, and per chunk
// file the first and last keys searched, decompressed chunks, key columns and
// the leftover), kept process-wide so that the next open of the same store
// need not learn it again. Bounded in bytes, least recently used out.
//
// When is it trusted? Every piece is tied to the stamp of the file it came
// from (device, inode, size, modification and change times, nanoseconds),
// taken from the same open file that was read. An open takes the stamps of
// meta/storage and meta/sizes (two stat calls, no reads) and a read takes the
// stamp of each chunk file the first time it needs that chunk's pieces; a
// piece is used only when the file's stamp now equals the one it was kept
// under. Equal stamps are not enough when a file changes twice within the
// file system's timestamp granularity (same inode and size, same times), so,
// as version-control indexes do with "racy" entries: a stamp whose change or
// modification time is not older than the moment it was taken minus the
// granularity is never trusted; the next open re-reads that file and stamps
// it anew. Any change made after a trusted stamp was taken lands on a later
// tick and so changes the times. A file replaced by rename has another inode;
// a store deleted and re-created gets new files of later times. The
// granularity is taken as 2 s for stamps without a sub-second part (file
// systems of whole or even seconds) and 50 ms otherwise (the kernel stamps
// files from a clock that advances once per scheduler tick). File systems
// whose clock runs behind this machine's by more than that (a network mount
// with a skewed server) are outside this rule.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bcolz/chunk_cache.hpp"

namespace bcolz {

struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
    bool operator!=(const Stamp &o) const { return !(*this == o); }
};

inline Stamp stamp_of(const struct stat &st) {
    Stamp s;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = int64_t(st.st_size);
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// A regular file's stamp; false when it is missing or not a regular file.
inline bool stat_stamp(const std::string &path, Stamp &out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = stamp_of(st);
    return true;
}

inline int64_t wall_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The racy-entry rule above: whether what was read of a file stamped `s` at
// `taken` (the clock read just before the stamp) may be trusted later.
inline bool settled(const Stamp &s, int64_t taken) {
    bool coarse = s.mtime_ns % 1000000000 == 0 && s.ctime_ns % 1000000000 == 0;
    int64_t granularity = coarse ? int64_t(2000000000) : int64_t(50000000);
    int64_t limit = taken - granularity;
    return s.ctime_ns < limit && s.mtime_ns < limit;
}

// A store's meta as an open reads it from meta/storage and meta/sizes.
struct StoreMeta {
    std::string dtype;
    int clevel = 5, shuffle = 1, quantize = 0;
    std::string cname;
    size_t chunklen = 1, expectedlen = 0, length = 0, atomsize = 0, cbytes_full = 0;
    std::vector<int64_t> trailing;
    // Whether chunk k means the same rows and bytes under both.
    bool same_chunks(const StoreMeta &o) const {
        return dtype == o.dtype && chunklen == o.chunklen && atomsize == o.atomsize && trailing == o.trailing &&
               clevel == o.clevel && shuffle == o.shuffle && cname == o.cname;
    }
};

class OpenCache {
public:
    static constexpr size_t kDefaultLimit = size_t(64) << 20;

    struct Info {
        size_t stores, pieces, bytes, limit, hits, misses;
    };

    static OpenCache &get() {
        static OpenCache *c = new OpenCache();  // never destroyed: readers may outlive module teardown
        return *c;
    }

    struct Entry;
    using EntryPtr = std::shared_ptr<Entry>;

    // The cached meta of the store at `root`, when both meta stamps match and
    // are settled.
    EntryPtr find_meta(const std::string &root, const Stamp &storage, const Stamp &sizes, StoreMeta &out) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = stores_.find(root);
        if (it == stores_.end()) {
            ++misses_;
            return nullptr;
        }
        Entry &e = *it->second;
        if (!e.has_meta || e.storage != storage || e.sizes != sizes || !settled(storage, e.meta_taken) ||
            !settled(sizes, e.meta_taken)) {
            ++misses_;
            return nullptr;
        }
        ++hits_;
        touch(e);
        out = e.meta;
        return it->second;
    }

    // Keeps the meta just read (stamps taken at `taken`); what is known of
    // the chunks stays when the chunks still mean the same.
    EntryPtr put_meta(const std::string &root, const Stamp &storage, const Stamp &sizes, int64_t taken,
                      const StoreMeta &meta) {
        std::lock_guard<std::mutex> g(mu_);
        if (limit_ == 0) return nullptr;
        Entry &e = entry(root);
        if (e.has_meta && !e.meta.same_chunks(meta)) forget_chunks(e, 0);
        e.has_meta = true;
        e.storage = storage;
        e.sizes = sizes;
        e.meta_taken = taken;
        e.meta = meta;
        touch(e);
        resize(e);
        EntryPtr kept = stores_[root];
        trim();
        return kept;
    }

    // Checks chunk file k's stamp `s` (taken at `taken`) against what was kept
    // for it: true when its pieces may be used. Otherwise they are dropped and
    // the slot starts afresh under `s`.
    bool check_chunk(const EntryPtr &ep, size_t k, const Stamp &s, int64_t taken) {
        std::lock_guard<std::mutex> g(mu_);
        if (!ep || !ep->live) return false;
        Entry &e = *ep;
        if (e.chunks.size() <= k) e.chunks.resize(k + 1);
        Chunk &c = e.chunks[k];
        if (c.known && c.stamp == s && settled(s, c.taken)) return true;
        forget_chunks(e, k, k + 1);
        c.known = true;
        c.stamp = s;
        c.taken = taken;
        return false;
    }

    // First (last) key of full chunk k in `column`, `item` bytes, when kept
    // under stamp `s`.
    bool get_bound(const EntryPtr &ep, size_t k, const Stamp &s, size_t column, bool last, size_t item, char *out) {
        std::lock_guard<std::mutex> g(mu_);
        if (!usable(ep, k, s) || ep->bounds.size() <= column) return false;
        Bounds &b = ep->bounds[column];
        uint8_t bit = last ? 2 : 1;
        if (b.known.size() <= k || !(b.known[k] & bit) || b.item != item) return false;
        std::memcpy(out, (last ? b.last.data() : b.first.data()) + k * item, item);
        return true;
    }

    void put_bound(const EntryPtr &ep, size_t k, const Stamp &s, size_t column, bool last, size_t item,
                   const char *value) {
        std::lock_guard<std::mutex> g(mu_);
        if (!usable(ep, k, s)) return;
        Entry &e = *ep;
        if (e.bounds.size() <= column) e.bounds.resize(column + 1);
        Bounds &b = e.bounds[column];
        if (b.item != item) b = Bounds{item, {}, {}, {}};
        if (b.known.size() <= k) {
            size_t n = std::max(k + 1, e.chunks.size());
            b.known.resize(n, 0);
            b.first.resize(n * item);
            b.last.resize(n * item);
        }
        std::memcpy((last ? b.last.data() : b.first.data()) + k * item, value, item);
        b.known[k] |= last ? 2 : 1;
        resize(e);
        trim();
    }

    // Decompressed bytes of chunk k (rows `rows`, the column at byte `offset`
    // of `width` bytes per row, or whole rows), kept under stamp `s` by a
    // store handle other than `reader`: a handle's own cache decides what it
    // keeps while it is open.
    Blob get_blob(const EntryPtr &ep, size_t k, const Stamp &s, size_t offset, size_t width, size_t rows,
                  uint64_t reader) {
        std::lock_guard<std::mutex> g(mu_);
        if (!usable(ep, k, s)) return nullptr;
        auto it = ep->blobs.find(BlobKey{k, offset, width, rows});
        if (it == ep->blobs.end() || it->second->origin == reader) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        touch(*ep);
        return it->second->data;
    }

    void put_blob(const EntryPtr &ep, size_t k, const Stamp &s, size_t offset, size_t width, size_t rows,
                  Blob data, uint64_t reader) {
        std::lock_guard<std::mutex> g(mu_);
        if (!usable(ep, k, s) || data->size() > limit_ / 4) return;
        Entry &e = *ep;
        BlobKey key{k, offset, width, rows};
        auto it = e.blobs.find(key);
        if (it != e.blobs.end()) drop_node(it->second), e.blobs.erase(it);
        lru_.push_front(Node{&e, false, key, std::move(data), 0, reader});
        Node &n = lru_.front();
        n.bytes = n.data->size() + kNodeBytes;
        bytes_ += n.bytes;
        e.blobs[key] = lru_.begin();
        touch(e);
        trim();
    }

    // The column names of the table at `root` (its __rootdirs__ file),
    // under the same rule.
    bool find_names(const std::string &root, const Stamp &s, std::vector<std::string> &out) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = stores_.find(root);
        if (it == stores_.end() || !it->second->has_names || it->second->names_stamp != s ||
            !settled(s, it->second->names_taken)) {
            ++misses_;
            return false;
        }
        ++hits_;
        touch(*it->second);
        out = it->second->names;
        return true;
    }

    void put_names(const std::string &root, const Stamp &s, int64_t taken, const std::vector<std::string> &names) {
        std::lock_guard<std::mutex> g(mu_);
        if (limit_ == 0) return;
        Entry &e = entry(root);
        e.has_names = true;
        e.names_stamp = s;
        e.names_taken = taken;
        e.names = names;
        touch(e);
        resize(e);
        trim();
    }

    // A writer changed the store: nothing kept of it is needed any longer.
    void forget(const std::string &root) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = stores_.find(root);
        if (it != stores_.end()) drop_store(*it->second);
    }

    // Drops everything; with `limit` given, keeps at most that many bytes
    // from now on (0: keeps nothing).
    void clear(const size_t *limit = nullptr) {
        std::lock_guard<std::mutex> g(mu_);
        while (!stores_.empty()) drop_store(*stores_.begin()->second);
        if (limit) limit_ = *limit;
        hits_ = misses_ = 0;
    }

    bool enabled() {
        std::lock_guard<std::mutex> g(mu_);
        return limit_ != 0;
    }

    Info info() {
        std::lock_guard<std::mutex> g(mu_);
        return {stores_.size(), lru_.size() - stores_.size(), bytes_, limit_, hits_, misses_};
    }

private:
    struct BlobKey {
        size_t chunk, offset, width, rows;
        bool operator<(const BlobKey &o) const {
            return std::tie(chunk, offset, width, rows) < std::tie(o.chunk, o.offset, o.width, o.rows);
        }
    };
    struct Node {
        Entry *store;
        bool is_store;
        BlobKey key;
        Blob data;
        size_t bytes;
        uint64_t origin;
    };
    struct Chunk {
        bool known = false;
        Stamp stamp;
        int64_t taken = 0;
    };
    struct Bounds {
        size_t item = 0;
        std::vector<char> first, last;
        std::vector<uint8_t> known;  // per chunk, bit 0: first, bit 1: last
    };

public:
    struct Entry {
        std::string root;
        bool live = false, has_meta = false, has_names = false;
        Stamp storage, sizes, names_stamp;
        int64_t names_taken = 0;
        std::vector<std::string> names;  // a table's columns
        int64_t meta_taken = 0;
        StoreMeta meta;
        std::vector<Chunk> chunks;
        std::vector<Bounds> bounds;  // by column
        std::map<BlobKey, std::list<Node>::iterator> blobs;
        std::list<Node>::iterator node;
    };

private:
    static constexpr size_t kNodeBytes = 128;  // bookkeeping counted per piece

    OpenCache() = default;

    Entry &entry(const std::string &root) {
        EntryPtr &slot = stores_[root];
        if (!slot) {
            slot = std::make_shared<Entry>();
            slot->root = root;
            lru_.push_front(Node{slot.get(), true, {}, nullptr, 0, 0});
            slot->node = lru_.begin();
            slot->live = true;
        }
        return *slot;
    }

    bool usable(const EntryPtr &ep, size_t k, const Stamp &s) const {
        return ep && ep->live && limit_ && k < ep->chunks.size() && ep->chunks[k].known && ep->chunks[k].stamp == s;
    }

    void touch(Entry &e) { lru_.splice(lru_.begin(), lru_, e.node); }

    // The store's own size: meta, chunk stamps and keys.
    void resize(Entry &e) {
        size_t n = kNodeBytes * 2 + e.root.size() + e.chunks.capacity() * sizeof(Chunk);
        for (const std::string &name : e.names) n += name.size() + sizeof(std::string);
        for (const Bounds &b : e.bounds) n += b.first.capacity() + b.last.capacity() + b.known.capacity();
        bytes_ -= e.node->bytes;
        e.node->bytes = n;
        bytes_ += n;
    }

    void drop_node(std::list<Node>::iterator it) {
        bytes_ -= it->bytes;
        lru_.erase(it);
    }

    // Drops what is kept of chunks [from, to) (to 0: all of them).
    void forget_chunks(Entry &e, size_t from, size_t to = 0) {
        for (auto it = e.blobs.begin(); it != e.blobs.end();) {
            if (it->first.chunk >= from && (to == 0 || it->first.chunk < to)) {
                drop_node(it->second);
                it = e.blobs.erase(it);
            } else {
                ++it;
            }
        }
        for (Bounds &b : e.bounds)
            for (size_t k = from; k < b.known.size() && (to == 0 || k < to); ++k) b.known[k] = 0;
        if (to == 0) {
            e.chunks.clear();
            e.bounds.clear();
            resize(e);
        }
    }

    void drop_store(Entry &e) {
        for (auto &kv : e.blobs) drop_node(kv.second);
        e.blobs.clear();
        drop_node(e.node);
        e.live = false;
        std::string root = e.root;
        stores_.erase(root);  // may destroy `e`
    }

    // Least recently used out. A store is touched whenever one of its pieces
    // is, so it reaches the end only after them.
    void trim() {
        while (bytes_ > limit_ && !lru_.empty()) {
            Node &n = lru_.back();
            if (n.is_store) {
                drop_store(*n.store);
            } else {
                Entry &e = *n.store;
                e.blobs.erase(n.key);
                drop_node(std::prev(lru_.end()));
            }
        }
    }

    std::mutex mu_;
    std::unordered_map<std::string, EntryPtr> stores_;
    std::list<Node> lru_;
    size_t bytes_ = 0;
    size_t limit_ = kDefaultLimit;
    size_t hits_ = 0, misses_ = 0;
};

}  // namespace bcolz

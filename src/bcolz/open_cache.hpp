// What opening a store for reading learns about it (its meta, and per chunk
// file the first and last keys searched, decompressed chunks, key columns and
// the leftover), kept process-wide so that the next open of the same store
// need not learn it again. Bounded in bytes, least recently used out.
//
// When is it trusted? Every piece is tied to the stamp of the file it came
// from (device, inode, size, modification and change times, nanoseconds).
// An open takes the stamps of meta/storage and meta/sizes (two stat calls, no
// reads) and a read takes the stamp of each chunk file the first time it
// needs that chunk's pieces; a piece is used only when the file's stamp now
// equals the one it was kept under.
//
// Layout: a piece is only what it is under the layout it was computed at
// (element type, shape of a row, chunk length, compression), which no chunk
// file's stamp tells: a store rebuilt with another column count keeps each
// chunk's byte size. An entry therefore holds one layout for life. Meta of
// another layout puts a new entry in its place; handles opened at the old
// one keep the old entry, which takes and lends nothing more.
//
// Stamping: a piece is kept under the stamp of the descriptor its bytes were
// read through (fstat before the read, and again after it: a file changed in
// place meanwhile gives nothing to keep), never under a stat of the path,
// which may name another file by the time the bytes are read. A handle that
// has held two versions of a chunk file keeps nothing more of it.
//
// Equal stamps are not enough when a file changes twice within the file
// system's timestamp granularity (same inode and size, same times), nor
// while a write() is under way: the kernel sets a file's times when a write
// starts, before its data lands, so a read in the meantime gets the old
// bytes under the new stamp. So, as version-control indexes do with "racy"
// entries: what was read of a file whose change or modification time is not
// older than the moment of the read minus a margin is never trusted. The
// rule applies to each piece: a piece enters the cache only when its own read
// was settled so, and was made no earlier than its slot's stamp was taken (a
// handle never publishes a copy older than the slot). Any change made after
// such a read lands on a later tick and so changes the times. A file
// replaced by rename has another inode; a store deleted and re-created gets
// new files of later times. The margin is 2 s on every file system: it
// covers stamps of whole or even seconds, and a writer held inside one
// write() (dirty-page throttling pauses it up to 200 ms at a time, several
// times over). Outside the rule: a single write() held longer than that, a
// file system whose clock runs behind this machine's by more than that (a
// network mount with a skewed server), and stores written through a shared
// memory map, whose later stores to a page move no time at all.
//
// Fork: the lock is held across fork(), so that no other thread is inside
// the cache then; the child gets it back free, with the cache as it was.
//
// The byte count is of everything the cache holds (entries, names, stamps,
// keys, pieces and the bookkeeping around them), as the allocator hands it
// out, so that the limit bounds the process's memory and drop_cache frees
// what cache_info reports. The map of stores gives its buckets back with its
// last entry, so that the cap holds at any limit, 0 and 1 included.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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

// The settle margin of the racy-entry rule above.
inline constexpr int64_t kSettleNs = int64_t(2000000000);

// Whether what was read of a file stamped `s` at `taken` (the clock read just
// before the stamp) may be trusted later.
inline bool settled(const Stamp &s, int64_t taken) {
    int64_t limit = taken - kSettleNs;
    return s.ctime_ns < limit && s.mtime_ns < limit;
}

// Where bytes a handle holds came from: the stamp of the descriptor they were
// read through, and the clock read before it was opened.
struct Origin {
    Stamp stamp;
    int64_t taken = 0;
};

// Bytes the allocator takes for a block of `n` bytes (its header, 16-byte
// steps, a 32-byte least): what counting a container's buffers needs.
inline size_t heap_bytes(size_t n) {
    if (n == 0) return 0;
    size_t b = (n + 8 + 15) & ~size_t(15);
    return b < 32 ? 32 : b;
}

inline size_t heap_bytes(const std::string &s) {
    return s.capacity() > 15 ? heap_bytes(s.capacity() + 1) : 0;  // short strings live inside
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
    size_t heap() const {
        return heap_bytes(dtype) + heap_bytes(cname) + heap_bytes(trailing.capacity() * sizeof(int64_t));
    }
};

class OpenCache {
public:
    static constexpr size_t kDefaultLimit = size_t(64) << 20;
    // Widest key a chunk slot keeps (complex256).
    static constexpr size_t kMaxKey = 32;

    struct Info {
        size_t stores, pieces, bytes, limit, hits, misses;
    };

    static OpenCache &get() {
        static OpenCache *c = make();  // never destroyed: readers may outlive module teardown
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

    // Keeps the meta just read (stamps taken at `taken`, from the files read);
    // what is known of the chunks stays when the chunks still mean the same.
    EntryPtr put_meta(const std::string &root, const Stamp &storage, const Stamp &sizes, int64_t taken,
                      const StoreMeta &meta) {
        std::lock_guard<std::mutex> g(mu_);
        if (limit_ == 0) return nullptr;
        // Another layout: a new entry, so that handles of the old one publish
        // nothing the new layout would read.
        auto it = stores_.find(root);
        if (it != stores_.end() && it->second->has_meta && !it->second->meta.same_chunks(meta))
            drop_store(*it->second);
        Entry &e = entry(root);
        e.has_meta = true;
        e.storage = storage;
        e.sizes = sizes;
        e.meta_taken = taken;
        grow(e, -ptrdiff_t(e.meta.heap()));
        e.meta = meta;
        grow(e, ptrdiff_t(e.meta.heap()));
        touch(e);
        EntryPtr kept = stores_[root];
        trim();
        return kept;
    }

    // Checks chunk file k's stamp `s` (a stat taken at `taken`) against what
    // was kept for it: true when its pieces may be used. Otherwise they are
    // dropped and the slot starts afresh under `s`.
    bool check_chunk(const EntryPtr &ep, size_t k, const Stamp &s, int64_t taken) {
        std::lock_guard<std::mutex> g(mu_);
        if (!ep || !ep->live || limit_ == 0) return false;
        Entry &e = *ep;
        auto it = e.chunks.find(k);
        if (it == e.chunks.end()) {
            it = e.chunks.emplace(k, Chunk{}).first;
            grow(e, ptrdiff_t(kChunkNodeBytes));
            count_buckets(e);
        } else {
            if (it->second.stamp == s && settled(s, it->second.taken)) return true;
            forget_pieces(e, k, k + 1);
        }
        it->second.stamp = s;
        it->second.taken = taken;
        trim();
        return false;
    }

    // First (last) key of full chunk k in `column`, `item` bytes, when kept
    // under stamp `s`.
    bool get_bound(const EntryPtr &ep, size_t k, const Stamp &s, size_t column, bool last, size_t item, char *out) {
        std::lock_guard<std::mutex> g(mu_);
        Chunk *c = slot(ep, k, s);
        if (!c) return false;
        uint8_t bit = last ? 2 : 1;
        for (const Bound &b : c->bounds) {
            if (b.column != column) continue;
            if (b.item != item || !(b.known & bit)) return false;
            std::memcpy(out, last ? b.last : b.first, item);
            return true;
        }
        return false;
    }

    // Keeps a key read from chunk k's file as `origin` tells.
    void put_bound(const EntryPtr &ep, size_t k, const Origin &origin, size_t column, bool last, size_t item,
                   const char *value) {
        std::lock_guard<std::mutex> g(mu_);
        Chunk *c = publishable(ep, k, origin);
        if (!c || item > kMaxKey) return;
        Bound *b = nullptr;
        for (Bound &x : c->bounds)
            if (x.column == column) b = &x;
        if (!b) {
            size_t before = c->bounds.capacity();
            c->bounds.push_back(Bound{uint32_t(column), uint8_t(item), 0, {}, {}});
            grow(*ep, ptrdiff_t(heap_bytes(c->bounds.capacity() * sizeof(Bound))) -
                          ptrdiff_t(heap_bytes(before * sizeof(Bound))));
            b = &c->bounds.back();
        }
        if (b->item != item) *b = Bound{uint32_t(column), uint8_t(item), 0, {}, {}};
        std::memcpy(last ? b->last : b->first, value, item);
        b->known |= last ? 2 : 1;
        trim();
    }

    // Decompressed bytes of chunk k (rows `rows`, the column at byte `offset`
    // of `width` bytes per row, or whole rows), kept under stamp `s` by a
    // store handle other than `reader`: a handle's own cache decides what it
    // keeps while it is open.
    Blob get_blob(const EntryPtr &ep, size_t k, const Stamp &s, size_t offset, size_t width, size_t rows,
                  uint64_t reader) {
        std::lock_guard<std::mutex> g(mu_);
        if (!slot(ep, k, s)) return nullptr;
        auto it = ep->blobs.find(BlobKey{k, offset, width, rows});
        if (it == ep->blobs.end() || it->second->origin == reader) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        touch(*ep);
        return it->second->data;
    }

    // Keeps bytes decompressed from chunk k's file as `origin` tells.
    void put_blob(const EntryPtr &ep, size_t k, const Origin &origin, size_t offset, size_t width, size_t rows,
                  Blob data, uint64_t reader) {
        std::lock_guard<std::mutex> g(mu_);
        size_t bytes = kPieceBytes + heap_bytes(data->capacity());
        if (!publishable(ep, k, origin) || bytes > limit_ / 4) return;
        Entry &e = *ep;
        BlobKey key{k, offset, width, rows};
        auto it = e.blobs.find(key);
        if (it != e.blobs.end()) drop_node(it->second), e.blobs.erase(it);
        lru_.push_front(Node{&e, false, key, std::move(data), bytes, reader});
        bytes_ += bytes;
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
        grow(e, -ptrdiff_t(names_heap(e.names)));
        e.has_names = true;
        e.names_stamp = s;
        e.names_taken = taken;
        e.names = names;
        grow(e, ptrdiff_t(names_heap(e.names)));
        touch(e);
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
        std::unordered_map<std::string, EntryPtr>().swap(stores_);  // its buckets too
        if (limit) limit_ = *limit;
        hits_ = misses_ = 0;
    }

    bool enabled() {
        std::lock_guard<std::mutex> g(mu_);
        return limit_ != 0;
    }

    Info info() {
        std::lock_guard<std::mutex> g(mu_);
        return {stores_.size(), lru_.size() - stores_.size(), total(), limit_, hits_, misses_};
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
    struct Bound {
        uint32_t column;
        uint8_t item, known;  // known: bit 0 first, bit 1 last
        char first[kMaxKey], last[kMaxKey];
    };
    // What is known of one chunk file: its stamp, and its first and last keys
    // by column. Slots exist only for the chunks read, so a store read only
    // at its end costs one or two.
    struct Chunk {
        Stamp stamp;
        int64_t taken = 0;
        std::vector<Bound> bounds;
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
        std::unordered_map<size_t, Chunk> chunks;
        size_t chunk_buckets = 0;  // bytes of its bucket array, as counted
        std::map<BlobKey, std::list<Node>::iterator> blobs;
        std::list<Node>::iterator node;
    };

private:
    // Allocator blocks around the pieces and slots: a list node, a map node,
    // the shared block that holds a blob's vector.
    static constexpr size_t kListNode = 2 * sizeof(void *) + sizeof(Node);
    static constexpr size_t kMapNode = 4 * sizeof(void *);  // colour, parent, left, right
    static constexpr size_t kBlobHead = 2 * sizeof(void *) + sizeof(Bytes);
    static size_t piece_bytes() {
        return heap_bytes(kListNode) + heap_bytes(kMapNode + sizeof(BlobKey) + sizeof(void *)) +
               heap_bytes(kBlobHead);
    }
    static size_t chunk_node_bytes() { return heap_bytes(sizeof(void *) + sizeof(size_t) + sizeof(Chunk)); }
    static size_t names_heap(const std::vector<std::string> &names) {
        size_t n = heap_bytes(names.capacity() * sizeof(std::string));
        for (const std::string &s : names) n += heap_bytes(s);
        return n;
    }
    // An entry's own blocks: the shared block that holds it, its node in the
    // map of stores (key and hash kept there), its node in the list, and the
    // root path twice.
    size_t entry_bytes(const Entry &e) const {
        return heap_bytes(2 * sizeof(void *) + sizeof(Entry)) +
               heap_bytes(sizeof(void *) + sizeof(std::pair<const std::string, EntryPtr>) + sizeof(size_t)) +
               heap_bytes(kListNode) + 2 * heap_bytes(e.root);
    }
    const size_t kPieceBytes = piece_bytes();
    const size_t kChunkNodeBytes = chunk_node_bytes();

    OpenCache() = default;

    // The handlers run only at a fork, after get()'s static is set.
    static OpenCache *make() {
        OpenCache *c = new OpenCache();
        ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                         // The child's only thread took the lock in the parent, under
                         // another thread id: a fresh one in its place.
                         [] { new (&get().mu_) std::mutex(); });
        return c;
    }

    Entry &entry(const std::string &root) {
        EntryPtr &slot = stores_[root];
        if (!slot) {
            slot = std::make_shared<Entry>();
            slot->root = root;
            lru_.push_front(Node{slot.get(), true, {}, nullptr, 0, 0});
            slot->node = lru_.begin();
            slot->live = true;
            grow(*slot, ptrdiff_t(entry_bytes(*slot)));
        }
        return *slot;
    }

    // Chunk k's slot when it stands under stamp `s`.
    Chunk *slot(const EntryPtr &ep, size_t k, const Stamp &s) {
        if (!ep || !ep->live || !limit_) return nullptr;
        auto it = ep->chunks.find(k);
        return it != ep->chunks.end() && it->second.stamp == s ? &it->second : nullptr;
    }

    // The publication rule: the bytes come from the file the slot stands for,
    // read when its times were settled, and no earlier than the slot's stamp.
    Chunk *publishable(const EntryPtr &ep, size_t k, const Origin &o) {
        Chunk *c = slot(ep, k, o.stamp);
        if (!c || o.taken < c->taken || !settled(o.stamp, o.taken)) return nullptr;
        return c;
    }

    void touch(Entry &e) { lru_.splice(lru_.begin(), lru_, e.node); }

    void grow(Entry &e, ptrdiff_t d) {
        e.node->bytes = size_t(ptrdiff_t(e.node->bytes) + d);
        bytes_ = size_t(ptrdiff_t(bytes_) + d);
    }

    // The map of stores' bucket array counts too (a single bucket is no block).
    size_t total() const {
        size_t n = stores_.bucket_count();
        return bytes_ + (n > 1 ? heap_bytes(n * sizeof(void *)) : 0);
    }

    void drop_node(std::list<Node>::iterator it) {
        bytes_ -= it->bytes;
        lru_.erase(it);
    }

    // The slots' bucket array (a single bucket is no block).
    void count_buckets(Entry &e) {
        size_t n = e.chunks.bucket_count();
        size_t now = n > 1 ? heap_bytes(n * sizeof(void *)) : 0;
        grow(e, ptrdiff_t(now) - ptrdiff_t(e.chunk_buckets));
        e.chunk_buckets = now;
    }

    void forget_bounds(Entry &e, Chunk &c) {
        grow(e, -ptrdiff_t(heap_bytes(c.bounds.capacity() * sizeof(Bound))));
        std::vector<Bound>().swap(c.bounds);
    }

    // Drops the pieces and keys kept of chunks [from, to).
    void forget_pieces(Entry &e, size_t from, size_t to) {
        for (auto it = e.blobs.lower_bound(BlobKey{from, 0, 0, 0}); it != e.blobs.end() && it->first.chunk < to;) {
            drop_node(it->second);
            it = e.blobs.erase(it);
        }
        if (to == from + 1) {
            auto it = e.chunks.find(from);
            if (it != e.chunks.end()) forget_bounds(e, it->second);
            return;
        }
        for (auto &kv : e.chunks)
            if (kv.first >= from && kv.first < to) forget_bounds(e, kv.second);
    }

    // A handle may still hold the entry: what it kept goes now all the same.
    void drop_store(Entry &e) {
        for (auto &kv : e.blobs) drop_node(kv.second);
        e.blobs.clear();
        std::unordered_map<size_t, Chunk>().swap(e.chunks);
        e.chunk_buckets = 0;
        std::vector<std::string>().swap(e.names);
        e.meta = StoreMeta();
        drop_node(e.node);
        e.live = false;
        std::string root = e.root;
        stores_.erase(root);  // may destroy `e`
    }

    // Least recently used out. A store is touched whenever one of its pieces
    // is, so it reaches the end only after them.
    void trim() {
        while (total() > limit_ && !lru_.empty()) {
            Node &n = lru_.back();
            if (n.is_store) {
                drop_store(*n.store);
            } else {
                Entry &e = *n.store;
                e.blobs.erase(n.key);
                drop_node(std::prev(lru_.end()));
            }
        }
        if (stores_.empty() && stores_.bucket_count() > 1) std::unordered_map<std::string, EntryPtr>().swap(stores_);
    }

    std::mutex mu_;
    std::unordered_map<std::string, EntryPtr> stores_;
    std::list<Node> lru_;
    size_t bytes_ = 0;
    size_t limit_ = kDefaultLimit;
    size_t hits_ = 0, misses_ = 0;
};

}  // namespace bcolz

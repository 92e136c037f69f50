// Decompressed chunks, or one column of a chunk, kept for the reads that
// follow: least recently used out first, within a byte budget.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <utility>
#include <new>
#include <vector>

namespace bcolz {

// Bytes that are about to be overwritten (decompressed into, read into) need
// no zero fill first.
template <class T>
struct NoInit : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <class U>
    NoInit(const NoInit<U> &) {}
    template <class U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<char, NoInit<char>>;
// Decompressed bytes that a store and the process-wide cache of what opens
// learn may hold together.
using Blob = std::shared_ptr<const Bytes>;

class ChunkCache {
public:
    struct Entry {
        size_t chunk;
        size_t offset;  // byte offset of the column within a row (0 for whole rows)
        size_t width;   // bytes per row kept (the row size for whole chunks)
        Blob data;
    };

    explicit ChunkCache(size_t limit) : limit_(limit) {}

    const Entry *find(size_t chunk, size_t offset, size_t width) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->chunk == chunk && it->offset == offset && it->width == width) {
                if (it != items_.begin()) items_.splice(items_.begin(), items_, it);
                return &items_.front();
            }
        }
        return nullptr;
    }

    // The newest entry always stays, even alone over the budget; it is valid
    // until the next put or clear.
    const Entry &put(Entry e) {
        bytes_ += e.data->size();
        items_.push_front(std::move(e));
        while (bytes_ > limit_ && items_.size() > 1) {
            bytes_ -= items_.back().data->size();
            items_.pop_back();
        }
        return items_.front();
    }

    void clear() {
        items_.clear();
        bytes_ = 0;
    }

    size_t entries() const { return items_.size(); }
    size_t bytes() const { return bytes_; }
    size_t limit() const { return limit_; }

private:
    std::list<Entry> items_;
    size_t bytes_ = 0;
    size_t limit_;
};

}  // namespace bcolz

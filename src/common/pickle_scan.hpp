// One pass over a pickle's opcode stream, run before any reader builds
// anything from it. It follows what each stack and memo slot holds closely
// enough to tell a named global (class, function, module) from a value the
// reader itself builds, and refuses:
//   - a global the caller's policy does not admit, or one used in a way the
//     policy does not admit (called, instantiated, filled with state);
//   - any state step (BUILD, SETITEM(S), APPEND(S), ADDITEMS) whose target is
//     not a container or a fresh instance made by an admitted constructor;
//   - a call whose callable is not a named global;
//   - memo indexes other than the ones already stored or the next one, so the
//     reader's memo never outgrows the entries the stream really stores;
//   - a length or frame that reaches past the end of the stream, before the
//     reader could allocate for it.
// Plain C++: no interpreter is needed. The scan keeps 16 bytes per live stack
// slot and per memo entry, each of which costs at least one byte of stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quillon {
namespace pickle_scan {

// What a stream may do with an admitted global (flags; none: only passed as
// a value, e.g. a class handed to a rebuild function).
enum Use : unsigned {
    kCall = 1,  // REDUCE, OBJ, INST
    kNew = 2,   // NEWOBJ, NEWOBJ_EX
    kFill = 4,  // what a call or NEWOBJ of it makes may then get state
};

// Returns false to refuse (module, name) as written in the stream; else sets
// the admitted uses.
using Policy = std::function<bool(const std::string &module, const std::string &name, unsigned &uses)>;

struct Verdict {
    enum Kind { kAccepted, kNotPickle, kRefused } kind = kAccepted;
    std::string reason;
    bool ok() const { return kind == kAccepted; }
};

namespace detail {

enum SlotKind : std::uint8_t {
    kValue,   // anything the stream cannot give state to
    kText,    // a str whose bytes are stream[off, off + len)
    kGlobal,  // a named global; `off` indexes the scan's globals
    kTuple,
    kList,
    kDict,
    kSet,
    kFresh,   // made by an admitted constructor that may take state
    kSealed,  // made by an admitted constructor that may not
};

struct Slot {
    std::uint64_t off = 0;
    std::uint32_t len = 0;
    SlotKind kind = kValue;
};

struct Global {
    std::string module, name;
    unsigned uses = 0;
};

class Scanner {
  public:
    Scanner(const unsigned char *data, std::size_t size, const Policy &policy)
        : p_(data), n_(size), policy_(policy) {}

    Verdict run() {
        if (n_ == 0) return not_pickle("empty");
        if (!known_opcode(p_[0])) return not_pickle("no opcode at the start");
        while (error_.empty()) {
            if (pos_ >= n_) {
                fail(Verdict::kNotPickle, "ends before its STOP");
                break;
            }
            unsigned char op = p_[pos_++];
            if (op == '.') {
                if (!pop()) break;
                return Verdict{};
            }
            step(op);
        }
        return Verdict{error_kind_, error_};
    }

  private:
    const unsigned char *p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    const Policy &policy_;
    std::vector<Slot> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Slot> memo_;
    std::vector<Global> globals_;
    std::string error_;
    Verdict::Kind error_kind_ = Verdict::kRefused;

    static bool known_opcode(unsigned char op) {
        static const char ops[] = "(.012FIJKLMNPQRSTUVXabcdefghijlmnopqrstu}])G";
        if (op >= 0x80 && op <= 0x98) return true;
        return op != 0 && std::strchr(ops, op) != nullptr;
    }

    Verdict not_pickle(const char *why) { return Verdict{Verdict::kNotPickle, why}; }

    bool fail(Verdict::Kind kind, const std::string &why) {
        if (error_.empty()) {
            error_kind_ = kind;
            error_ = why + " (at byte " + std::to_string(pos_) + ")";
        }
        return false;
    }
    bool refuse(const std::string &why) { return fail(Verdict::kRefused, why); }
    bool malformed(const std::string &why) { return fail(Verdict::kNotPickle, why); }

    // ---- reading arguments
    bool take(std::size_t count, const unsigned char *&out) {
        if (count > n_ - pos_) return malformed("argument runs past the end");
        out = p_ + pos_;
        pos_ += count;
        return true;
    }
    bool le(std::size_t width, std::uint64_t &value) {
        const unsigned char *b = nullptr;
        if (!take(width, b)) return false;
        value = 0;
        for (std::size_t i = width; i-- > 0;) value = (value << 8) | b[i];
        return true;
    }
    bool line(std::size_t &start, std::size_t &len) {
        const void *nl = std::memchr(p_ + pos_, '\n', n_ - pos_);
        if (!nl) return malformed("line without end");
        start = pos_;
        len = static_cast<const unsigned char *>(nl) - (p_ + pos_);
        pos_ += len + 1;
        return true;
    }
    // A counted payload: its length must fit in what is left of the stream.
    bool counted(std::size_t width, bool is_signed, std::size_t &start, std::size_t &len) {
        std::uint64_t v = 0;
        if (!le(width, v)) return false;
        if (is_signed && width == 4 && (v & 0x80000000u)) return malformed("negative length");
        if (v > n_ - pos_) return malformed("length past the end of the stream");
        start = pos_;
        len = static_cast<std::size_t>(v);
        pos_ += len;
        return true;
    }
    bool decimal(std::uint64_t &value) {
        std::size_t s = 0, len = 0;
        if (!line(s, len)) return false;
        if (len == 0 || len > 18) return refuse("memo index out of range");
        value = 0;
        for (std::size_t i = 0; i < len; ++i) {
            unsigned char c = p_[s + i];
            if (c < '0' || c > '9') return refuse("memo index is not a plain number");
            value = value * 10 + (c - '0');
        }
        return true;
    }

    // ---- the stack, with the reader's fence at the last mark
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(SlotKind kind, std::uint64_t off = 0, std::uint32_t len = 0) {
        Slot s;
        s.kind = kind;
        s.off = off;
        s.len = len;
        stack_.push_back(s);
    }
    bool pop(Slot *out = nullptr) {
        if (stack_.size() <= fence()) return malformed("stack underflow");
        if (out) *out = stack_.back();
        stack_.pop_back();
        return true;
    }
    bool top(Slot *&out) {
        if (stack_.size() <= fence()) return malformed("stack underflow");
        out = &stack_.back();
        return true;
    }
    // Pops the last mark; `at` is where the marked items start.
    bool pop_mark(std::size_t &at) {
        if (marks_.empty()) return malformed("no mark");
        at = marks_.back();
        marks_.pop_back();
        if (at > stack_.size()) return malformed("mark past the stack");
        return true;
    }
    // Items after a mark go into a target just below it.
    bool marked_target(Slot *&target) {
        std::size_t at;
        if (!pop_mark(at)) return false;
        if (at == 0 || at <= fence()) return malformed("no target below the mark");
        target = &stack_[at - 1];
        items_ = stack_.size() - at;
        stack_.resize(at);
        return true;
    }
    std::size_t items_ = 0;

    // ---- globals
    bool global(const std::string &module, const std::string &name) {
        unsigned uses = 0;
        if (!policy_(module, name, uses)) return refuse("global " + module + "." + name + " is not admitted");
        globals_.push_back(Global{module, name, uses});
        push(kGlobal, globals_.size() - 1);
        return true;
    }
    std::string text(std::size_t start, std::size_t len) const {
        return std::string(reinterpret_cast<const char *>(p_ + start), len);
    }
    std::string describe(const Slot &s) const {
        if (s.kind != kGlobal) return "a value";
        const Global &g = globals_[s.off];
        return g.module + "." + g.name;
    }
    // The slot a call of `callable` leaves, or false when that use is refused.
    bool call(const Slot &callable, unsigned use) {
        if (callable.kind != kGlobal) return refuse("call of " + describe(callable) + ", not of a named global");
        const Global &g = globals_[callable.off];
        if (!(g.uses & use))
            return refuse(std::string(use == kNew ? "instance of " : "call of ") + g.module + "." + g.name +
                          " is not admitted");
        push((g.uses & kFill) ? kFresh : kSealed);
        return true;
    }
    bool gets_state(const Slot &target, SlotKind container, const char *step) {
        if (target.kind == container || target.kind == kFresh) return true;
        return refuse(std::string(step) + " on " + describe(target));
    }

    // ---- memo
    bool memo_put(std::uint64_t index) {
        Slot *value = nullptr;
        if (!top(value)) return false;
        if (index > memo_.size()) return refuse("memo index " + std::to_string(index) + " beyond the stored entries");
        if (index == memo_.size())
            memo_.push_back(*value);
        else
            memo_[index] = *value;
        return true;
    }
    bool memo_get(std::uint64_t index) {
        if (index >= memo_.size()) return refuse("memo index " + std::to_string(index) + " never stored");
        stack_.push_back(memo_[index]);
        return true;
    }

    void step(unsigned char op) {
        std::size_t s = 0, len = 0, at = 0;
        std::uint64_t v = 0;
        Slot a, b, c, *t = nullptr;
        switch (op) {
        case '(':
            marks_.push_back(stack_.size());
            break;
        case '0':  // POP: drops a mark standing on the top, else an item
            if (!marks_.empty() && marks_.back() == stack_.size())
                marks_.pop_back();
            else
                pop();
            break;
        case '1':
            if (pop_mark(at)) stack_.resize(at);
            break;
        case '2':
            if (top(t)) stack_.push_back(*t);
            break;
        case 'F': case 'I': case 'L': case 'S':
            if (line(s, len)) push(kValue);
            break;
        case 'V':  // raw-unicode-escape text: a value, never a global's name
            if (line(s, len)) push(kValue);
            break;
        case 'J': if (take(4, t_)) push(kValue); break;
        case 'K': if (take(1, t_)) push(kValue); break;
        case 'M': if (take(2, t_)) push(kValue); break;
        case 'G': if (take(8, t_)) push(kValue); break;
        case 'N': case 0x88: case 0x89:
            push(kValue);
            break;
        case 'T': if (counted(4, true, s, len)) push(kValue); break;
        case 'U': if (counted(1, false, s, len)) push(kValue); break;
        case 'B': if (counted(4, false, s, len)) push(kValue); break;
        case 'C': if (counted(1, false, s, len)) push(kValue); break;
        case 0x8a: if (counted(1, false, s, len)) push(kValue); break;
        case 0x8b: if (counted(4, true, s, len)) push(kValue); break;
        case 0x8e: if (counted(8, false, s, len)) push(kValue); break;
        case 0x96: if (counted(8, false, s, len)) push(kValue); break;
        case 'X': if (counted(4, false, s, len)) push_text(s, len); break;
        case 0x8c: if (counted(1, false, s, len)) push_text(s, len); break;
        case 0x8d: if (counted(8, false, s, len)) push_text(s, len); break;
        case 'P': case 'Q':
            refuse("persistent ids are not admitted");
            break;
        case 0x82: case 0x83: case 0x84:
            refuse("extension codes are not admitted");
            break;
        case 0x97:
            refuse("out-of-band buffers are not admitted");
            break;
        case 0x98:  // READONLY_BUFFER leaves the top as it is
            top(t);
            break;
        case 0x80:
            if (le(1, v) && v > 5) malformed("unsupported protocol " + std::to_string(v));
            break;
        case 0x95:  // FRAME
            if (le(8, v) && v > n_ - pos_) malformed("frame past the end of the stream");
            break;
        case 'c': {
            std::size_t ms = 0, ml = 0, ns = 0, nl = 0;
            if (line(ms, ml) && line(ns, nl)) global(text(ms, ml), text(ns, nl));
            break;
        }
        case 0x93:  // STACK_GLOBAL
            if (pop(&b) && pop(&a)) {
                if (a.kind != kText || b.kind != kText) {
                    refuse("global named by computed values");
                    break;
                }
                global(text(a.off, a.len), text(b.off, b.len));
            }
            break;
        case 'i': {  // INST: module and name inline, arguments after the mark
            std::size_t ms = 0, ml = 0, ns = 0, nl = 0;
            if (!line(ms, ml) || !line(ns, nl) || !pop_mark(at)) break;
            stack_.resize(at);
            if (global(text(ms, ml), text(ns, nl)) && pop(&a)) call(a, kCall);
            break;
        }
        case 'o':  // OBJ: callable and arguments after the mark
            if (!pop_mark(at)) break;
            if (at >= stack_.size()) {
                malformed("OBJ without a callable");
                break;
            }
            a = stack_[at];
            stack_.resize(at);
            call(a, kCall);
            break;
        case 'R':
            if (pop(&b) && pop(&a)) {
                if (b.kind != kTuple) {
                    refuse("call arguments that are not a tuple");
                    break;
                }
                call(a, kCall);
            }
            break;
        case 0x81:
            if (pop(&b) && pop(&a)) {
                if (b.kind != kTuple) {
                    refuse("instance arguments that are not a tuple");
                    break;
                }
                call(a, kNew);
            }
            break;
        case 0x92:
            if (pop(&c) && pop(&b) && pop(&a)) {
                if (b.kind != kTuple || c.kind != kDict) {
                    refuse("instance arguments that are not a tuple and a dict");
                    break;
                }
                call(a, kNew);
            }
            break;
        case 'b':
            if (pop(&b) && top(t)) {
                if (t->kind != kFresh) refuse("state set on " + describe(*t));
            }
            break;
        case 't': case 'l': case 'd': case 0x91:
            if (pop_mark(at)) {
                if (op == 'd' && (stack_.size() - at) % 2) {
                    malformed("odd number of items for a dict");
                    break;
                }
                stack_.resize(at);
                push(op == 't' ? kTuple : op == 'l' ? kList : op == 'd' ? kDict : kValue);
            }
            break;
        case ')': push(kTuple); break;
        case ']': push(kList); break;
        case '}': push(kDict); break;
        case 0x8f: push(kSet); break;
        case 0x85: case 0x86: case 0x87:
            for (int i = 0; i <= op - 0x85; ++i)
                if (!pop()) return;
            push(kTuple);
            break;
        case 'a':
            if (pop(&b) && top(t)) gets_state(*t, kList, "append");
            break;
        case 's':
            if (pop(&c) && pop(&b) && top(t)) gets_state(*t, kDict, "item set");
            break;
        case 'e':
            if (marked_target(t)) gets_state(*t, kList, "append");
            break;
        case 'u':
            if (marked_target(t)) {
                if (items_ % 2) {
                    malformed("odd number of items for SETITEMS");
                    break;
                }
                gets_state(*t, kDict, "item set");
            }
            break;
        case 0x90:
            if (marked_target(t) && t->kind != kSet) refuse("items added to " + describe(*t));
            break;
        case 'g': if (decimal(v)) memo_get(v); break;
        case 'h': if (le(1, v)) memo_get(v); break;
        case 'j': if (le(4, v)) memo_get(v); break;
        case 'p': if (decimal(v)) memo_put(v); break;
        case 'q': if (le(1, v)) memo_put(v); break;
        case 'r': if (le(4, v)) memo_put(v); break;
        case 0x94: memo_put(memo_.size()); break;
        default:
            malformed("unknown opcode " + std::to_string(op));
        }
    }
    const unsigned char *t_ = nullptr;

    void push_text(std::size_t start, std::size_t len) {
        // Names longer than this are never admitted; keep the slot small.
        push(kText, start, len > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(len));
    }
};

}  // namespace detail

// Scans `data[0, size)`; see the top of this file for what is refused.
inline Verdict scan(const unsigned char *data, std::size_t size, const Policy &policy) {
    return detail::Scanner(data, size, policy).run();
}

}  // namespace pickle_scan
}  // namespace quillon

// The first set-up of a process-wide instance (a singleton, an entry of an
// instance table), one thread at a time: later callers wait for it and then
// find the instance made. A set-up runs Python, which lets other threads in,
// so the lock is waited on with the GIL released; recursive, because a
// set-up may ask for the instance again.
#pragma once

#include "common/pyhelp.hpp"

#include <mutex>

namespace quillon {

// Takes `mu` from a thread that holds the GIL: the wait, if any, is made with
// the GIL released, since the holder may need it to finish.
inline std::unique_lock<std::recursive_mutex> lock_without_gil(std::recursive_mutex &mu) {
    std::unique_lock<std::recursive_mutex> held(mu, std::try_to_lock);
    if (!held.owns_lock()) {
        py::gil_scoped_release nogil;
        held.lock();
    }
    return held;
}

class SetupLock {
public:
    // Call with the GIL held; check again for the instance once it returns.
    std::unique_lock<std::recursive_mutex> hold() { return lock_without_gil(mu_); }

private:
    std::recursive_mutex mu_;
};

}  // namespace quillon

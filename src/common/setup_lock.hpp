// The first set-up of a process-wide instance (a singleton, an entry of an
// instance table), one thread at a time: later callers wait for it and then
// find the instance made. A set-up runs Python, which lets other threads in,
// so the lock is waited on with the GIL released; recursive, because a
// set-up may ask for the instance again.
#pragma once

#include "common/pyhelp.hpp"

#include <mutex>

namespace quillon {

class SetupLock {
public:
    // Call with the GIL held; check again for the instance once it returns.
    std::unique_lock<std::recursive_mutex> hold() {
        std::unique_lock<std::recursive_mutex> held(mu_, std::try_to_lock);
        if (!held.owns_lock()) {
            py::gil_scoped_release nogil;
            held.lock();
        }
        return held;
    }

private:
    std::recursive_mutex mu_;
};

}  // namespace quillon

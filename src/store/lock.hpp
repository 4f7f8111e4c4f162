#pragma once
// The store's write lock. Several processes use one store at once (hooks, the MCP server, the web
// server, the command line); whole files are replaced by rename and logs grow by whole lines, so
// a reader never needs a lock. But a document that is read, changed and written back (the
// catalogue, the filing, the aliases and the conversation-key cache, a progress file, a findings
// file that is replaced) would lose an update when two processes changed it at the same moment:
// both read revision N and both write N+1. Every such load, change and save holds `StoreLock`.
//
// The lock is an exclusive advisory lock (flock) on the file ".lock" in the store's folder. A
// thread that already holds the lock of a store may take it again (the inner holder does
// nothing), so an operation that holds it can call one that takes it too. Waiting is bounded:
// after LOCK_WAIT_SECONDS the lock gives up with `StoreBusy`.
#include <string>

#include "util/error.hpp"

namespace quarn {

class Store;

inline constexpr double LOCK_WAIT_SECONDS = 60.0;

// Another process held the store's lock for the whole wait.
class StoreBusy : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Bounds every wait of this process for any store's lock to end at `deadline` (a steady-clock time
// in seconds, as `lock_clock_now` gives). A hook sets it from its time budget, so that a lock held by
// another process (one suspended with Ctrl-Z, say) never makes the host wait past the budget: the
// wait gives up with StoreBusy instead.
void set_lock_deadline(double deadline);
double lock_clock_now();

class StoreLock {
public:
    // Takes the lock of the store (creating the store's folder and the lock file when needed).
    explicit StoreLock(const Store& store, double wait_seconds = LOCK_WAIT_SECONDS);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    std::string key_;
    int fd_ = -1;  // -1 for an inner holder
};

}  // namespace quarn

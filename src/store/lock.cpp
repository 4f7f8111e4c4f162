/*
 * Holds a store's exclusive flock for as long as a StoreLock lives. A thread-local map keyed by
 * the store's resolved root counts how deeply the lock is nested. A thread that already holds that
 * store's lock only raises the count. The release that brings the count to zero unlocks and closes
 * the file. A process-wide atomic deadline, set by set_lock_deadline, can shorten every wait.
 */
#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "store/store.hpp"
#include "store/store_folder.hpp"
#include "util/files.hpp"

namespace quarn {

namespace {

// Stores whose lock this thread holds, with how many holders nest.
thread_local std::map<std::string, int> held;

// The process's bound on lock waits, as steady-clock seconds; 0: none.
std::atomic<double> process_deadline{0.0};

}  // namespace

double lock_clock_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_lock_deadline(double deadline) { process_deadline.store(deadline); }

StoreLock::StoreLock(const Store& store, double wait_seconds) {
    // Resolving the root makes two spellings of one store share an entry. A second flock on a
    // fresh descriptor of the same file would block against this thread's own lock until the wait
    // ran out.
    key_ = resolve_path(store.root());
    auto it = held.find(key_);
    if (it != held.end()) {
        ++it->second;
        return;
    }
    create_store_folder(store.root());
    const std::string path = store.layout().lock_file();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw FileError("cannot open the store's lock file " + path + ": " + std::strerror(errno));
    }
    const double bound = process_deadline.load();
    // Example: a 60 s wait with the process deadline 2.5 s away waits 2.5 s. A deadline already
    // past gives 0, so one failed try throws StoreBusy.
    if (bound > 0) wait_seconds = std::max(0.0, std::min(wait_seconds, bound - lock_clock_now()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            if (e != EWOULDBLOCK) throw FileError("cannot lock the store at " + store.root() + ": " + std::strerror(e));
            const long long ms = static_cast<long long>(wait_seconds * 1000);
            throw StoreBusy("the store at " + store.root() + " stayed locked by another quarn process for " +
                            (ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                            "; try again");
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8 and 16 ms, then stay at 32 ms.
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    // Recorded only after the lock is won, so a constructor that throws leaves no entry.
    held[key_] = 1;
}

StoreLock::~StoreLock() {
    auto it = held.find(key_);
    if (it == held.end()) return;
    if (--it->second > 0) return;
    held.erase(it);
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace quarn

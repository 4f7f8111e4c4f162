#include "cli/cmd_serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "cli/common.hpp"
#include "cli/exit.hpp"
#include "loop/capture.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "upkeep/telemetry.hpp"
#include "upkeep/upgrade.hpp"
#include "web/server.hpp"

extern char** environ;

namespace quarn::cli {

namespace {

// The address the command was asked to serve on, or the exit status of a refusal.
struct Address {
    std::string host;
    int port = web::DEFAULT_PORT;
};

std::optional<Address> address_of(const Args& a, int& status) {
    Address out;
    out.host = trim(a.get("host", web::DEFAULT_HOST));
    if (!web::is_loopback_host(out.host)) {
        std::cerr << "quarn: --host must be a loopback address (127.0.0.1, ::1 or localhost), not " << out.host
                  << ". The page is served to this machine only.\n";
        status = EXIT_BAD_ARGUMENTS;
        return std::nullopt;
    }
    const std::optional<std::int64_t> port = a.integer("port");
    if (a.has("port") && (!port || *port < 0 || *port > 65535)) {
        std::cerr << "quarn: --port must be from 0 to 65535 (0 takes any free port), not " << a.get("port") << ".\n";
        status = EXIT_BAD_ARGUMENTS;
        return std::nullopt;
    }
    out.port = static_cast<int>(port.value_or(web::DEFAULT_PORT));
    return out;
}

// Opens the address in the person's browser without a shell and without waiting for it: the opener
// runs in a session of its own, with no terminal input or output and the signals it would have had
// from a shell. A failure to open is ignored; the address is printed anyway.
void open_in_browser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    const std::optional<std::string> program = which(opener);
    if (!program) return;
    std::vector<std::string> args{*program, url};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program->c_str(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return;
    // The opener is reaped when it ends, so that no finished child lingers for the server's life.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The transcript `quarn` alone opens: the newest one a host keeps for the workspace when one is
// named, else the newest on the machine; empty when there is none.
std::string newest_transcript(const Settings& settings, const std::string& workspace) {
    if (!workspace.empty()) {
        const std::vector<std::string> files = discover_sessions(expand_user(workspace), settings, "all");
        if (!files.empty()) return files.front();
    }
    const std::vector<SessionRow> rows = all_sessions(settings, "all", 1);
    return rows.empty() ? std::string() : rows.front().path;
}

// A replacement by a newer installed engine, handed between the watcher's thread (which found
// it) and the serving thread (which must stop serving before the process becomes the new engine).
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    bool drained = false;     // the server stopped and its writes ended
    bool failed = false;      // the process could not become the new engine
    std::string why;
    std::atomic<web::WebServer*> server{nullptr};
};

// Binds, says where the page is, serves until asked to stop, and stops cleanly. A newer installed
// engine replaces the process (after the requests in flight ended); when it cannot, the server
// serves again on the same address.
int serve_page(const Args& a, const Store& store, const Address& address, bool default_command,
               const std::optional<Session>& loaded) {
    upkeep::maybe_report(store, a.settings, "serve");
    web::ServerOptions options;
    options.host = address.host;
    options.port = address.port;
    options.settings = a.settings;
    options.page = web::PageSource::beside_engine();
    options.elicit_timeout = static_cast<double>(a.integer("timeout").value_or(600));

    Handoff handoff;
    upkeep::UpgradeWatcher watcher;
    upkeep::WatchOptions watch;
    watch.home = a.settings.home;
    watch.engine = upkeep::running_engine();
    watch.stamp = upkeep::own_stamp();
    if (a.settings.upgrade_interval) watch.interval = *a.settings.upgrade_interval;
    const std::vector<std::string> arguments = upkeep::own_arguments();
    watch.on_replace = [&](const std::string& engine) -> std::string {
        std::cout << "a newer engine is installed; becoming " << engine << std::endl;
        std::unique_lock<std::mutex> lock(handoff.mutex);
        handoff.drained = false;
        handoff.failed = false;
        if (web::WebServer* s = handoff.server.load()) s->request_stop(web::StopReason::replaced);
        handoff.changed.wait(lock, [&] { return handoff.drained; });
        std::string why = upkeep::replace_process(engine, arguments);
        handoff.failed = true;
        handoff.why = why;
        handoff.changed.notify_all();
        return why;
    };
    bool first = true;
    for (;;) {
        web::WebServer server(store, options);
        server.bind();
        // Ctrl-C and SIGTERM are watched before the lines that tell the person they may press it.
        web::SignalWatch signals(server);
        if (first && default_command) {
            std::cout << "QUARN is on " << server.url() << "\n";
            if (loaded) {
                const std::string& title = loaded->title.empty() ? loaded->session_id : loaded->title;
                std::cout << "Newest session loaded: " << visible_controls(title) << " \u00b7 " << loaded->turns.size()
                          << " turns\n";
            } else {
                std::cout << "No Cursor or Claude Code session found yet. Drop a .jsonl on the page.\n";
            }
        } else {
            std::cout << "QUARN is on " << server.url() << "   store: " << resolve_path(store.root()) << "\n";
        }
        if (first) std::cout << "Local only. Nothing is published. Ctrl-C to stop.\n";
        std::cout.flush();
        server.start();
        handoff.server = &server;
        if (first) {
            watcher.start(watch);
            if (default_command && !a.flag("no-open")) open_in_browser(server.url());
        }
        first = false;
        const web::StopReason reason = server.wait();
        handoff.server = nullptr;
        if (reason == web::StopReason::interrupted) {
            std::cout << "\nstopped\n";
            std::cout.flush();
        }
        const bool drained = server.shutdown(web::DRAIN_SECONDS);
        if (reason == web::StopReason::replaced) {
            std::unique_lock<std::mutex> lock(handoff.mutex);
            handoff.drained = true;
            handoff.changed.notify_all();
            handoff.changed.wait(lock, [&] { return handoff.failed; });
            std::cerr << "quarn: could not become the newer engine (" << handoff.why << "); serving on.\n";
            continue;
        }
        watcher.stop();
        if (!drained) {
            // Requests that only read, or wait on a host assistant, are left to end with the process.
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            std::_Exit(EXIT_DONE);
        }
        return EXIT_DONE;
    }
}

}  // namespace

int cmd_serve(const Args& a) {
    int status = EXIT_DONE;
    const std::optional<Address> address = address_of(a, status);
    if (!address) return status;
    Store store = store_of(a);
    store.ensure();
    return serve_page(a, store, *address, false, std::nullopt);
}

int cmd_page(const Args& a) {
    int status = EXIT_DONE;
    const std::optional<Address> address = address_of(a, status);
    if (!address) return status;
    Store store = store_of(a);
    store.ensure();
    std::optional<Session> loaded;
    const std::string path = newest_transcript(a.settings, trim(a.get("workspace")));
    if (!path.empty()) {
        try {
            loop::CaptureOptions options;
            options.cursor_state_db = cursor_state_db(a.settings);
            loaded = loop::capture_and_store(store, path, options).session;
        } catch (const UnsupportedSessionFile&) {
            // The page opens without it.
        } catch (const SessionKept&) {
        }
    }
    return serve_page(a, store, *address, true, loaded);
}

}  // namespace quarn::cli

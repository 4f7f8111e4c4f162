/*
 * Helpers that drive the engine over HTTP and run it as a child process in tests. http_request
 * builds a raw HTTP/1.1 request as text, and exchange sends it on a fresh loopback connection. The
 * reply is read until the engine closes or falls silent, then parsed into a Reply with lowercased,
 * comma-joined headers. Served starts the built binary through /bin/sh in a given folder and
 * environment, collects stdout and stderr on a reader thread, and takes its port from the banner;
 * alive and stop reap the child and keep its exit status. InProcess runs a WebServer inside the
 * test process, and json_lines and event_kinds_of read the store's JSON-lines files.
 */
#include "web/web_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarn::testing {

namespace {

// Only A–Z change; other bytes are left as they are. Header names are compared through this, so
// their case does not matter.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Returns a default Reply when the text does not start with "HTTP/" or has no blank line, as with
// an empty read from a refused connection. "HTTP/1.1 403 Forbidden" gives status 403. The body is
// everything after the blank line, with no length or chunk decoding.
Reply parse_reply(const std::string& raw) {
    Reply r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos) return r;
    const std::size_t line_end = raw.find("\r\n");
    const std::string status_line = raw.substr(0, line_end);
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return r;
    r.status = std::atoi(status_line.c_str() + sp + 1);
    std::size_t pos = line_end + 2;
    while (pos < end) {
        std::size_t nl = raw.find("\r\n", pos);
        // The last header line ends at the blank line.
        if (nl == std::string::npos || nl > end) nl = end;
        const std::string line = raw.substr(pos, nl - pos);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped. The same name sent twice is kept once, with both
        // values joined by ", ".
        if (colon != std::string::npos) {
            std::string name = lower_ascii(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            auto it = r.headers.find(name);
            if (it == r.headers.end()) r.headers.emplace(std::move(name), std::move(value));
            else it->second += ", " + value;
        }
        pos = nl + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Missing headers read as an empty string; has() tells an absent header from an empty one.
std::string Reply::header(const std::string& name) const {
    auto it = headers.find(lower_ascii(name));
    return it == headers.end() ? std::string() : it->second;
}

bool Reply::has(const std::string& name) const { return headers.count(lower_ascii(name)) > 0; }

Json Reply::json() const {
    std::optional<Json> parsed = try_parse_json(body);
    // Any body that is not a JSON object reads as {}, so checks like value("ok", true) fall back
    // to their default.
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// No Host is added here; callers use to_port for that.
std::string http_request(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        if (lower_ascii(name) == "content-length" || lower_ascii(name) == "transfer-encoding") has_length = true;
    }
    // Content-Length is added only when there is a body and the caller gave neither a length nor a
    // transfer encoding. Tests can therefore send false, duplicate or missing lengths. A body "{}"
    // gets "Content-Length: 2".
    if (!body.empty() && !has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

Headers to_port(int port, const Headers& others) {
    // Host goes first, ahead of the caller's headers.
    Headers h{{"Host", "127.0.0.1:" + std::to_string(port)}};
    h.insert(h.end(), others.begin(), others.end());
    return h;
}

int connect_loopback(int port) {
    // SOCK_CLOEXEC keeps the socket out of any child process spawned later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // A refused connection returns -1; only a failed socket() throws.
        return -1;
    }
    return fd;
}

std::string read_until_closed(int fd, double timeout) {
    std::string raw;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not in total: with timeout 3, reading goes on for as
        // long as data keeps arriving less than 3000 ms apart.
        const int ready = ::poll(&p, 1, static_cast<int>(timeout * 1000));
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return raw;
}

Reply exchange(int port, const std::string& request, double timeout) {
    const int fd = connect_loopback(port);
    // No connection yields a default Reply rather than an error.
    if (fd < 0) return Reply{};
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const std::string raw = read_until_closed(fd, timeout);
    ::close(fd);
    return parse_reply(raw);
}

Reply get(int port, const std::string& target, const Headers& extra) {
    // get and post put this engine's Host first, then the caller's extra headers.
    return quarn::testing::exchange(port, http_request("GET", target, to_port(port, extra)));
}

Reply post(int port, const std::string& target, const std::string& body, const Headers& extra) {
    return quarn::testing::exchange(port, http_request("POST", target, to_port(port, extra), body));
}

Reply post_json(int port, const std::string& target, const Json& body, const Headers& extra) {
    Headers h = extra;
    // The JSON content type is appended after the caller's headers.
    h.emplace_back("Content-Type", "application/json");
    return post(port, target, body.dump(), h);
}

// ---------------------------------------------------------------------------------------------

struct Served::Output {
    std::mutex mutex;
    // Notified on every append and once more when both pipes have closed.
    std::condition_variable grew;
    std::string out;
    std::string err;
    // Set by the reader thread once both stdout and stderr have ended.
    bool closed = false;
};

Served::Served(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& cwd)
    : output_(std::make_shared<Output>()) {
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    // sh receives the working folder as $0 and the binary and its arguments as "$@". It cds there,
    // then execs, so pid_ belongs to the engine itself and signals reach it directly.
    std::vector<std::string> argv_s{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, QUARN_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_p[2], err_p[2], in_p[2];
    // O_CLOEXEC keeps these ends out of the child. dup2 onto 0, 1 and 2 does not carry the flag,
    // so the child keeps its standard streams.
    if (::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC) || ::pipe2(in_p, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked, so SIGINT and SIGTERM reach the engine whatever
    // this test process blocks.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_p[1]);
    ::close(err_p[1]);
    ::close(in_p[0]);
    ::close(in_p[1]);
    // On a failed spawn the read ends would leak otherwise, so they are closed before throwing.
    if (rc != 0) {
        ::close(out_p[0]);
        ::close(err_p[0]);
        throw std::runtime_error("spawn failed");
    }

    // Reads both pipes until each reports end-of-file or an error, then marks the output closed.
    // The thread holds its own shared_ptr to the Output it writes into.
    reader_ = std::thread([shared = output_, out_fd = out_p[0], err_fd = err_p[0]] {
        int fds[2] = {out_fd, err_fd};
        char buf[4096];
        while (fds[0] >= 0 || fds[1] >= 0) {
            std::vector<pollfd> polled;
            for (int fd : fds) {
                if (fd >= 0) polled.push_back({fd, POLLIN, 0});
            }
            // Waits with no timeout. An interrupted poll is retried; any other poll error ends the
            // reader.
            if (::poll(polled.data(), polled.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (const pollfd& p : polled) {
                // A hang-up with no data left reads 0 and closes that pipe.
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                const bool is_out = p.fd == fds[0];
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    (is_out ? shared->out : shared->err).append(buf, static_cast<std::size_t>(n));
                    shared->grew.notify_all();
                } else {
                    ::close(p.fd);
                    fds[is_out ? 0 : 1] = -1;
                }
            }
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->closed = true;
        shared->grew.notify_all();
    });

    static const std::string MARK = "QUARN is on http://";
    // If the banner does not appear within 30 s, port_ keeps its default; callers assert the port
    // is above 0.
    if (!wait_for_output(MARK, 30)) return;
    const std::string out = output();
    // http://127.0.0.1:PORT or http://[::1]:PORT
    std::size_t at = out.find(MARK) + MARK.size();
    if (at < out.size() && out[at] == '[') at = out.find(']', at);
    const std::size_t colon = at == std::string::npos ? at : out.find(':', at);
    if (colon != std::string::npos) port_ = std::atoi(out.c_str() + colon + 1);
}

Served::~Served() {
    // A process not yet reaped is killed and reaped here, so no child outlives its Served.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The pipes close with the process (and whatever it started); the reader then ends.
    if (reader_.joinable()) reader_.join();
}

std::string Served::output() const {
    std::lock_guard<std::mutex> lock(output_->mutex);
    return output_->out;
}

std::string Served::errors() const {
    std::lock_guard<std::mutex> lock(output_->mutex);
    return output_->err;
}

bool Served::wait_for_output(const std::string& text, double seconds) const {
    std::unique_lock<std::mutex> lock(output_->mutex);
    return output_->grew.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        // The wait also ends when the pipes close, so an engine that exits without the text
        // returns false at once rather than after the whole wait.
        return output_->out.find(text) != std::string::npos || output_->closed;
    }) && output_->out.find(text) != std::string::npos;
}

bool Served::alive() {
    if (exited_) return false;
    int status = 0;
    // WNOHANG checks for an exit without blocking. Once the child is reaped, exited_ makes later
    // calls skip waitpid.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        // A signal death is stored as 128 + its number: SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Served::stop(int signal, double seconds) {
    // Signal 0 sends nothing; stop then only waits for an exit already under way.
    if (!exited_ && signal != 0) ::kill(pid_, signal);
    const auto start = std::chrono::steady_clock::now();
    while (alive()) {
        // Returns -1 if the engine is still running after the given seconds.
        if (seconds_since(start) > seconds) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever it printed last is read before the answer.
    std::unique_lock<std::mutex> lock(output_->mutex);
    // Waits up to 5 s for the pipes to close, so output() includes what the engine printed last.
    output_->grew.wait_for(lock, std::chrono::seconds(5), [&] { return output_->closed; });
    return status_;
}

long Served::resident_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // VmRSS is read in kB. The result is 0 when the status file or its line is missing, such
        // as after the process has exited.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

std::map<std::string, std::string> serve_env(const TempDir& dir) {
    // HOME and the store live in the temporary folder, and PATH puts the test's bin first. The
    // remaining variables all get the same marker value, passed to environment_with with the rest.
    return {{"HOME", dir.path()},
            {"QUARN_HOME", dir / "store"},
            {"PATH", dir / "bin" + ":/usr/bin:/bin"},
            {"QUARN_WINDOW", "\x01unset"},
            {"QUARN_DELIVERY", "\x01unset"},
            {"ANTHROPIC_API_KEY", "\x01unset"},
            {"QUARN_CLAUDE_PROJECTS", "\x01unset"},
            {"QUARN_CURSOR_PROJECTS", "\x01unset"},
            {"QUARN_CURSOR_TRANSCRIPTS", "\x01unset"},
            {"QUARN_CURSOR_STATE_DB", "\x01unset"}};
}

// ---------------------------------------------------------------------------------------------

InProcess::InProcess(const TempDir& dir, web::PageSource page) : store_root_(dir / "store") {
    // The store exists before the server is built. Port 0 lets the system choose, and the request
    // log is off. bind comes before start, so the server is listening when the constructor
    // returns.
    Store(store_root_).ensure();
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.settings.home = dir.path();
    options.page = std::move(page);
    options.log_requests = false;
    server_ = std::make_unique<web::WebServer>(Store(store_root_), options);
    server_->bind();
    server_->start();
}

InProcess::~InProcess() { server_->shutdown(10); }

std::vector<Json> json_lines(const std::string& path) {
    std::vector<Json> out;
    // A missing file yields an empty list.
    if (!std::filesystem::exists(path)) return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Lines that are blank or do not parse are skipped.
        if (std::optional<Json> j = try_parse_json(line)) out.push_back(std::move(*j));
    }
    return out;
}

std::vector<std::string> event_kinds_of(const std::string& store_root) {
    std::vector<std::string> out;
    // Returns each log line's "event" in file order, or "" where a line has none.
    for (const Json& e : json_lines(store_root + "/memory.jsonl")) out.push_back(e.value("event", ""));
    return out;
}

}  // namespace quarn::testing

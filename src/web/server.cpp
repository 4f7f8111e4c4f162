/*
 * Turns HTTP requests into page files and API calls, and runs the listener that receives them.
 * Through `RequestHandling`, the HTTP library first asks `refused` to check host, method, origin
 * and body framing, then `answer` routes GET to the page or the API and POST to the API or quit;
 * library errors and exceptions become JSON refusals. `WebServer` keeps the store, write gate and
 * listener in `Impl`, and its calls go `bind`, `start`, `wait`, `shutdown`. A shared `StopState`
 * collects stop requests from the quit route, from `SignalWatch` (which turns SIGINT/SIGTERM into
 * stops) and from callers, and wakes `wait`.
 */
#include "web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "web/api.hpp"

namespace quarn::web {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* CROSS_SITE = "Refused: cross-site request.";
constexpr const char* WRONG_HOST = "Refused: this server answers only requests addressed to it on this machine.";

std::string without_brackets(std::string_view host) {
    // Strips one pair of brackets around an IPv6 literal: "[::1]" becomes "::1". Any other text is
    // returned as is.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

bool all_digits(std::string_view text) {
    // An empty text is not digits, so an empty Content-Length counts as malformed.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The path as a log line may show it: every byte outside printable ASCII as %XX, so that a request
// cannot write control sequences to the person's terminal.
std::string printable(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Space is escaped as well, so "/a b" logs as "/a%20b". Each byte of a multi-byte
        // character is escaped on its own.
        if (c > 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

struct Refusal {
    int status;
    std::string sentence;
};

HttpAnswer refusal_answer(const Refusal& r) {
    HttpAnswer a;
    a.status = r.status;
    // The body is the compact JSON of `refuse` for the sentence, the same shape as any API
    // refusal.
    a.body = json_compact_line(refuse(r.sentence));
    a.content_type = JSON_TYPE;
    return a;
}

// Stop requests, shared with the threads that may outlive the server object (the page's quit).
struct StopState {
    std::mutex mutex;
    std::condition_variable changed;
    // Only the first reason is kept; later requests leave it and only add to the count.
    StopReason reason = StopReason::none;
    int requests = 0;

    // Returns how many stops had been asked for before this one.
    int request(StopReason r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reason == StopReason::none) reason = r;
        changed.notify_all();
        return requests++;
    }
    StopReason wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate guards against spurious wakeups. A stop asked for before `wait` began
        // returns at once.
        changed.wait(lock, [this] { return reason != StopReason::none; });
        return reason;
    }
};

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string h = without_brackets(host);
    if (equal_ignoring_ascii_case(h, "localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

RequestHandling::RequestHandling(const ApiContext& context, const PageSource& page, bool log_requests,
                                 std::function<void()> quit)
    : context_(context), page_(page), log_requests_(log_requests), quit_(std::move(quit)) {}

void RequestHandling::listening_on(const std::string& address, int port) {
    const std::string p = ":" + std::to_string(port);
    std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
    // An IPv6 address is lowercased and bracketed to match the form of a lowercased Host header.
    const std::string bound = address.find(':') != std::string::npos ? "[" + ascii_lower(address) + "]" : address;
    names.push_back(bound);
    for (const std::string& n : names) {
        hosts_.insert(n + p);
        origins_.insert("http://" + n + p);
    }
}

HttpServerOptions RequestHandling::server_options() {
    HttpServerOptions o;
    o.threads = REQUEST_THREADS;
    // One request per connection, with 5-second read and write limits and bodies capped at
    // MAX_BODY.
    o.requests_per_connection = 1;
    o.read_timeout_seconds = 5;
    o.write_timeout_seconds = 5;
    o.body_limit = MAX_BODY;
    // Sent with every answer; page answers also add their own Cache-Control and policy.
    o.default_headers = {
        {"Server", "quarn"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", PAGE_POLICY},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return o;
}

// Every rule a request must meet before anything else is done with it.
std::optional<HttpAnswer> RequestHandling::refused(const HttpRequest& req) {
    // The Host header names this server: a page of another site whose name was pointed at this
    // machine (DNS rebinding) sends its own name.
    if (req.header_count("Host") != 1 || hosts_.count(ascii_lower(req.header("Host"))) == 0) {
        // Zero or several Host headers are refused as well as an unknown one. The name must carry
        // the port and is compared lowercased.
        return refusal_answer(Refusal{403, WRONG_HOST});
    }
    // Only GET and POST pass; `answer` relies on that, sending everything that is not POST to
    // `serve_get`.
    if (req.method != "GET" && req.method != "POST") {
        return refusal_answer(Refusal{501, "Refused: " + req.method + " is not served."});
    }
    // Writes and API answers belong to the page alone. A request without Origin comes from no
    // page (a command-line client); a browser always names the page that sends it.
    if (req.method == "POST" || starts_with(req.path, "/api/")) {
        const std::size_t n = req.header_count("Origin");
        // Zero Origin headers pass; more than one, or one not in the set, is refused.
        if (n > 1 || (n == 1 && origins_.count(ascii_lower(req.header("Origin"))) == 0)) {
            return refusal_answer(Refusal{403, CROSS_SITE});
        }
        if (req.has_header("Sec-Fetch-Site")) {
            const std::string site = ascii_lower(req.header("Sec-Fetch-Site"));
            // "none" is a navigation the user made directly; any other site value is refused.
            if (site != "same-origin" && site != "none") return refusal_answer(Refusal{403, CROSS_SITE});
        }
    }
    // A body is read only when its length is declared, plain and small enough: chunked and
    // compressed bodies have no length that bounds them.
    if (req.has_header("Transfer-Encoding")) {
        // Refused whatever the encoding named, so a body is never read by chunks.
        return refusal_answer(Refusal{411, "Refused: send the body with a Content-Length."});
    }
    if (req.has_header("Content-Encoding")) return refusal_answer(Refusal{415, "Refused: send the body uncompressed."});
    if (req.has_header("Content-Length")) {
        const std::string length = req.header("Content-Length");
        // Short-circuit order matters here: the digit check and the 15-digit limit come before
        // `stoull`, so the conversion can neither throw nor overflow. For example, "1e3" fails the
        // digits check and a 16-digit length fails the size check.
        if (req.header_count("Content-Length") != 1 || !all_digits(length) || length.size() > 15 ||
            std::stoull(length) > MAX_BODY) {
            return refusal_answer(Refusal{413, REFUSE_TOO_LARGE});
        }
    }
    return std::nullopt;
}

HttpAnswer RequestHandling::answer(const HttpRequest& req) {
    return req.method == "POST" ? serve_post(req) : serve_get(req);
}

// A `QuarnError` shows its own sentence. Any other exception, or a null pointer, keeps the generic
// sentence; the status is always 500.
HttpAnswer RequestHandling::failed(const HttpRequest&, std::exception_ptr failure) {
    std::string sentence = "The server failed while answering; nothing more is known.";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const QuarnError& e) {
        sentence = e.sentence();
    } catch (...) {
    }
    return refusal_answer(Refusal{500, sentence});
}

HttpAnswer RequestHandling::library_refusal(const HttpRequest& req, int status) {
    std::string sentence;
    // Maps the library's own error statuses to sentences; any other status is answered "Refused.".
    switch (status) {
        case 400: sentence = "Refused: the request could not be read."; break;
        case 404: sentence = "No route " + req.path + "."; break;
        case 413: sentence = REFUSE_TOO_LARGE; break;
        case 414: sentence = "Refused: the address is too long."; break;
        case 501: sentence = "Refused: " + req.method + " is not served."; break;
        default: sentence = "Refused."; break;
    }
    return refusal_answer(Refusal{status, sentence});
}

void RequestHandling::answered(const HttpRequest& req, int status) {
    // Logs only API paths, and only when enabled. The mutex keeps lines from different request
    // threads from mixing.
    if (!log_requests_ || !starts_with(req.path, "/api/")) return;
    const std::string line =
        "  " + req.method + " " + printable(req.path) + " \u2192 " + std::to_string(status) + "\n";
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::map<std::string, std::string> RequestHandling::query_of(const HttpRequest& req) {
    std::map<std::string, std::string> q;
    // For example, "?a=1&a=2" gives a=1.
    for (const auto& [name, value] : req.params) q.emplace(name, value);  // the first value of a name
    return q;
}

HttpAnswer RequestHandling::api_answer(const ApiAnswer& answer) {
    HttpAnswer a;
    a.status = answer.status;
    a.body = answer.body;
    a.content_type = JSON_TYPE;
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

HttpAnswer RequestHandling::serve_get(const HttpRequest& req) {
    if (starts_with(req.path, "/api/")) {
        ApiRequest a;
        a.method = "GET";
        a.path = req.path;
        a.query = query_of(req);
        return api_answer(answer_api(context_, a));
    }
    // The status is 200 even when the fallback is index.html or the not-built page.
    const PageFile page = page_.answer(req.path);
    HttpAnswer a;
    a.status = 200;
    a.body = page.body;
    a.content_type = page.content_type;
    a.headers.emplace_back("Cache-Control", page.cache_control);
    a.headers.emplace_back("Content-Security-Policy", page.policy);
    return a;
}

HttpAnswer RequestHandling::serve_post(const HttpRequest& req) {
    // Quit is answered here, not by `answer_api`. The reply is built first, and `quit_` only
    // schedules the stop on another thread.
    if (req.path == "/api/quit") {
        Json answer = Json::object();
        answer["ok"] = true;
        answer["quitting"] = true;
        HttpAnswer a;
        a.status = 200;
        a.body = json_compact_line(answer);
        a.content_type = JSON_TYPE;
        a.headers.emplace_back("Cache-Control", "no-store");
        // The answer is written after this returns; the stop follows a moment later.
        if (quit_) quit_();
        return a;
    }
    ApiRequest a;
    a.method = "POST";
    a.path = req.path;
    a.query = query_of(req);
    a.filename = req.header("X-Quarn-Filename");
    a.body = req.body;
    return api_answer(answer_api(context_, a));
}

struct WebServer::Impl {
    Store store;
    ServerOptions options;
    WriteGate gate;
    ElicitSlots slots;
    // Shared, so the detached quit thread can still post its stop after `Impl` is gone.
    std::shared_ptr<StopState> stop = std::make_shared<StopState>();
    std::unique_ptr<RequestHandling> handling;
    std::unique_ptr<HttpListener> http;

    // -1 until `bind` succeeds.
    int port = -1;

    std::thread serving;
    bool started = false;
    std::mutex shutdown_mutex;  // a stop asked for from two threads runs once, then answers at once
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;

    Impl(Store s, ServerOptions o) : store(std::move(s)), options(std::move(o)) {}

    void configure() {
        const ApiContext context{store, options.settings, options.started_at, options.elicit_timeout, gate, slots};
        std::shared_ptr<StopState> state = stop;
        handling = std::make_unique<RequestHandling>(context, options.page, options.log_requests, [state] {
            // The thread copies the shared state and sleeps QUIT_DELAY_SECONDS before asking to
            // stop, which leaves time for the quit reply to be written.
            std::thread([state] {
                std::this_thread::sleep_for(std::chrono::duration<double>(QUIT_DELAY_SECONDS));
                state->request(StopReason::quit);
            }).detach();
        });
        // `http` is declared after `handling`, so it is destroyed first and never outlives the
        // handler it calls.
        http = http_module().listener(*handling, RequestHandling::server_options());
    }
};

WebServer::WebServer(Store store, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(options))) {
    // Filled with the current time when the options leave it empty.
    if (impl_->options.started_at.empty()) impl_->options.started_at = now_iso();
    impl_->configure();
}

WebServer::~WebServer() {
    if (!impl_) return;
    // Closing the gate first keeps new writes from starting while the listener stops. The join
    // then waits for `listen` to return.
    impl_->gate.close();
    impl_->http->stop();
    if (impl_->serving.joinable()) impl_->serving.join();
}

void WebServer::bind() {
    const std::string& host = impl_->options.host;
    // Only loopback names are accepted, checked before any socket is made.
    if (!is_loopback_host(host)) {
        throw NotLoopback("--host must be a loopback address (127.0.0.1, ::1 or localhost), not " + host + ".");
    }
    std::string address = without_brackets(host);
    // "localhost" binds as DEFAULT_HOST. `listening_on` then gets that address, beside its fixed
    // set of names.
    if (equal_ignoring_ascii_case(address, "localhost")) address = DEFAULT_HOST;
    const int wanted = impl_->options.port;
    if (wanted < 0 || wanted > 65535) throw BindFailed("The port must be a number from 0 to 65535.");
    // The port actually bound is returned and stored, so the Host and Origin sets name the real
    // port.
    const int port = impl_->http->bind(address, wanted);
    if (port < 0) {
        // An IPv6 address is shown in brackets, as it would appear in an address bar.
        const std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        throw BindFailed("Could not listen on " + shown + ":" + std::to_string(wanted) +
                         ": another program may be using that port.");
    }
    impl_->port = port;
    impl_->handling->listening_on(address, port);
}

int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    std::string host = without_brackets(impl_->options.host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(impl_->port);
}

const std::string& WebServer::started_at() const { return impl_->options.started_at; }

void WebServer::start() {
    // A second call does nothing.
    if (impl_->started) return;
    impl_->started = true;
    Impl* impl = impl_.get();
    impl->serving = std::thread([impl] {
        // Blocks until the listener stops. Then it marks `done` and wakes `shutdown`.
        impl->http->listen();
        {
            std::lock_guard<std::mutex> lock(impl->done_mutex);
            impl->done = true;
        }
        impl->done_changed.notify_all();
    });
    // A stop asked for before the server runs would be lost: wait until it accepts (or has ended).
    for (int i = 0; i < 500 && !impl->http->running(); ++i) {
        {
            std::lock_guard<std::mutex> lock(impl->done_mutex);
            if (impl->done) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Blocks until the first stop request and returns its reason.
StopReason WebServer::wait() { return impl_->stop->wait(); }

void WebServer::request_stop(StopReason reason) { impl_->stop->request(reason); }

bool WebServer::shutdown(double drain_seconds) {
    // A second caller waits here until the first shutdown has finished.
    std::lock_guard<std::mutex> once(impl_->shutdown_mutex);
    impl_->gate.close();
    impl_->http->stop();
    // Waits up to `drain_seconds` for writes already inside the gate.
    const bool idle = impl_->gate.wait_idle(drain_seconds);
    // Never started means no serving thread to wait for.
    if (!impl_->started) return idle;
    // The writes are done; what is still running only reads or waits on a host assistant, and is
    // given a moment to end, not the whole drain.
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(impl_->done_mutex);
        ended = impl_->done_changed.wait_for(lock, std::chrono::duration<double>(SETTLE_SECONDS),
                                             [this] { return impl_->done; });
    }
    // When the thread has not ended in SETTLE_SECONDS, this returns false without joining; the
    // destructor joins it later.
    if (!ended) return false;
    if (impl_->serving.joinable()) impl_->serving.join();
    return idle;
}

// ---------------------------------------------------------------------------------------------

struct SignalWatch::Impl {
    std::thread thread;
    std::atomic<bool> done{false};
};

SignalWatch::SignalWatch(WebServer& server) : impl_(std::make_unique<Impl>()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Impl* impl = impl_.get();
    impl->thread = std::thread([impl, &server, set] {
        int seen = 0;
        while (!impl->done.load()) {
            // A 200 ms limit, so `done` is checked about five times a second and the destructor's
            // join returns quickly.
            timespec pause{0, 200000000};
            const int sig = ::sigtimedwait(&set, nullptr, &pause);
            // A timeout, or any other signal, just loops.
            if (sig != SIGINT && sig != SIGTERM) continue;
            if (++seen > 1) {
                // Asked twice: the person does not want to wait for the writes under way.
                std::fflush(stdout);
                // `_Exit` skips destructors and exit handlers; stdout is flushed by hand just
                // before.
                std::_Exit(0);
            }
            // The first signal asks for an orderly stop, with the reason naming which signal came.
            server.request_stop(sig == SIGINT ? StopReason::interrupted : StopReason::terminated);
        }
    });
}

SignalWatch::~SignalWatch() {
    // Setting `done` before joining bounds the wait to about one 200 ms pause.
    impl_->done.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quarn::web

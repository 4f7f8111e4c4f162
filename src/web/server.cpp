#include "web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>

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
#include "util/json.hpp"
#include "util/text.hpp"
#include "web/api.hpp"

namespace quarn::web {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* CROSS_SITE = "Refused: cross-site request.";
constexpr const char* WRONG_HOST = "Refused: this server answers only requests addressed to it on this machine.";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

bool all_digits(std::string_view text) {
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

void answer_refusal(httplib::Response& res, const Refusal& r) {
    res.status = r.status;
    res.set_content(json_compact_line(refuse(r.sentence)), JSON_TYPE);
}

// Stop requests, shared with the threads that may outlive the server object (the page's quit).
struct StopState {
    std::mutex mutex;
    std::condition_variable changed;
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
        changed.wait(lock, [this] { return reason != StopReason::none; });
        return reason;
    }
};

// The library's server with a deeper queue of connections waiting to be accepted: the library
// listens with a short one, and a page that fires many polls at once (or a burst of clients) would
// see connections dropped and retried.
class Listener : public httplib::Server {
public:
    void widen_backlog() {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
};

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string h = without_brackets(host);
    if (lower_ascii(h) == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

struct WebServer::Impl {
    Store store;
    ServerOptions options;
    Listener http;
    WriteGate gate;
    ElicitSlots slots;
    std::shared_ptr<StopState> stop = std::make_shared<StopState>();

    int port = -1;
    std::set<std::string> hosts;    // Host header values that name this server, lower case
    std::set<std::string> origins;  // the page's own origins, lower case

    std::thread serving;
    bool started = false;
    std::mutex shutdown_mutex;  // a stop asked for from two threads runs once, then answers at once
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;

    std::mutex log_mutex;

    Impl(Store s, ServerOptions o) : store(std::move(s)), options(std::move(o)) {}

    ApiContext context() {
        return ApiContext{store, options.settings, options.started_at, options.elicit_timeout, gate, slots};
    }

    // Every rule a request must meet before anything else is done with it.
    std::optional<Refusal> refused(const httplib::Request& req) const {
        // The Host header names this server: a page of another site whose name was pointed at this
        // machine (DNS rebinding) sends its own name.
        if (req.get_header_value_count("Host") != 1 || hosts.count(lower_ascii(req.get_header_value("Host"))) == 0) {
            return Refusal{403, WRONG_HOST};
        }
        if (req.method != "GET" && req.method != "POST") return Refusal{501, "Refused: " + req.method + " is not served."};
        // Writes and API answers belong to the page alone. A request without Origin comes from no
        // page (a command-line client); a browser always names the page that sends it.
        if (req.method == "POST" || starts_with(req.path, "/api/")) {
            const std::size_t n = req.get_header_value_count("Origin");
            if (n > 1 || (n == 1 && origins.count(lower_ascii(req.get_header_value("Origin"))) == 0)) {
                return Refusal{403, CROSS_SITE};
            }
            if (req.has_header("Sec-Fetch-Site")) {
                const std::string site = lower_ascii(req.get_header_value("Sec-Fetch-Site"));
                if (site != "same-origin" && site != "none") return Refusal{403, CROSS_SITE};
            }
        }
        // A body is read only when its length is declared, plain and small enough: chunked and
        // compressed bodies have no length that bounds them.
        if (req.has_header("Transfer-Encoding")) return Refusal{411, "Refused: send the body with a Content-Length."};
        if (req.has_header("Content-Encoding")) return Refusal{415, "Refused: send the body uncompressed."};
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            if (req.get_header_value_count("Content-Length") != 1 || !all_digits(length) || length.size() > 15 ||
                std::stoull(length) > MAX_BODY) {
                return Refusal{413, REFUSE_TOO_LARGE};
            }
        }
        return std::nullopt;
    }

    static std::map<std::string, std::string> query_of(const httplib::Request& req) {
        std::map<std::string, std::string> q;
        for (const auto& [name, value] : req.params) q.emplace(name, value);  // the first value of a name
        return q;
    }

    void serve_get(const httplib::Request& req, httplib::Response& res) {
        if (starts_with(req.path, "/api/")) {
            ApiRequest a;
            a.method = "GET";
            a.path = req.path;
            a.query = query_of(req);
            const ApiAnswer answer = answer_api(context(), a);
            res.status = answer.status;
            res.set_content(answer.body, JSON_TYPE);
            res.set_header("Cache-Control", "no-store");
            return;
        }
        const PageFile page = options.page.answer(req.path);
        res.status = 200;
        res.set_content(page.body, page.content_type);
        res.set_header("Cache-Control", page.cache_control);
        res.set_header("Content-Security-Policy", page.policy);
    }

    void serve_post(const httplib::Request& req, httplib::Response& res, std::string_view body) {
        if (req.path == "/api/quit") {
            Json answer = Json::object();
            answer["ok"] = true;
            answer["quitting"] = true;
            res.status = 200;
            res.set_content(json_compact_line(answer), JSON_TYPE);
            res.set_header("Cache-Control", "no-store");
            // The answer is written after this returns; the stop follows a moment later.
            std::shared_ptr<StopState> state = stop;
            std::thread([state] {
                std::this_thread::sleep_for(std::chrono::duration<double>(QUIT_DELAY_SECONDS));
                state->request(StopReason::quit);
            }).detach();
            return;
        }
        ApiRequest a;
        a.method = "POST";
        a.path = req.path;
        a.query = query_of(req);
        a.filename = req.get_header_value("X-Quarn-Filename");
        a.body = body;
        const ApiAnswer answer = answer_api(context(), a);
        res.status = answer.status;
        res.set_content(answer.body, JSON_TYPE);
        res.set_header("Cache-Control", "no-store");
    }

    void log_request(const httplib::Request& req, const httplib::Response& res) {
        if (!options.log_requests || !starts_with(req.path, "/api/")) return;
        const std::string line =
            "  " + req.method + " " + printable(req.path) + " \u2192 " + std::to_string(res.status) + "\n";
        std::lock_guard<std::mutex> lock(log_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    void configure();
};

void WebServer::Impl::configure() {
    using httplib::Request;
    using httplib::Response;
    using Handled = httplib::Server::HandlerResponse;

    http.new_task_queue = [] { return new httplib::ThreadPool(REQUEST_THREADS); };
    // One answer per connection: an answer that leaves body bytes unread closes the connection, so
    // they never become the next request.
    http.set_keep_alive_max_count(1);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    http.set_payload_max_length(MAX_BODY);
    http.set_socket_options([](socket_t sock) {
        // Binding fails while another server listens on the address; the listening socket is not
        // handed to the host assistants this server starts.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const int flags = ::fcntl(sock, F_GETFD);
        if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
    });

    // A client that asks before sending its body hears the refusal instead of "continue".
    http.set_expect_100_continue_handler([this](const Request& req, Response& res) -> int {
        try {
            if (std::optional<Refusal> r = refused(req)) {
                answer_refusal(res, *r);
                return r->status;
            }
        } catch (...) {
            answer_refusal(res, Refusal{500, "The server failed while answering; nothing more is known."});
            return 500;
        }
        return 100;
    });

    http.set_pre_routing_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        if (std::optional<Refusal> r = refused(req)) {
            answer_refusal(res, *r);
            return Handled::Handled;
        }
        if (req.method == "GET") {
            serve_get(req, res);
            return Handled::Handled;
        }
        // A POST without a length has no body: nothing is read.
        const std::string length = req.get_header_value("Content-Length");
        if (length.empty() || std::stoull(length) == 0) {
            serve_post(req, res, std::string_view());
            return Handled::Handled;
        }
        return Handled::Unhandled;  // the library reads the declared length, then calls the handler below
    }));
    http.Post("[\\s\\S]*", [this](const Request& req, Response& res) { serve_post(req, res, req.body); });

    http.set_exception_handler([](const Request&, Response& res, std::exception_ptr failure) {
        std::string sentence = "The server failed while answering; nothing more is known.";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const QuarnError& e) {
            sentence = e.sentence();
        } catch (...) {
        }
        res.headers.clear();
        answer_refusal(res, Refusal{500, sentence});
    });

    // Answers the library makes itself (a request it cannot read, a body longer than declared) get
    // a refusal of their own; every answer of 400 and above passes here.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
        if (res.body.empty()) {
            std::string sentence;
            switch (res.status) {
                case 400: sentence = "Refused: the request could not be read."; break;
                case 404: sentence = "No route " + req.path + "."; break;
                case 413: sentence = REFUSE_TOO_LARGE; break;
                case 414: sentence = "Refused: the address is too long."; break;
                case 501: sentence = "Refused: " + req.method + " is not served."; break;
                default: sentence = "Refused."; break;
            }
            res.set_content(json_compact_line(refuse(sentence)), JSON_TYPE);
        }
        return Handled::Handled;
    }));

    http.set_post_routing_handler([](const Request&, Response& res) {
        auto put = [&res](const char* name, const std::string& value) {
            if (!res.has_header(name)) res.set_header(name, value);
        };
        put("Server", "quarn");
        put("Cache-Control", "no-store");
        put("Content-Security-Policy", PAGE_POLICY);
        put("X-Content-Type-Options", "nosniff");
        put("Referrer-Policy", "no-referrer");
        put("X-Frame-Options", "DENY");
        put("Cross-Origin-Resource-Policy", "same-origin");
    });

    http.set_logger([this](const Request& req, const Response& res) {
        try {
            log_request(req, res);
        } catch (...) {
            // A log line that cannot be written is dropped; the answer is already out.
        }
    });
}

WebServer::WebServer(Store store, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(options))) {
    if (impl_->options.started_at.empty()) impl_->options.started_at = now_iso();
    impl_->configure();
}

WebServer::~WebServer() {
    if (!impl_) return;
    impl_->gate.close();
    impl_->http.stop();
    if (impl_->serving.joinable()) impl_->serving.join();
}

void WebServer::bind() {
    const std::string& host = impl_->options.host;
    if (!is_loopback_host(host)) {
        throw NotLoopback("--host must be a loopback address (127.0.0.1, ::1 or localhost), not " + host + ".");
    }
    std::string address = without_brackets(host);
    if (lower_ascii(address) == "localhost") address = DEFAULT_HOST;
    const int wanted = impl_->options.port;
    if (wanted < 0 || wanted > 65535) throw BindFailed("The port must be a number from 0 to 65535.");
    int port = -1;
    if (wanted == 0) {
        port = impl_->http.bind_to_any_port(address);
    } else if (impl_->http.bind_to_port(address, wanted)) {
        port = wanted;
    }
    if (port < 0) {
        const std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        throw BindFailed("Could not listen on " + shown + ":" + std::to_string(wanted) +
                         ": another program may be using that port.");
    }
    impl_->http.widen_backlog();
    impl_->port = port;
    const std::string p = ":" + std::to_string(port);
    std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
    const std::string bound = address.find(':') != std::string::npos ? "[" + lower_ascii(address) + "]" : address;
    names.push_back(bound);
    for (const std::string& n : names) {
        impl_->hosts.insert(n + p);
        impl_->origins.insert("http://" + n + p);
    }
}

int WebServer::port() const { return impl_->port; }

std::string WebServer::url() const {
    std::string host = without_brackets(impl_->options.host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(impl_->port);
}

const std::string& WebServer::started_at() const { return impl_->options.started_at; }

void WebServer::start() {
    if (impl_->started) return;
    impl_->started = true;
    Impl* impl = impl_.get();
    impl->serving = std::thread([impl] {
        impl->http.listen_after_bind();
        {
            std::lock_guard<std::mutex> lock(impl->done_mutex);
            impl->done = true;
        }
        impl->done_changed.notify_all();
    });
    // A stop asked for before the server runs would be lost: wait until it accepts (or has ended).
    for (int i = 0; i < 500 && !impl->http.is_running(); ++i) {
        {
            std::lock_guard<std::mutex> lock(impl->done_mutex);
            if (impl->done) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StopReason WebServer::wait() { return impl_->stop->wait(); }

void WebServer::request_stop(StopReason reason) { impl_->stop->request(reason); }

bool WebServer::shutdown(double drain_seconds) {
    std::lock_guard<std::mutex> once(impl_->shutdown_mutex);
    impl_->gate.close();
    impl_->http.stop();
    const bool idle = impl_->gate.wait_idle(drain_seconds);
    if (!impl_->started) return idle;
    // The writes are done; what is still running only reads or waits on a host assistant, and is
    // given a moment to end, not the whole drain.
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(impl_->done_mutex);
        ended = impl_->done_changed.wait_for(lock, std::chrono::duration<double>(SETTLE_SECONDS),
                                             [this] { return impl_->done; });
    }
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
            timespec pause{0, 200000000};
            const int sig = ::sigtimedwait(&set, nullptr, &pause);
            if (sig != SIGINT && sig != SIGTERM) continue;
            if (++seen > 1) {
                // Asked twice: the person does not want to wait for the writes under way.
                std::fflush(stdout);
                std::_Exit(0);
            }
            server.request_stop(sig == SIGINT ? StopReason::interrupted : StopReason::terminated);
        }
    });
}

SignalWatch::~SignalWatch() {
    impl_->done.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quarn::web

// The HTTP module: the HTTP library behind the engine's own interface (util/http.hpp). Built as a
// shared object on its own, compiled into the engine as bytes, and loaded only by a process that
// serves the page or sends a report. It links nothing of the engine: everything it needs of it
// comes through the handlers it is given.
#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/http.hpp"

namespace quarn {

namespace {

constexpr const char* FALLBACK_TYPE = "application/json; charset=utf-8";

HttpRequest request_of(const httplib::Request& req, bool with_body) {
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    r.headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    for (const auto& [name, value] : req.params) r.params.emplace_back(name, value);
    if (with_body) r.body = req.body;
    return r;
}

void put(httplib::Response& res, const HttpAnswer& answer) {
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.empty() ? FALLBACK_TYPE : answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
}

// The library's server with a deeper queue of connections waiting to be accepted: the library
// listens with a short one, and a page that fires many polls at once (or a burst of clients) would
// see connections dropped and retried.
class Server : public httplib::Server {
public:
    void widen_backlog() {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }
};

class Listener final : public HttpListener {
public:
    Listener(HttpHandlers& handlers, const HttpServerOptions& options) : handlers_(handlers) { configure(options); }

    int bind(const std::string& address, int port) override {
        int bound = -1;
        if (port == 0) {
            bound = server_.bind_to_any_port(address);
        } else if (server_.bind_to_port(address, port)) {
            bound = port;
        }
        if (bound >= 0) server_.widen_backlog();
        return bound;
    }
    bool listen() override { return server_.listen_after_bind(); }
    void stop() override { server_.stop(); }
    bool running() const override { return server_.is_running(); }

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using Handled = httplib::Server::HandlerResponse;

    void configure(const HttpServerOptions& options) {
        const std::size_t threads = options.threads;
        server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // With one answer per connection, an answer that leaves body bytes unread closes the
        // connection, so they never become the next request.
        server_.set_keep_alive_max_count(options.requests_per_connection);
        server_.set_read_timeout(options.read_timeout_seconds, 0);
        server_.set_write_timeout(options.write_timeout_seconds, 0);
        server_.set_payload_max_length(options.body_limit);
        server_.set_socket_options([](socket_t sock) {
            // Binding fails while another server listens on the address; the listening socket is
            // not handed to the programs the engine starts.
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            const int flags = ::fcntl(sock, F_GETFD);
            if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
        });

        // A client that asks before sending its body hears the refusal instead of "continue".
        server_.set_expect_100_continue_handler([this](const Request& req, Response& res) -> int {
            const HttpRequest r = request_of(req, false);
            try {
                if (std::optional<HttpAnswer> refusal = handlers_.refused(r)) {
                    put(res, *refusal);
                    return refusal->status;
                }
            } catch (...) {
                fail(r, res, std::current_exception());
                return res.status;
            }
            return 100;
        });

        server_.set_pre_routing_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
            const HttpRequest r = request_of(req, false);
            if (std::optional<HttpAnswer> refusal = handlers_.refused(r)) {
                put(res, *refusal);
                return Handled::Handled;
            }
            // A POST with a declared length is answered once the library has read its body (the
            // route below); everything else at once.
            if (req.method == "POST") {
                const std::string length = req.get_header_value("Content-Length");
                if (!length.empty() && length.find_first_not_of('0') != std::string::npos) return Handled::Unhandled;
            }
            put(res, handlers_.answer(r));
            return Handled::Handled;
        }));
        server_.Post("[\\s\\S]*", [this](const Request& req, Response& res) { put(res, handlers_.answer(request_of(req, true))); });

        server_.set_exception_handler([this](const Request& req, Response& res, std::exception_ptr failure) {
            res.headers.clear();
            fail(request_of(req, false), res, failure);
        });

        // Answers the library makes itself (a request it cannot read, a body longer than declared)
        // get the engine's words; every answer of 400 and above passes here.
        server_.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
            if (res.body.empty()) {
                try {
                    HttpAnswer answer = handlers_.library_refusal(request_of(req, false), res.status);
                    answer.status = res.status;
                    put(res, answer);
                } catch (...) {
                }
            }
            return Handled::Handled;
        }));

        HttpFields defaults = options.default_headers;
        server_.set_post_routing_handler([defaults](const Request&, Response& res) {
            for (const auto& [name, value] : defaults) {
                if (!res.has_header(name.c_str())) res.set_header(name.c_str(), value);
            }
        });

        server_.set_logger([this](const Request& req, const Response& res) {
            try {
                handlers_.answered(request_of(req, false), res.status);
            } catch (...) {
                // A log line that cannot be written is dropped; the answer is already out.
            }
        });
    }

    // The engine's answer to a failure; when even that fails, a bare 500 (the error handler then
    // gives it the engine's words for a refusal).
    void fail(const HttpRequest& r, Response& res, std::exception_ptr failure) {
        try {
            put(res, handlers_.failed(r, failure));
        } catch (...) {
            res.status = 500;
        }
    }

    HttpHandlers& handlers_;
    Server server_;
};

class Module final : public HttpModule {
public:
    std::unique_ptr<HttpListener> listener(HttpHandlers& handlers, const HttpServerOptions& options) const override {
        return std::make_unique<Listener>(handlers, options);
    }

    int post(const HttpPost& p) const override {
        try {
            std::unique_ptr<httplib::ClientImpl> client;
            if (p.https) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
                auto secure = std::make_unique<httplib::SSLClient>(p.host, p.port);
                secure->enable_server_certificate_verification(true);
                client = std::move(secure);
#else
                return -1;  // no verified TLS: nothing is sent
#endif
            } else {
                client = std::make_unique<httplib::ClientImpl>(p.host, p.port);
            }
            if (!client->is_valid()) return -1;
            // The name was looked up by the caller, within the bound; the client connects to that address.
            client->set_hostname_addr_map({{p.host, p.address}});
            client->set_follow_location(false);
            client->set_keep_alive(false);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            client->set_connection_timeout(left);
            client->set_read_timeout(left);
            client->set_write_timeout(left);

            httplib::Request request;
            request.method = "POST";
            request.path = p.path;
            request.set_header("Content-Type", p.content_type);
            request.body = p.body;
            int status = -1;
            std::size_t answered = 0;
            const std::size_t limit = p.answer_limit;
            request.response_handler = [&status](const httplib::Response& response) {
                status = response.status;
                return true;
            };
            request.content_receiver = [&answered, limit](const char*, size_t n, uint64_t, uint64_t) {
                answered += n;
                return answered < limit;
            };

            // The bound covers the whole exchange: past the deadline the connection is shut.
            std::mutex m;
            std::condition_variable cv;
            bool finished = false;
            httplib::ClientImpl* raw = client.get();
            std::thread watchdog([&] {
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_until(lock, p.deadline, [&] { return finished; })) raw->stop();
            });
            httplib::Result result = client->send(request);
            {
                std::lock_guard<std::mutex> lock(m);
                finished = true;
            }
            cv.notify_all();
            watchdog.join();
            if (result && result->status >= 0) status = result->status;
            return status;
        } catch (...) {
            return -1;
        }
    }
};

}  // namespace

}  // namespace quarn

extern "C" __attribute__((visibility("default"))) const quarn::HttpModule* quarn_http_module_v1() {
    static const quarn::Module module;
    return &module;
}

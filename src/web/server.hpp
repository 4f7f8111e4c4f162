#pragma once
// The local web server: the page and its JSON API on a loopback address, for the person at this
// machine and nobody else. It runs for hours while the person browses the web in the same browser,
// and any site they visit can send requests to it, or point its own name at 127.0.0.1 to read the
// answers; behind it sit every transcript on the machine, the person's signed-in assistant and the
// rules files their agents obey. So before any work every request must name this server's own
// address in its Host header, every POST and every API request must come from the page itself (or
// from no page at all, as a command-line client does), and a body is read only when its length is
// declared and small enough.
//
// Each request is answered on a thread of a bounded pool; every connection is closed after its
// answer, so a body left unread never becomes the next request. Stopping (Ctrl-C, SIGTERM, the
// page's quit, or the engine replacing itself) stops accepting first and then waits, for a bounded
// time, for the requests that are writing the store.
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/settings.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "web/api.hpp"
#include "web/page.hpp"

namespace quarn::web {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 7373;
inline constexpr double DEFAULT_ELICIT_TIMEOUT = 600;
// Threads answering requests; a request beyond them waits for one.
inline constexpr std::size_t REQUEST_THREADS = 16;
// Seconds a stopping server waits for the requests that write.
inline constexpr double DRAIN_SECONDS = 30;
// Seconds a stopping server then gives the requests that only read to end.
inline constexpr double SETTLE_SECONDS = 2;
// Seconds between the answer to the page's quit and the stop.
inline constexpr double QUIT_DELAY_SECONDS = 0.2;

// The server listens on loopback addresses only: 127.0.0.0/8, ::1 and the name localhost.
bool is_loopback_host(std::string_view host);

// What the server does with every request, apart from the socket: the rules a request must meet
// before anything is done with it (see above), then the page or the API. The HTTP module calls it
// on the server's threads, several requests at once.
class RequestHandling final : public HttpHandlers {
public:
    // `quit` is called when the page asks the server to stop, before the answer is sent.
    RequestHandling(const ApiContext& context, const PageSource& page, bool log_requests, std::function<void()> quit);

    // The address (without brackets) and port the server listens on: the Host and Origin values
    // that name this server. Until it is called every request is refused.
    void listening_on(const std::string& address, int port);
    // The server's limits and the headers of every answer.
    static HttpServerOptions server_options();

    std::optional<HttpAnswer> refused(const HttpRequest& request) override;
    HttpAnswer answer(const HttpRequest& request) override;
    HttpAnswer failed(const HttpRequest& request, std::exception_ptr failure) override;
    HttpAnswer library_refusal(const HttpRequest& request, int status) override;
    void answered(const HttpRequest& request, int status) override;

private:
    static std::map<std::string, std::string> query_of(const HttpRequest& request);
    static HttpAnswer api_answer(const ApiAnswer& answer);
    HttpAnswer serve_get(const HttpRequest& request);
    HttpAnswer serve_post(const HttpRequest& request);

    ApiContext context_;
    const PageSource& page_;
    bool log_requests_;
    std::function<void()> quit_;
    std::set<std::string> hosts_;    // Host header values that name this server, lower case
    std::set<std::string> origins_;  // the page's own origins, lower case
    std::mutex log_mutex_;
};

// The host is not a loopback address.
class NotLoopback : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The address could not be bound (most often: another server already listens there).
class BindFailed : public QuarnError {
public:
    using QuarnError::QuarnError;
};

struct ServerOptions {
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;  // 0: any free port (port() tells which)
    Settings settings;        // read once by the front end
    PageSource page;
    double elicit_timeout = DEFAULT_ELICIT_TIMEOUT;
    std::string started_at;   // empty: the time the server is made
    bool log_requests = true; // one line per API request on standard output
};

// Why the server stopped.
enum class StopReason {
    none,
    interrupted,  // Ctrl-C
    terminated,   // SIGTERM
    quit,         // the page asked (POST /api/quit)
    replaced,     // the engine is replacing itself
};

class WebServer {
public:
    WebServer(Store store, ServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address. Throws NotLoopback or BindFailed; nothing is served yet.
    void bind();
    int port() const;
    // "http://" + host + ":" + port (an IPv6 address in brackets).
    std::string url() const;
    const std::string& started_at() const;

    // Serves on a thread of its own until shutdown.
    void start();
    // Blocks until a stop is asked for, and says why.
    StopReason wait();
    // Asks for a stop (from any thread; not from a signal handler: see SignalWatch).
    void request_stop(StopReason reason);
    // Stops accepting, lets no new write begin, waits up to `drain_seconds` for the writes under way
    // and then SETTLE_SECONDS for the other requests. True when everything ended in time; false
    // leaves requests that only read or wait on a host assistant, and the caller ends the process.
    // Safe from any thread, and more than once (the engine replacing itself stops the server from
    // its watcher's thread).
    bool shutdown(double drain_seconds = DRAIN_SECONDS);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Turns SIGINT and SIGTERM into a stop of the server. Made before the server starts its threads:
// it blocks both signals in the calling thread (which every thread started later inherits) and
// waits for them on a thread of its own, which ends when the watch goes. A second signal, while the
// server is still stopping, ends the process at once.
class SignalWatch {
public:
    explicit SignalWatch(WebServer& server);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::web

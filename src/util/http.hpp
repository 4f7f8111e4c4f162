#pragma once
// HTTP, for the two parts of the engine that speak it: the local web server and the usage report's
// one POST. The HTTP library comes with TLS, compression and half a dozen shared libraries of its
// own; linked into the engine, the dynamic loader would map and resolve all of them on every start,
// and the engine starts on every prompt of a live session only to answer a hook. So the library is
// used by a small module of ours alone, which is compiled into the engine as bytes and loaded from
// memory the first time a server starts or a report is sent. What passes between the engine and the
// module is only what is declared here: plain structures and abstract classes, built by one compiler
// in one build against one C++ library.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quarn {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One request as the server hands it on.
struct HttpRequest {
    std::string method;
    std::string path;       // percent-decoded
    HttpFields headers;     // as sent, names in their own case
    HttpFields params;      // the query, percent-decoded, in order
    std::string_view body;  // empty until the body has been read; alive for the call

    // Header names compare without regard to ASCII case.
    std::size_t header_count(std::string_view name) const;
    bool has_header(std::string_view name) const { return header_count(name) > 0; }
    // The first value of the header, or "".
    std::string header(std::string_view name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string content_type;
    HttpFields headers;
};

// What the server asks of the engine. Called on the server's threads, at once for several requests.
class HttpHandlers {
public:
    virtual ~HttpHandlers() = default;
    // A refusal decided from the request line and the headers, before any body is read; also the
    // answer to a client that asks whether to send its body.
    virtual std::optional<HttpAnswer> refused(const HttpRequest& request) = 0;
    // The answer to a request that was not refused. A POST with a declared length is handed over
    // once its body has been read; every other request at once, with no body.
    virtual HttpAnswer answer(const HttpRequest& request) = 0;
    // The answer when `answer` threw: the failure is rethrown inside.
    virtual HttpAnswer failed(const HttpRequest& request, std::exception_ptr failure) = 0;
    // The body of an answer the server made itself (a request it could not read, a body longer
    // than declared, ...); its status stands.
    virtual HttpAnswer library_refusal(const HttpRequest& request, int status) = 0;
    // Every request, once its answer is out.
    virtual void answered(const HttpRequest& request, int status) = 0;
};

struct HttpServerOptions {
    std::size_t threads = 16;            // requests answered at once; more wait
    std::size_t requests_per_connection = 1;
    int read_timeout_seconds = 5;
    int write_timeout_seconds = 5;
    std::size_t body_limit = 0;          // the largest body read
    HttpFields default_headers;          // put on every answer that does not set them itself
};

class HttpListener {
public:
    virtual ~HttpListener() = default;
    // Binds the address (an IP address); the port bound (0 asks for any free one), or -1. The
    // listening socket is not inherited by child processes.
    virtual int bind(const std::string& address, int port) = 0;
    // Serves until stop(); returns false when it could not serve at all.
    virtual bool listen() = 0;
    // From any thread: stops accepting, and listen() returns.
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

// One POST to an address already looked up, bounded in time as a whole.
struct HttpPost {
    std::string host;     // the name the request is for (TLS verification and the Host header)
    int port = 0;
    bool https = false;
    std::string address;  // the address connected to
    std::string path;
    std::string content_type;
    std::string body;
    std::chrono::steady_clock::time_point deadline;
    std::size_t answer_limit = 0;  // answer bytes read at most
};

class HttpModule {
public:
    virtual ~HttpModule() = default;
    virtual std::unique_ptr<HttpListener> listener(HttpHandlers& handlers, const HttpServerOptions& options) const = 0;
    // The answer's status, or -1 when no answer came in time (or, for https, the module was built
    // without verified TLS).
    virtual int post(const HttpPost& request) const = 0;
};

// The module could not be loaded.
class HttpUnavailable : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The module, loaded on first use and kept for the life of the process. Throws HttpUnavailable.
const HttpModule& http_module();

}  // namespace quarn

// The module's one entry point, looked up by name once it is loaded.
#define QUARN_HTTP_ENTRY "quarn_http_module_v1"

#pragma once
// What the web tests share: a raw HTTP client over loopback, so that every header and every byte of
// a request is the one the test writes (a Host of another site, a length with no body, a chunked
// body); the built engine's `quarn serve` run on a free port in a temporary store and home; and a
// server made in the test's own process over a store of the test's own.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/settings.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "web/page.hpp"
#include "web/server.hpp"

namespace quarn::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply;
Reply parse_reply(const std::string& raw);

struct Reply {
    int status = 0;  // 0: no answer came
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
    std::string body;

    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
    Json json() const;  // the body parsed; an empty object when it is no JSON object
};

// A request as written on the wire: the request line, the headers in order, a Content-Length when
// the body is not empty and no header names one, and the body.
std::string http_request(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body = "");

// {"Host", "127.0.0.1:<port>"} followed by the others.
Headers to_port(int port, const Headers& others = {});

// Sends the bytes as they stand and reads the answer until the server closes the connection, or until
// `timeout` seconds pass without a byte.
Reply exchange(int port, const std::string& request, double timeout = 20);

// A connected loopback socket (-1 when nothing listens), and everything read from it until the
// other side closes or `timeout` seconds pass without a byte.
int connect_loopback(int port);
std::string read_until_closed(int fd, double timeout);

Reply get(int port, const std::string& target, const Headers& extra = {});
Reply post(int port, const std::string& target, const std::string& body, const Headers& extra = {});
Reply post_json(int port, const std::string& target, const Json& body, const Headers& extra = {});

// The built engine run with `args` in `cwd`, with the environment of run_quarn; its standard output
// and error are read on a thread of their own as it runs (so a chatty server never blocks on a full
// pipe). Construction waits for the line that names the address.
class Served {
public:
    Served(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& cwd);
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool alive();
    // Everything printed on standard output (or error) so far.
    std::string output() const;
    std::string errors() const;
    // Waits until standard output holds `text`; false after `seconds`.
    bool wait_for_output(const std::string& text, double seconds = 20) const;
    // Sends the signal (0: none, only waits) and waits for the exit; the exit status, or 128 + the
    // signal that ended it; -1 when it did not end within `seconds`.
    int stop(int signal, double seconds = 40);
    // Resident memory in KiB (VmRSS), 0 when unknown.
    long resident_kb() const;

private:
    struct Output;
    std::shared_ptr<Output> output_;
    std::thread reader_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

// The environment of a served engine: home, store and search path inside the folder.
std::map<std::string, std::string> serve_env(const TempDir& dir);

// A server in this process, on a free loopback port, over the store at `dir`/store, with settings
// whose home is `dir` (so that no host session of the machine is listed) and no request log.
class InProcess {
public:
    explicit InProcess(const TempDir& dir, web::PageSource page = {});
    ~InProcess();

    int port() const { return server_->port(); }
    const std::string& store_root() const { return store_root_; }
    Store store() const { return Store(store_root_); }

private:
    std::string store_root_;
    std::unique_ptr<web::WebServer> server_;
};

// The lines of a JSON-lines file that parse, in order; none when the file is absent.
std::vector<Json> json_lines(const std::string& path);
// The kinds of the events in a store's log, in order.
std::vector<std::string> event_kinds_of(const std::string& store_root);

}  // namespace quarn::testing

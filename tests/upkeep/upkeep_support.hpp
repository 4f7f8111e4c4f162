#pragma once
// What the upkeep tests share: a report receiver on 127.0.0.1, programs started in the background,
// copies of the built engine with build stamps, and small waits that poll for a condition.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace quarn::testing {

// Polls the condition until it holds or the bound passes; the bound only keeps a broken build from
// hanging the run, nothing is measured.
inline bool eventually(const std::function<bool()>& condition, double bound_seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Receives reports on 127.0.0.1: POST /report records the body and answers 200 (after `release`
// when holding); POST /moved answers a redirect to /elsewhere, which records what reaches it.
class Receiver {
public:
    explicit Receiver(bool hold = false) : hold_(hold) {
        server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_);
            bodies_.push_back(req.body);
            cv_.notify_all();
            cv_.wait(lock, [this] { return !hold_ || released_; });
            answered_ = true;
            res.set_content("thanks", "text/plain");
        });
        server_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/elsewhere");
        });
        server_.Post("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_);
            redirected_.push_back(req.body);
            res.set_content("followed", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        eventually([this] { return server_.is_running(); }, 10);
    }
    ~Receiver() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::string url(const std::string& path = "/report") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> lock(m_);
        return bodies_;
    }
    std::vector<std::string> redirected() const {
        std::lock_guard<std::mutex> lock(m_);
        return redirected_;
    }
    bool answered() const {
        std::lock_guard<std::mutex> lock(m_);
        return answered_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    bool hold_ = false;
    bool released_ = false;
    bool answered_ = false;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> bodies_;
    std::vector<std::string> redirected_;
};

// A program running in the background, its outputs going to files; stopped when the object goes.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& out_path) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> envs;
        for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
        std::vector<std::string> argv_s = args;
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv, envp;
            for (auto& s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            for (auto& s : envs) envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

// Writes the build stamp beside an engine path.
inline void write_stamp(const std::string& engine, const std::string& stamp) {
    write_text(std::filesystem::path(engine).parent_path().string() + "/_internal/quarn/data/build.txt", stamp + "\n");
}

// An executable file with the text, and a stamp beside it when one is given.
inline void write_program(const std::string& path, const std::string& text, const std::string& stamp = "") {
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
    if (!stamp.empty()) write_stamp(path, stamp);
}

// A copy of the built engine at the path, with its stamp.
inline void copy_engine(const std::string& path, const std::string& stamp) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(QUARN_BIN, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    write_stamp(path, stamp);
}

// A candidate that counts its runs (one line per run in `counter`) and then fails.
inline void write_counting_failure(const std::string& path, const std::string& counter, const std::string& stamp) {
    write_program(path, "#!/bin/sh\necho run >> '" + counter + "'\nexit 1\n", stamp);
}

inline std::size_t lines_in(const std::string& path) {
    if (!std::filesystem::exists(path)) return 0;
    std::string text = read_text(path);
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace quarn::testing

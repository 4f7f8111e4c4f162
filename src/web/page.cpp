/*
 * Answers a GET path with one of the page's files. `PageSource::answer` strips leading slashes,
 * then tries the live folder, then the compiled copy, then a fixed not-built page. The folder
 * route resolves both the root and the requested name, and accepts only regular files strictly
 * under the root; anything else falls back to index.html. Every served file passes through
 * `file_answer`, which sets its type from the extension, writes the build token where text files
 * say __BUILD__, and picks the cache header. The not-built page is built once and carries its own
 * policy, which admits its inline style by digest.
 */
#include "web/page.hpp"

#include <unistd.h>

#include <array>
#include <iostream>
#include <filesystem>
#include <system_error>

#include "store/build_stamp.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace quarn::web {

namespace fs = std::filesystem;

namespace {

// Both the fallback file for any unknown address and the name `file_answer` compares against to
// force "no-store".
constexpr const char* INDEX = "index.html";
constexpr const char* CACHE_INDEX = "no-store";
constexpr const char* CACHE_FILE = "public, max-age=3600";
// A page folder is there to be edited: its files are fetched again on every load.
constexpr const char* CACHE_EDITED = "no-cache";

// The one style block of the not-built page; the page's policy admits it by its digest.
constexpr std::string_view NOT_BUILT_STYLE =
    "body{background:#111418;color:#d8dde3;font:16px/1.5 system-ui,sans-serif;max-width:42rem;"
    "margin:4rem auto;padding:0 1rem}h1{font-size:1.4rem}code{background:#1f242b;padding:.1rem .35rem;"
    "border-radius:3px}";

// Turns a hex digest into standard padded base64, the form a CSP hash source takes. `nibble`
// decodes only digits and lowercase letters, and an odd trailing digit is dropped. For example, a
// 32-byte SHA-256 gives ten full groups (30 bytes, 40 characters) plus a two-byte tail (3
// characters and one '='), 44 in all.
std::string base64_of_hex(std::string_view hex) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        return static_cast<unsigned>(c - 'a' + 10);
    };
    std::string bytes;
    // Each pair of hex digits becomes one byte, high nibble first.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    }
    std::string out;
    std::size_t i = 0;
    // Each three bytes form a 24-bit number, read as four 6-bit indices into the alphabet.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    // A tail of two bytes gives three characters and one '='; a tail of one byte gives two
    // characters and "==".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

PageFile build_not_built_page() {
    PageFile p;
    p.content_type = "text/html; charset=utf-8";
    // "no-store", so a browser does not keep this page once the real page has been built.
    p.cache_control = CACHE_INDEX;
    // The hash is computed from the same NOT_BUILT_STYLE that is written into the body below, so
    // editing the style keeps the policy in step with it.
    p.policy = "default-src 'none'; style-src 'sha256-" + base64_of_hex(sha256_hex(NOT_BUILT_STYLE)) +
               "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    p.body = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>QUARN</title>\n<style>";
    p.body += NOT_BUILT_STYLE;
    p.body +=
        "</style>\n</head>\n<body>\n"
        "<h1>The page is not built yet.</h1>\n"
        "<p>The API is running. Build the page once, then reload:</p>\n"
        "<p><code>make build</code></p>\n"
        "<p>That compiles the page's files, kept in <code>data/page/</code> of the source tree, into the "
        "engine.</p>\n"
        "<p>For live editing, put a folder named <code>page</code> holding <code>index.html</code> beside the "
        "engine (a link to <code>data/page/</code> will do): its files are then served as they are, and a reload "
        "shows every change, while this server keeps answering the API.</p>\n"
        "</body>\n</html>\n";
    return p;
}

// The path of a request without its leading slashes; index.html when that leaves nothing.
std::string relative_of(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path.empty() ? std::string(INDEX) : std::string(path);
}

// True for any byte below 0x20 or DEL. Such names are refused before they reach the filesystem or
// the compiled table.
bool has_control(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The running build, as the page's addresses carry it ("app.js?v=<build>"): a new engine's files
// are fetched afresh instead of taken from the browser's cache.
const std::string& build_token() {
    // Computed once, on the first call. Every character outside letters, digits, '.', '-' and '_'
    // becomes '-', so the token can stand unescaped in a query string; for example "1.2+g3"
    // becomes "1.2-g3". An empty fingerprint gives "dev".
    static const std::string token = [] {
        std::string t = source_fingerprint();
        for (char& c : t) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '.' || c == '-' || c == '_';
            if (!plain) c = '-';
        }
        return t.empty() ? std::string("dev") : t;
    }();
    return token;
}

// A file of the page as it is answered: the page's text files name the build where they say
// __BUILD__. `cache` is for every file but index.html, which is never kept.
PageFile file_answer(std::string body, std::string_view name, const char* cache) {
    PageFile f;
    f.content_type = content_type_of(name);
    // Only text types are rewritten; images, fonts and wasm pass through byte for byte.
    if (starts_with(f.content_type, "text/")) {
        static constexpr std::string_view MARK = "__BUILD__";
        // Each search resumes just past the inserted token, so every mark is replaced exactly once
        // and the loop always moves forward.
        for (std::size_t at = body.find(MARK); at != std::string::npos; at = body.find(MARK, at)) {
            body.replace(at, MARK.size(), build_token());
            at += build_token().size();
        }
    }
    f.body = std::move(body);
    // index.html gets "no-store" whatever `cache` says, so the address list it names with the
    // build token is always fresh.
    f.cache_control = name == INDEX ? CACHE_INDEX : cache;
    f.policy = PAGE_POLICY;
    return f;
}

// Resolves the running executable through the Linux /proc/self/exe link. It returns empty when the
// link cannot be read or holds no slash, and `beside_engine` then serves no folder.
std::string executable_folder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

// Matching is done on the lowercased name, so "LOGO.PNG" gives image/png. A name with no listed
// extension gives the octet-stream type.
std::string content_type_of(std::string_view name) {
    struct Type {
        std::string_view extension;
        const char* type;
    };
    static constexpr Type TYPES[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    const std::string lowered = lower(name);
    for (const Type& t : TYPES) {
        if (ends_with(lowered, t.extension)) return t.type;
    }
    return "application/octet-stream";
}

// Built on first use and kept for the life of the program; callers get a reference, not a copy.
const PageFile& not_built_page() {
    static const PageFile page = build_not_built_page();
    return page;
}

PageSource PageSource::beside_engine() {
    const std::string dir = executable_folder();
    // A folder that does not exist yet keeps its path, so one created later is served from the
    // next request on.
    std::string folder = dir.empty() ? std::string() : path_join(dir, "page");
    // The folder is served with the page's own rights over the whole API: one that another user
    // could have put there or could change is not served (the compiled page is).
    if (!folder.empty() && dir_exists(folder)) {
        // `open_to_others` gives a reason when the folder is exposed. The path is then cleared,
        // and only the compiled copy remains.
        if (std::optional<std::string> why = open_to_others(folder, "")) {
            std::cerr << "quarn: not serving " << folder << ": " << *why << "; serving the page built in\n";
            folder.clear();
        }
    }
    return PageSource(folder, true);
}

bool PageSource::built() const {
    // The folder counts only with index.html in it. The compiled copy counts only when enabled and
    // its table holds index.html.
    if (!folder_.empty() && file_exists(path_join(folder_, INDEX))) return true;
    return compiled_ && !data::page_file(INDEX).empty();
}

std::optional<PageFile> PageSource::from_folder(std::string_view rel) const {
    // Each nullopt below lets `answer` move on to the compiled copy.
    if (folder_.empty()) return std::nullopt;
    std::error_code ec;
    // The root is resolved on every call, so the prefix test compares two fully resolved paths.
    const fs::path root = fs::canonical(folder_, ec);
    if (ec) return std::nullopt;
    const std::string root_text = root.string();
    // The named file when it resolves (links followed) to a regular file inside the folder.
    auto inside = [&](std::string_view name) -> std::optional<std::string> {
        if (has_control(name)) return std::nullopt;
        std::error_code e;
        const fs::path real = fs::canonical(root / fs::path(std::string(name)), e);
        if (e) return std::nullopt;
        const std::string text = real.string();
        // The resolved path must be longer than the root and continue with '/'. For example, with
        // root "/a/page", "/a/pages/x" shares the prefix but has 's' at position 7 and is refused;
        // the root itself is refused too.
        if (text.size() <= root_text.size() || text.compare(0, root_text.size(), root_text) != 0 ||
            text[root_text.size()] != '/') {
            return std::nullopt;
        }
        if (!fs::is_regular_file(real, e) || e) return std::nullopt;
        return text;
    };
    std::optional<std::string> index = inside(INDEX);
    // A folder without index.html is not used at all, even for files it does hold.
    if (!index) return std::nullopt;
    std::string name(rel);
    std::optional<std::string> file = inside(name);
    // A missing, escaping, non-regular or control-character name answers index.html, so the page's
    // client-side addresses still load the page.
    if (!file) {
        file = index;
        name = INDEX;
    }
    try {
        // `read_file` may throw. Any exception makes this source give up, so the compiled copy is
        // tried.
        std::optional<std::string> body = read_file(*file);
        // A named file that resolves but cannot be read falls back to index.html, under that name.
        if (!body && name != INDEX) {
            body = read_file(*index);
            name = INDEX;
        }
        if (!body) return std::nullopt;
        return file_answer(std::move(*body), file_name(name), CACHE_EDITED);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PageFile> PageSource::from_compiled(std::string_view rel) const {
    if (!compiled_) return std::nullopt;
    const std::string_view index = data::page_file(INDEX);
    // Without a compiled index.html, no compiled file is served, even one present in the table.
    if (index.empty()) return std::nullopt;
    if (!has_control(rel)) {
        const std::string_view named = data::page_file(rel);
        if (!named.empty()) return file_answer(std::string(named), file_name(rel), CACHE_FILE);
    }
    // Passed as INDEX, so `file_answer` turns CACHE_FILE into "no-store" for this fallback.
    return file_answer(std::string(index), INDEX, CACHE_FILE);
}

PageFile PageSource::answer(std::string_view path) const {
    // Resolution order: a folder file, then a compiled file, then the not-built page. A source is
    // skipped only when it yields nothing at all.
    const std::string rel = relative_of(path);
    if (std::optional<PageFile> f = from_folder(rel)) return std::move(*f);
    if (std::optional<PageFile> f = from_compiled(rel)) return std::move(*f);
    return not_built_page();
}

}  // namespace quarn::web

#pragma once
// Where the page's files come from. The page is a handful of static files (index.html, its script,
// its style sheet) that read only the API. They are served from a folder named "page" beside the
// engine's executable when that folder holds index.html (so a person can edit the page and reload),
// else from the copy compiled into the engine; when neither exists, every page address answers the
// small "not built" page, which names how to get the page.
//
// A file is served only when it lies inside the page: a path that climbs out of the folder, that
// names nothing, or that reaches outside through a link answers index.html instead, so that the
// page's own client-side addresses load the page. The page's text files write __BUILD__ where they
// name the running build (as in "app.js?v=__BUILD__"), so that a new engine's files are never taken
// from the browser's cache of an older one's.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::data {

// A file of the page compiled into the engine (the build generates it from data/page/ of the source
// tree), by its path relative to that folder ("index.html", "app.js"); empty when there is no such
// file.
std::string_view page_file(std::string_view name);

}  // namespace quarn::data

namespace quarn::web {

// The strict policy every page answer carries: only the page's own files may run or style it, and no
// other site may frame it.
inline constexpr const char* PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// One answer of the page.
struct PageFile {
    std::string body;
    std::string content_type;
    std::string cache_control;  // "no-store" for index.html and the not-built page; an hour for a
                                // compiled file; "no-cache" for a file of a page folder (edited live)
    std::string policy;         // the Content-Security-Policy it is sent with
};

// The type of a file by its name's extension; "application/octet-stream" when unknown.
std::string content_type_of(std::string_view name);

// The not-built page (a complete HTML document) and the policy that lets its one style block apply.
const PageFile& not_built_page();

class PageSource {
public:
    // Nothing at all: every address answers the not-built page.
    PageSource() = default;
    // `folder` (when not empty) is used while it holds index.html; otherwise the compiled copy, when
    // `compiled` and the engine carries one.
    PageSource(std::string folder, bool compiled) : folder_(std::move(folder)), compiled_(compiled) {}

    // The folder "page" beside the running executable, then the compiled copy.
    static PageSource beside_engine();

    const std::string& folder() const { return folder_; }

    // True when a folder with index.html or a compiled index.html is there now.
    bool built() const;

    // The answer to a GET of `path` (percent-decoded, as the request named it): the file it names
    // when that lies inside the page, else index.html, else (no page at all) the not-built page.
    // Decided afresh on every call, so a page folder made or edited while serving is picked up.
    PageFile answer(std::string_view path) const;

private:
    std::optional<PageFile> from_folder(std::string_view rel) const;
    std::optional<PageFile> from_compiled(std::string_view rel) const;

    std::string folder_;
    bool compiled_ = false;
};

}  // namespace quarn::web

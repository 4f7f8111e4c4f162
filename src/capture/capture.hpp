#pragma once
// Capture dispatch: one host transcript file in, the turn model out.
#include <string>

#include "model/session.hpp"
#include "util/error.hpp"

namespace quarn {

// The file is no supported transcript; the sentence says why.
class UnsupportedSessionFile : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Reads one transcript file. `host` is "auto" (sniff) or a host identifier. Sets source_path
// (links resolved) and captured_at. Throws UnsupportedSessionFile.
Session read_session(const std::string& path, const std::string& host = "auto");

}  // namespace quarn

#include "capture/capture.hpp"

namespace quarn {

Session read_session(const std::string& path, const std::string&) {
    throw UnsupportedSessionFile(path + " cannot be read yet: the transcript readers are not built.");
}

}  // namespace quarn

#pragma once
// The one base of every named failure: it carries a sentence meant for the person.
#include <stdexcept>
#include <string>

namespace quarn {

class QuarnError : public std::runtime_error {
public:
    explicit QuarnError(const std::string& sentence) : std::runtime_error(sentence) {}
    const char* sentence() const noexcept { return what(); }
};

// A document that is not valid JSON; the sentence names the file when one was read.
class JsonError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// A file system operation that failed (write, rename, read of an existing file).
class FileError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

}  // namespace quarn

#pragma once
// The failures of elicitation. Each ends the elicitation with its sentence; none leads to a
// substitute reflection.
#include <string>

#include "util/error.hpp"

namespace quarn {

// The host assistant could not be reached or did not answer usefully.
class ElicitError : public QuarnError {
public:
    using QuarnError::QuarnError;
    // "session_too_large", "auth_failure" or "elicit_error", for callers that tell them apart.
    virtual const char* kind() const noexcept { return "elicit_error"; }
};

// The session cannot be shown to a model in one pass even clipped.
class SessionTooLarge : public ElicitError {
public:
    using ElicitError::ElicitError;
    const char* kind() const noexcept override { return "session_too_large"; }
};

// The host assistant was reached but has no credential of its own; the remedy is specific and free.
class AuthFailure : public ElicitError {
public:
    using ElicitError::ElicitError;
    const char* kind() const noexcept override { return "auth_failure"; }
};

}  // namespace quarn

#pragma once
// The exit statuses of the command line, by what they mean.
namespace quarn::cli {

enum ExitStatus : int {
    EXIT_DONE = 0,
    EXIT_NOT_FOUND = 1,       // turn, sessions, session reference, candidate not promoted
    EXIT_FAILED = 1,          // a failure the command does not handle itself (its sentence on stderr)
    EXIT_BAD_ARGUMENTS = 2,   // bad arguments, unsupported transcript
    EXIT_NO_ASSISTANT = 3,    // no host assistant could write a reflection
    EXIT_MALFORMED = 4,       // the reflection does not meet the schema
    EXIT_NO_REFLECTION = 5,   // no stored reflection to dispose
};

}  // namespace quarn::cli

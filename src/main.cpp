/*
 * Starts the program by tuning the allocator and then handing the arguments after the program name
 * to the command-line entry, along with the program path or empty text; its result becomes the
 * exit code.
 */
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "util/memory.hpp"

int main(int argc, char** argv) {
    quarn::tune_allocator();
    std::vector<std::string> args(argv + 1, argv + argc);
    return quarn::cli::main(args, argc > 0 && argv[0] ? argv[0] : "");
}

/*
 * Passes every argument after the program name to run_entry and exits with its result.
 */
#include <string>
#include <vector>

#include "daemon/entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return halvora::daemon::run_entry(args);
}

// halvora-broker-of [daemon options]
//
// Reads the daemon's command line and configuration with the daemon's own code and prints the
// broker it would connect to as one line "<host> <port> <plain|tls>". Used by scripts/run.sh to
// decide whether to start a local broker. On a command-line or configuration error it prints
// what the daemon prints and exits with the daemon's code; a broker URL that does not parse is
// the daemon's broker error (exit code 2).

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/entry.hpp"

namespace {

int finish(const halvora::daemon::EarlyExit& exit) {
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    return exit.code;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    auto cfg = halvora::daemon::configure(args);
    if (!cfg) return finish(cfg.error());
    auto address = halvora::config::parse_broker_url(cfg->broker_url);
    if (!address) {
        return finish(halvora::daemon::exit_for(
            halvora::daemon::DaemonError::broker(address.error().message())));
    }
    std::printf("%s %u %s\n", address->host.c_str(), static_cast<unsigned>(address->port),
                address->tls ? "tls" : "plain");
    return 0;
}

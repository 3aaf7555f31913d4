#pragma once
// A Mosquitto broker for tests and benchmarks: started on an ephemeral loopback port with a
// configuration generated in a temporary directory, stopped (and the directory removed) when the
// object goes. Also runs Mosquitto's own clients and openssl as independent peers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace halvora::mqtt::testing {

using test_support::TempDir;

// Runs a program to completion; returns its exit status (-1 when it could not run). Its
// standard output goes to `stdout_path` when given, otherwise to /dev/null; standard error is
// kept.
int run_program(const std::vector<std::string>& argv,
                const std::optional<std::string>& stdout_path = std::nullopt,
                const std::optional<std::string>& stdin_path = std::nullopt);

// A started child process, killed with SIGTERM and reaped on destruction.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();
    static ChildProcess spawn(const std::vector<std::string>& argv,
                              const std::optional<std::string>& stdout_path = std::nullopt,
                              const std::optional<std::string>& stdin_path = std::nullopt);
    bool running() const { return pid_ > 0; }
    // Waits up to `timeout` for the process to end by itself; returns its exit status or -1.
    int wait_exit(std::chrono::milliseconds timeout);
    void stop();
    // Sends `signal` to the process (SIGSTOP freezes it with its connections open).
    void signal(int signal) const;

  private:
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound to port 0, then released).
std::uint16_t free_loopback_port();

// Test certificates made with openssl: a CA, a server certificate for 127.0.0.1 and localhost,
// a client certificate, and a second CA that signed nothing the broker uses.
struct TlsMaterial {
    std::string ca_cert, ca_key;
    std::string server_cert, server_key;
    std::string client_cert, client_key;  // client key as PKCS#8 ("PRIVATE KEY")
    std::string client_key_sec1;          // the same EC key as "EC PRIVATE KEY"
    std::string client_key_rsa_pkcs1;     // an RSA key as "RSA PRIVATE KEY"
    std::string other_ca_cert;
    // Generates everything into `dir`; false when openssl failed.
    static std::optional<TlsMaterial> generate(const TempDir& dir);
};

struct BrokerOptions {
    // user name -> password; when not empty, anonymous clients are refused.
    std::vector<std::pair<std::string, std::string>> users;
    std::optional<TlsMaterial> tls;
    bool require_certificate = false;
    std::string extra_config;  // appended to the generated configuration
    // Sessions and queued messages survive a restart (saved when the broker stops).
    bool persistence = false;
};

class Broker {
  public:
    // Starts Mosquitto and waits until it accepts connections. Null when it did not start
    // (the reason is printed to standard error).
    static std::unique_ptr<Broker> start(const BrokerOptions& options = {});
    ~Broker();

    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    const TempDir& dir() const { return dir_; }
    // Stops the broker process (the object keeps its directory).
    void stop();
    // Starts it again on the same port and configuration (after stop(), or stopping it first);
    // false when it did not come up.
    bool restart();
    // Freezes the broker (SIGSTOP): connections stay open and nothing is answered.
    void pause();
    void resume();
    // Replaces the password file's users (the broker reads it at its next start).
    bool set_users(const std::vector<std::pair<std::string, std::string>>& users);
    std::string log() const;
    // Waits until the broker's log contains `text` (subscriptions are logged).
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    Broker() = default;
    bool launch();
    TempDir dir_;
    std::string host_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    ChildProcess process_;
};

}  // namespace halvora::mqtt::testing

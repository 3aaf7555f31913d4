/*
 * Starts and stops helper programs and a Mosquitto broker for the MQTT tests. spawn_raw and
 * ChildProcess launch long-running children with redirected stdin and stdout, while run_program
 * runs short tools such as openssl and mosquitto_passwd to completion. TlsMaterial::generate
 * builds CA, server and client certificates with openssl. Broker::start writes a config naming a
 * free loopback port into its temporary directory and then calls launch, which waits until that
 * port accepts a connection. restart, pause and resume act on the same ChildProcess, so the broker
 * keeps its port and files across them.
 */
#include "broker_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

// Passed to posix_spawnp so each child inherits the test's environment.
extern char** environ;

namespace halvora::mqtt::testing {

namespace {

// Stdout goes to `out`, created or truncated with mode 0644, or to /dev/null; stdin comes from
// `in` or /dev/null; stderr is inherited. Returns -1 when the spawn fails.
pid_t spawn_raw(const std::vector<std::string>& argv, const std::optional<std::string>& out,
                const std::optional<std::string>& in) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out ? out->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, in ? in->c_str() : "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

// Runs the program to completion and returns its exit code, or -1 when it could not be run. A
// missing `in` file gives empty input. Stdout is saved to `out` only when asked for.
int run_program(const std::vector<std::string>& argv, const std::optional<std::string>& out,
                const std::optional<std::string>& in) {
    std::string input;
    if (in) {
        std::ifstream file(*in, std::ios::binary);
        input.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    auto r = test_support::run_process(argv, input);
    if (!r) return -1;
    if (out) std::ofstream(*out, std::ios::binary) << r->out;
    std::fputs(r->err.c_str(), stderr);  // what the peer complained about stays visible
    return r->exit_code;
}

// Leaving -1 in the source means only one handle ever signals or reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
// The child this handle held is stopped and reaped before it takes over the other's.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}
ChildProcess::~ChildProcess() {
    stop();
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::optional<std::string>& out,
                                 const std::optional<std::string>& in) {
    ChildProcess c;
    c.pid_ = spawn_raw(argv, out, in);
    return c;
}

// Polls every 20 ms without blocking. Returns the exit status, or -1 when the child died by a
// signal, the timeout passed or there is no child. On timeout pid_ is kept, so stop or the
// destructor still ends the child.
int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Cleared because the pid is reaped; a later stop must not wait on it again.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void ChildProcess::signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
}

// After SIGTERM the wait blocks with no timeout until the child ends.
void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a frozen process only ends once it runs again
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. Returns 0 when
// either call fails. The socket is closed so the broker can bind the port.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Makes two self-signed CAs, then server and client leaves signed by the first one. The client's
// EC key is also written in SEC1 form, and a separate RSA key in PKCS#1 form. Any failing openssl
// step gives nullopt.
std::optional<TlsMaterial> TlsMaterial::generate(const TempDir& dir) {
    TlsMaterial m;
    m.ca_cert = dir.file("ca.crt");
    m.ca_key = dir.file("ca.key");
    m.server_cert = dir.file("server.crt");
    m.server_key = dir.file("server.key");
    m.client_cert = dir.file("client.crt");
    m.client_key = dir.file("client.key");
    m.client_key_sec1 = dir.file("client-sec1.key");
    m.client_key_rsa_pkcs1 = dir.file("client-rsa.key");
    m.other_ca_cert = dir.file("other-ca.crt");
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir.write("client.ext", "extendedKeyUsage=clientAuth\n");
    // Every key except the RSA one is a P-256 EC key.
    const std::string ec = "ec", curve = "ec_paramgen_curve:P-256";
    auto req_ca = [&](const std::string& cert, const std::string& key, const std::string& cn) {
        return run_program({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn}) == 0;
    };
    // Writes name.key, name.csr and name.crt. `ext` names one of the extension files written
    // above.
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext) {
        const std::string key = dir.file(name + ".key"), csr = dir.file(name + ".csr");
        return run_program({"openssl", "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
                            key, "-out", csr, "-subj", "/CN=" + cn}) == 0 &&
               run_program({"openssl", "x509", "-req", "-in", csr, "-CA", m.ca_cert, "-CAkey",
                            m.ca_key, "-CAcreateserial", "-out", dir.file(name + ".crt"), "-days",
                            "2", "-extfile", dir.file(ext)}) == 0;
    };
    // The test CA must come first, because each leaf is signed with m.ca_cert and m.ca_key.
    const bool ok =
        req_ca(m.ca_cert, m.ca_key, "halvora test CA") &&
        req_ca(m.other_ca_cert, dir.file("other-ca.key"), "unrelated CA") &&
        leaf("server", "halvora test broker", "server.ext") &&
        leaf("client", "halvora-bridge", "client.ext") &&
        run_program({"openssl", "ec", "-in", m.client_key, "-out", m.client_key_sec1}) == 0 &&
        run_program({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                     "-out", dir.file("rsa.pk8")}) == 0 &&
        run_program({"openssl", "rsa", "-traditional", "-in", dir.file("rsa.pk8"), "-out",
                     m.client_key_rsa_pkcs1}) == 0;
    if (!ok) return std::nullopt;
    // Every file, keys included, is made readable, so a broker that dropped to its own user can
    // load them.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ::chmod(entry.path().c_str(), 0644);
    }
    return m;
}

std::unique_ptr<Broker> Broker::start(const BrokerOptions& options) {
    std::unique_ptr<Broker> b(new Broker());
    if (b->dir_.path().empty()) return nullptr;
    // Chosen before the config is written, because the listener line embeds it. restart reuses it.
    b->port_ = free_loopback_port();
    // Mosquitto started as root drops to its own user before it opens the log.
    b->dir_.write("mosquitto.log", "");
    ::chmod(b->dir_.file("mosquitto.log").c_str(), 0666);
    std::ostringstream conf;
    conf << "listener " << b->port_ << " " << b->host_ << "\n"
         << "log_dest file " << b->dir_.file("mosquitto.log") << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n"
         << "log_type unsubscribe\n"
         // Lifted so that a lost message is the client's fault, never the broker's queue.
         << "max_queued_messages 1000000\n";
    // The trailing slash makes Mosquitto treat the location as a directory.
    if (options.persistence) {
        // Written by the broker's own user.
        ::chmod(b->dir_.path().c_str(), 0777);
        conf << "persistence true\npersistence_location " << b->dir_.path() << "/\n";
    } else {
        conf << "persistence false\n";
    }
    if (options.users.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        // A failing mosquitto_passwd aborts the start, and the broker is never launched.
        if (!b->set_users(options.users)) return nullptr;
        conf << "allow_anonymous false\npassword_file " << b->dir_.file("passwd") << "\n";
    }
    if (options.tls) {
        conf << "cafile " << options.tls->ca_cert << "\n"
             << "certfile " << options.tls->server_cert << "\n"
             << "keyfile " << options.tls->server_key << "\n"
             << "require_certificate " << (options.require_certificate ? "true" : "false") << "\n";
    }
    // Appended last, so a test can add directives after the generated ones.
    conf << options.extra_config;
    b->dir_.write("mosquitto.conf", conf.str());
    if (!b->launch()) return nullptr;
    return b;
}

// Truncates the password file, then adds users one at a time, stopping at the first failure.
bool Broker::set_users(const std::vector<std::pair<std::string, std::string>>& users) {
    const std::string pw = dir_.file("passwd");
    dir_.write("passwd", "");
    for (const auto& [user, password] : users) {
        if (run_program({"mosquitto_passwd", "-b", pw, user, password}) != 0) return false;
    }
    ::chmod(pw.c_str(), 0644);
    return true;
}

// Polls connect every 20 ms for up to 10 s. On timeout it prints the broker log and returns false;
// the child is left to stop or the destructor.
bool Broker::launch() {
    process_ = ChildProcess::spawn({"mosquitto", "-c", dir_.file("mosquitto.conf")});
    if (!process_.running()) return false;
    // Ready when the port accepts a connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "mosquitto did not start:\n%s\n", log().c_str());
    return false;
}

// The same config, port and persistence directory are used again, so clients can reconnect to the
// same address.
bool Broker::restart() {
    process_.stop();
    return launch();
}

// SIGSTOP freezes the broker while its sockets stay open. stop sends SIGCONT so a paused broker
// can still end.
void Broker::pause() {
    process_.signal(SIGSTOP);
}

void Broker::resume() {
    process_.signal(SIGCONT);
}

Broker::~Broker() {
    stop();
}

void Broker::stop() {
    process_.stop();
}

// Rereads the whole log file on every call.
std::string Broker::log() const {
    std::ifstream in(dir_.file("mosquitto.log"));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace halvora::mqtt::testing

namespace halvora::mqtt::testing {

// Rereads the full log every 20 ms and matches the text anywhere in it, including lines written
// before the call.
bool Broker::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace halvora::mqtt::testing

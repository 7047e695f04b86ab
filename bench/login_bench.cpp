// login_bench: an FTP login load generator for loopback benchmarks.
//
//   login_bench 127.0.0.1 PORT sequential N    N sessions one after another
//   login_bench 127.0.0.1 PORT parallel C N    C clients at once, N sessions each
//   login_bench 127.0.0.1 PORT idle N          N logged-in connections held open
//   login_bench 127.0.0.1 PORT commands C S    C logged-in clients send NOOP for S seconds
//   login_bench --retr PATH 127.0.0.1 PORT sequential|parallel ...
//                                              sessions that also download PATH
//   login_bench --tls [--retr PATH] 127.0.0.1 PORT sequential|parallel ...
//                                              the same over TLS (AUTH, PROT P)
//
// A session is: connect, read the greeting (220), USER anonymous (331; a 230 here skips PASS),
// PASS x (230), QUIT, read the reply, then wait for the server to close and close. The QUIT reply
// code is not checked (servers differ); any other unexpected reply counts the session as failed.
// With --retr PATH a session downloads PATH before QUIT: TYPE I (200), PASV (227), connect the
// data connection (always to 127.0.0.1, whatever address the reply names), RETR PATH (150 or
// 125), read the data to its end and discard it, then the transfer reply (226). The result line
// then also gives the bytes read per session.
// With --tls a session sends AUTH SSL right after the greeting, and AUTH TLS when that gets a 5xx
// reply (curl's order), expects 234 and does the TLS hand-shake on the control connection (the
// certificate is not checked), logs in over it, then sends PBSZ 0 (200) and PROT P (200); the data
// connection's hand-shake follows the 150 reply, offering the control connection's session for
// resumption, as curl does. The result line then also counts the data connections that resumed
// it.
// Every socket is opened with TCP_NODELAY (as curl does) unless --nagle is given: many clients
// (wget, python's ftplib and ssl) leave Nagle's algorithm on, so a server that leaves a client's
// small write unacknowledged makes it wait for the delayed acknowledgement (about 40 ms).
//
// Only 127.0.0.1 is ever contacted; any other host is refused. Every socket operation has a
// time-out, so no run can hang.
//
// Output is one line of key=value pairs, e.g.
//   mode=sequential sessions=2000 failed=0 seconds=0.812 logins_per_s=2463.1
// Idle mode logs the connections in, prints "ready connections=N failed=F", then waits for a
// line (or end of input, at most --hold seconds) on standard input before sending QUIT on every
// connection and printing its result line. The exit status is 0 only when nothing failed.
// Commands mode logs C clients in, then each sends NOOP (expecting 200) one after another for S
// seconds; it prints one line per elapsed second with the latencies of the commands that
// started in it ("second=K commands=N p50_ms=... p99_ms=... max_ms=..."), then a result line
// for the whole run.

#include "bench/BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using tarvik::bench::latencySummary;
using tarvik::bench::parseNumber;
using tarvik::bench::replyCode;

namespace {

constexpr int kIoTimeoutMs = 5000; // per connect, send and receive
int gPort = 0;
bool gVerbose = false;
bool gNagle = false;   // --nagle: leave Nagle's algorithm on, as wget and python's ssl do
std::string gRetrPath; // --retr: the file each session downloads
std::atomic<long long> gRetrBytes{0}; // bytes read over all sessions
SSL_CTX* gTls = nullptr;              // --tls: the client context, shared by every session
std::atomic<long> gTlsResumed{0};     // data connections that resumed the control session

// The client context for --tls: TLS 1.2 or newer, no certificate check (the servers under test
// use self-signed certificates on loopback).
bool makeTlsContext() {
    gTls = SSL_CTX_new(TLS_client_method());
    if (gTls == nullptr) {
        return false;
    }
    SSL_CTX_set_min_proto_version(gTls, TLS1_2_VERSION);
    SSL_CTX_set_verify(gTls, SSL_VERIFY_NONE, nullptr);
    return true;
}

// A TLS connection over the socket, hand-shake done (bounded by the socket's time-outs), or null.
// resume: a session to offer for resumption, or null.
SSL* tlsConnect(int fd, SSL_SESSION* resume) {
    SSL* ssl = SSL_new(gTls);
    if (ssl == nullptr) {
        return nullptr;
    }
    SSL_set_fd(ssl, fd);
    if (resume != nullptr) {
        SSL_set_session(ssl, resume);
    }
    if (SSL_connect(ssl) != 1) {
        if (gVerbose) {
            ERR_print_errors_fp(stderr);
        }
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

// One read from a plain or TLS connection: bytes read, 0 at the end, -1 on error (errno EINTR
// means: try again).
ssize_t readSome(int fd, SSL* ssl, char* data, std::size_t size) {
    if (ssl == nullptr) {
        return ::recv(fd, data, size, 0);
    }
    errno = 0;
    const int n = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) {
        return n;
    }
    const int error = SSL_get_error(ssl, n);
    ERR_clear_error();
    // A close without close_notify counts as the end, as most clients take it.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
        return 0;
    }
    errno = error == SSL_ERROR_SYSCALL && errno != 0 ? errno : EIO;
    if (errno == EINTR) {
        errno = EIO; // the TLS state cannot be retried blindly
    }
    return -1;
}

void setTimeouts(int fd) {
    timeval tv{};
    tv.tv_sec = kIoTimeoutMs / 1000;
    tv.tv_usec = (kIoTimeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv); // also bounds connect()
    if (!gNagle) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

// One control connection with a small line reader.
class Control {
public:
    Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    Control(Control&& other) noexcept
        : fd_(other.fd_), ssl_(other.ssl_), buffer_(std::move(other.buffer_)) {
        other.fd_ = -1;
        other.ssl_ = nullptr;
    }
    ~Control() { close(); }

    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return fail("socket");
        }
        setTimeouts(fd_);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(gPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) {
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                return true;
            }
            if (errno != EINTR) {
                return fail("connect");
            }
        }
    }

    bool send(std::string_view line) {
        std::string bytes(line);
        bytes += "\r\n";
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (ssl_ != nullptr) {
                const int n =
                    SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n <= 0) {
                    ERR_clear_error();
                    return fail("TLS send");
                }
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return fail("send");
            }
        }
        return true;
    }

    // Reads one complete reply (all lines of a multi-line reply) and gives its code, or -1.
    int readReply() {
        std::string first;
        for (int lines = 0; lines < 1000; ++lines) {
            std::string line;
            if (!readLine(line)) {
                return -1;
            }
            if (line.size() < 3) {
                if (first.empty()) {
                    fail("short reply line");
                    return -1;
                }
                continue;
            }
            if (first.empty()) {
                first = line;
                lastReply_ = line;
                if (line.size() < 4 || line[3] != '-') {
                    return replyCode(first);
                }
                continue;
            }
            // The last line of a multi-line reply repeats the code followed by a space.
            if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') {
                return replyCode(first);
            }
        }
        fail("reply too long");
        return -1;
    }

    bool expect(int wanted) {
        const int got = readReply();
        if (got != wanted) {
            if (gVerbose && got >= 0) {
                std::fprintf(stderr, "login_bench: expected %d, got %d\n", wanted, got);
            }
            return false;
        }
        return true;
    }

    // Waits (bounded) until the server closes the connection.
    void waitForClose() {
        char scratch[256];
        for (int i = 0; i < 100; ++i) {
            const ssize_t n = readSome(fd_, ssl_, scratch, sizeof scratch);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                return;
            }
        }
    }

    // The first line of the last reply read.
    const std::string& lastReply() const { return lastReply_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

    // The TLS hand-shake on the control connection (after 234 to AUTH TLS).
    bool startTls() {
        if (!buffer_.empty()) {
            return fail("data after the AUTH TLS reply");
        }
        ssl_ = tlsConnect(fd_, nullptr);
        return ssl_ != nullptr || fail("TLS hand-shake");
    }

    void close() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    bool readLine(std::string& line) {
        for (int reads = 0; reads < 10000; ++reads) {
            const std::size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line.assign(buffer_, 0, lf);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                buffer_.erase(0, lf + 1);
                return true;
            }
            char chunk[1024];
            const ssize_t n = readSome(fd_, ssl_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return fail(n == 0 ? "closed by server" : "recv");
            }
        }
        return fail("line too long");
    }

    static bool fail(const char* what) {
        if (gVerbose) {
            std::fprintf(stderr, "login_bench: %s: %s\n", what, std::strerror(errno));
        }
        return false;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::string lastReply_;
};

bool logIn(Control& control) {
    if (!control.connect() || !control.expect(220)) {
        return false;
    }
    // As curl does: AUTH SSL first, AUTH TLS when that is refused.
    if (gTls != nullptr) {
        if (!control.send("AUTH SSL")) {
            return false;
        }
        const int auth = control.readReply();
        if (auth != 234 && (auth < 500 || !control.send("AUTH TLS") || !control.expect(234))) {
            return false;
        }
        if (!control.startTls()) {
            return false;
        }
    }
    // A server may log an anonymous user in at once (230 to USER, pure-ftpd does).
    if (!control.send("USER anonymous")) {
        return false;
    }
    const int user = control.readReply();
    if (user != 230 && (user != 331 || !control.send("PASS x") || !control.expect(230))) {
        return false;
    }
    return gTls == nullptr || (control.send("PBSZ 0") && control.expect(200) &&
                               control.send("PROT P") && control.expect(200));
}

bool quit(Control& control) {
    if (!control.send("QUIT")) {
        return false;
    }
    const int code = control.readReply();
    control.waitForClose();
    control.close();
    return code >= 200 && code < 300;
}

// The port of a 227 reply "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", or -1.
int passivePort(const std::string& reply) {
    const std::size_t open = reply.find('(');
    if (open == std::string::npos) {
        return -1;
    }
    int numbers[6] = {};
    if (std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &numbers[0], &numbers[1],
                    &numbers[2], &numbers[3], &numbers[4], &numbers[5]) != 6) {
        return -1;
    }
    const int port = numbers[4] * 256 + numbers[5];
    return port > 0 && port < 65536 ? port : -1;
}

// TYPE I, PASV, RETR gRetrPath; reads the data to its end and the transfer reply.
bool download(Control& control) {
    if (!control.send("TYPE I") || !control.expect(200) || !control.send("PASV") ||
        !control.expect(227)) {
        return false;
    }
    const int dataPort = passivePort(control.lastReply());
    if (dataPort < 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    setTimeouts(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(dataPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never anything but loopback
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ok = ok && control.send("RETR " + gRetrPath);
    if (ok) {
        const int code = control.readReply();
        ok = code == 150 || code == 125;
    }
    SSL* ssl = nullptr;
    if (ok && gTls != nullptr) {
        SSL_SESSION* session = SSL_get1_session(control.ssl());
        ssl = tlsConnect(fd, session);
        SSL_SESSION_free(session);
        ok = ssl != nullptr;
        if (ok && SSL_session_reused(ssl) == 1) {
            gTlsResumed.fetch_add(1);
        }
    }
    long long bytes = 0;
    if (ok) {
        static thread_local std::vector<char> chunk(256 * 1024);
        // Bounded: every recv has a time-out, and at most 1 TiB is read.
        while (bytes < (1LL << 40)) {
            const ssize_t n = readSome(fd, ssl, chunk.data(), chunk.size());
            if (n > 0) {
                bytes += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                ok = n == 0;
                break;
            }
        }
    }
    if (ssl != nullptr) {
        if (ok) {
            SSL_shutdown(ssl); // sends close_notify; the server has already closed its side
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    gRetrBytes.fetch_add(bytes);
    return ok && control.expect(226);
}

bool session() {
    Control control;
    return logIn(control) && (gRetrPath.empty() || download(control)) && quit(control);
}

// " bytes_per_session=N" when the sessions download a file.
std::string bytesText(long sessions) {
    if (gRetrPath.empty() || sessions <= 0) {
        return "";
    }
    char text[96];
    if (gTls != nullptr) {
        std::snprintf(text, sizeof text, " bytes_per_session=%lld tls_resumed=%ld",
                      gRetrBytes.load() / sessions, gTlsResumed.load());
    } else {
        std::snprintf(text, sizeof text, " bytes_per_session=%lld", gRetrBytes.load() / sessions);
    }
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs one session and appends its duration in milliseconds.
bool timedSession(std::vector<double>& durations) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = session();
    durations.push_back(secondsSince(start) * 1000.0);
    return ok;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: login_bench [-v] [--nagle] [--tls] [--retr PATH] 127.0.0.1 PORT sequential N\n"
        "       login_bench [-v] [--nagle] [--tls] [--retr PATH] 127.0.0.1 PORT parallel CLIENTS "
        "N\n"
        "       login_bench [-v] [--hold SECONDS] 127.0.0.1 PORT idle N\n"
        "       login_bench [-v] 127.0.0.1 PORT commands CLIENTS SECONDS\n");
    return 2;
}

int runSequential(long sessions) {
    long failed = 0;
    std::vector<double> durations;
    durations.reserve(static_cast<std::size_t>(sessions));
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < sessions; ++i) {
        if (!timedSession(durations)) {
            ++failed;
        }
    }
    const double seconds = secondsSince(start);
    std::printf("mode=sequential sessions=%ld failed=%ld seconds=%.3f logins_per_s=%.1f%s%s\n",
                sessions, failed, seconds, static_cast<double>(sessions - failed) / seconds,
                latencySummary(std::move(durations)).c_str(), bytesText(sessions).c_str());
    return failed == 0 ? 0 : 1;
}

int runParallel(long clients, long perClient) {
    std::atomic<long> failed{0};
    std::atomic<int> readyCount{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<double>> durations(static_cast<std::size_t>(clients));
    threads.reserve(static_cast<std::size_t>(clients));
    for (long c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double>& mineDurations = durations[static_cast<std::size_t>(c)];
            mineDurations.reserve(static_cast<std::size_t>(perClient));
            readyCount.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            long mine = 0;
            for (long i = 0; i < perClient; ++i) {
                if (!timedSession(mineDurations)) {
                    ++mine;
                }
            }
            failed.fetch_add(mine);
        });
    }
    while (readyCount.load() < clients) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = secondsSince(start);
    const long sessions = clients * perClient;
    std::vector<double> all;
    for (const std::vector<double>& part : durations) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::printf("mode=parallel clients=%ld sessions=%ld failed=%ld seconds=%.3f "
                "logins_per_s=%.1f%s%s\n",
                clients, sessions, failed.load(), seconds,
                static_cast<double>(sessions - failed.load()) / seconds,
                latencySummary(std::move(all)).c_str(), bytesText(sessions).c_str());
    return failed.load() == 0 ? 0 : 1;
}

int runIdle(long count, int holdSeconds) {
    // Each connection needs a descriptor.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<Control> connections;
    connections.reserve(static_cast<std::size_t>(count));
    long failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        Control control;
        if (logIn(control)) {
            connections.push_back(std::move(control));
        } else {
            ++failed;
        }
    }
    const double loginSeconds = secondsSince(start);
    std::printf("ready connections=%zu failed=%ld seconds=%.3f\n", connections.size(), failed,
                loginSeconds);
    std::fflush(stdout);

    // Hold until told to go on (a line or end of input), or at most holdSeconds.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    ::poll(&input, 1, holdSeconds * 1000);

    long quitFailed = 0;
    for (Control& control : connections) {
        if (!quit(control)) {
            ++quitFailed;
        }
    }
    std::printf("mode=idle connections=%ld failed=%ld quit_failed=%ld\n", count, failed,
                quitFailed);
    return failed == 0 && quitFailed == 0 ? 0 : 1;
}

int runCommands(long clients, long seconds) {
    std::vector<std::vector<std::vector<double>>> buckets(
        static_cast<std::size_t>(clients),
        std::vector<std::vector<double>>(static_cast<std::size_t>(seconds)));
    std::atomic<long> failed{0};
    std::atomic<long> loginFailed{0};
    std::atomic<int> readyCount{0};
    std::atomic<bool> go{false};
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> threads;
    for (long c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Control control;
            const bool in = logIn(control);
            readyCount.fetch_add(1);
            if (!in) {
                loginFailed.fetch_add(1);
                return;
            }
            while (!go.load()) {
                std::this_thread::yield();
            }
            auto& mine = buckets[static_cast<std::size_t>(c)];
            for (;;) {
                const double at = secondsSince(start);
                if (at >= static_cast<double>(seconds)) {
                    break;
                }
                if (!control.send("NOOP") || control.readReply() != 200) {
                    failed.fetch_add(1);
                    return;
                }
                mine[static_cast<std::size_t>(at)].push_back((secondsSince(start) - at) * 1000.0);
            }
            quit(control);
        });
    }
    while (readyCount.load() < clients) {
        std::this_thread::yield();
    }
    start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<double> all;
    for (long second = 0; second < seconds; ++second) {
        std::vector<double> bucket;
        for (const auto& client : buckets) {
            const auto& part = client[static_cast<std::size_t>(second)];
            bucket.insert(bucket.end(), part.begin(), part.end());
        }
        all.insert(all.end(), bucket.begin(), bucket.end());
        const std::size_t count = bucket.size();
        std::printf("second=%ld commands=%zu%s\n", second, count,
                    latencySummary(std::move(bucket)).c_str());
    }
    std::printf(
        "mode=commands clients=%ld seconds=%ld login_failed=%ld failed=%ld commands=%zu%s\n",
        clients, seconds, loginFailed.load(), failed.load(), all.size(),
        latencySummary(all).c_str());
    return failed.load() == 0 && loginFailed.load() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<const char*> args(argv + 1, argv + argc);
    int holdSeconds = 120;
    while (!args.empty() && args.front()[0] == '-') {
        if (std::strcmp(args.front(), "-v") == 0) {
            gVerbose = true;
            args.erase(args.begin());
        } else if (std::strcmp(args.front(), "--nagle") == 0) {
            gNagle = true;
            args.erase(args.begin());
        } else if (std::strcmp(args.front(), "--tls") == 0) {
            if (gTls == nullptr && !makeTlsContext()) {
                std::fprintf(stderr, "login_bench: no TLS client context\n");
                return 2;
            }
            args.erase(args.begin());
        } else if (std::strcmp(args.front(), "--hold") == 0 && args.size() > 1) {
            holdSeconds = static_cast<int>(parseNumber(args[1], 1, 3600));
            if (holdSeconds < 0) {
                return usage();
            }
            args.erase(args.begin(), args.begin() + 2);
        } else if (std::strcmp(args.front(), "--retr") == 0 && args.size() > 1 &&
                   args[1][0] != '\0' && std::strpbrk(args[1], "\r\n") == nullptr) {
            gRetrPath = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            return usage();
        }
    }
    if (args.size() < 4) {
        return usage();
    }
    if (std::string_view(args[0]) != "127.0.0.1") {
        std::fprintf(stderr, "login_bench: only 127.0.0.1 is allowed as host\n");
        return 2;
    }
    args.erase(args.begin());
    gPort = static_cast<int>(parseNumber(args[0], 1, 65535));
    const std::string_view mode = args[1];
    if (gPort < 0) {
        return usage();
    }
    if (mode == "sequential" && args.size() == 3) {
        const long n = parseNumber(args[2], 1, 10'000'000);
        return n < 0 ? usage() : runSequential(n);
    }
    if (mode == "parallel" && args.size() == 4) {
        const long clients = parseNumber(args[2], 1, 1000);
        const long n = parseNumber(args[3], 1, 10'000'000);
        return clients < 0 || n < 0 ? usage() : runParallel(clients, n);
    }
    if (mode == "commands" && args.size() == 4) {
        const long clients = parseNumber(args[2], 1, 1000);
        const long seconds = parseNumber(args[3], 1, 600);
        return clients < 0 || seconds < 0 ? usage() : runCommands(clients, seconds);
    }
    if (mode == "idle" && args.size() == 3) {
        const long n = parseNumber(args[2], 1, 100'000);
        return n < 0 ? usage() : runIdle(n, holdSeconds);
    }
    return usage();
}

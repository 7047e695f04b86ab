// Log flood against the console: 50 logged-in clients send NOOP at a steady pace, so that
// the server logs about 2,000 lines per second (each command and each reply is one line),
// while a 5 ms timer on the GUI thread measures how long the window's event loop is held up.
// The same window is measured idle first, in the same run, as the baseline.
//
//     console_flood_bench [SECONDS] [CLIENTS] [LINES_PER_SECOND] [SCREEN_LOG_MAX_LINE]
//
// Prints the longest and the 99th-percentile gap between timer ticks (beyond the 5 ms
// period), the lines the screen log received, and the commands answered.

#include "accounts/UserDatabase.h"
#include "console/ConsoleSink.h"
#include "console/ControllerHost.h"
#include "console/MainWindow.h"
#include "console/ScreenLogModel.h"
#include "logging/LogSink.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// Binds a socket to port 0 so that the kernel picks an unused loopback port, reads that port back
// with getsockname, then closes the socket so that the server can bind the port.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A minimal control connection: whole reply lines with a 5 s bound on every read.
class Client {
public:
    // TCP_NODELAY sends each short command at once; connect succeeds only when the greeting's last
    // line starts with "220 ".
    bool connect(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               readReply().rfind("220 ", 0) == 0;
    }
    ~Client() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Returns an empty string on a short send or a failed read; callers compare the first three
    // characters, so an empty result counts as a failure.
    std::string command(const std::string& line) {
        const std::string bytes = line + "\r\n";
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            return {};
        }
        return readReply();
    }
    // The last line of a reply ("NNN text").
    std::string readReply() {
        // Lines whose fourth character is not a space, such as "220-..." continuation lines, are
        // skipped, so only the final "NNN text" line is returned. The 1000-turn bound and the 5 s
        // poll limit stop a peer that never finishes.
        for (int turns = 0; turns < 1000; ++turns) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == ' ') {
                    return line;
                }
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                return {};
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Holds one entry per timer tick: how many milliseconds the tick came later than 5 ms after the
// previous one.
struct Gaps {
    std::vector<qint64> gapsMs;
    qint64 longest() const {
        return gapsMs.empty() ? 0 : *std::max_element(gapsMs.begin(), gapsMs.end());
    }
    qint64 percentile99() const {
        if (gapsMs.empty()) {
            return 0;
        }
        std::vector<qint64> sorted = gapsMs;
        std::sort(sorted.begin(), sorted.end());
        // The index is size*99/100: with 2000 gaps it reads sorted[1980].
        return sorted[sorted.size() * 99 / 100];
    }
};

// Runs the event loop for span and records the gaps between 5 ms ticks beyond the period.
Gaps measure(std::chrono::milliseconds span) {
    Gaps gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(5);
    // The first gap is measured from the clock's start (last is 0); max with 0 keeps ticks that
    // come early from giving negative gaps.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        gaps.gapsMs.push_back(std::max<qint64>(0, now - last - 5));
        last = now;
    });
    tick.start();
    // A nested event loop runs the timer and the window's events while measure waits; the single
    // shot quits it after span.
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    return gaps;
}

} // namespace

// The power-action switch is set before anything starts, so scheduled power actions are only
// logged during the run.
int main(int argc, char** argv) {
    ::setenv("TARVIK_NO_POWER_ACTIONS", "1", 1);
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
    const int linesPerSecond = argc > 3 ? std::atoi(argv[3]) : 2000;
    const int lineLimit = argc > 4 ? std::atoi(argv[4]) : 100;

    // A per-process folder under the temporary directory keeps parallel runs apart; the trailing
    // "/" is needed because paths are built by appending, as in folder + "Data/".
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("console-flood-" + std::to_string(::getpid())))
            .string() +
        "/";
    std::filesystem::create_directories(folder + "Data");
    {
        // The account is saved inside its own scope, so this UserDatabase is gone before the host
        // is created.
        UserDatabase accounts(folder + "Data/");
        CUser user;
        user.name = "flood";
        accounts.addOrReplaceAccount(user);
        accounts.saveUsers();
    }
    const std::uint16_t port = freePort();
    int status = 0;
    {
        ControllerHost host(folder);
        host.setNumber(SettingKey::Serverport, port);
        // Leaves 10 spare places over the number of flood clients.
        host.setNumber(SettingKey::MaxUsers, clients + 10);
        host.setNumber(SettingKey::ShowSystemInfo, 0);
        host.setNumber(SettingKey::ScreenLogMaxLine, lineLimit);
        host.setNumber(SettingKey::LogType, 2); // no log file: the window is measured
        LogSink log(host.settings());
        ConsoleSink sink(log);
        ConsoleServices services;
        services.useTray = false;
        // Every confirmation is answered yes, so no dialog waits on the GUI thread.
        services.confirm = [](const QString&) { return true; };
        MainWindow window(host, sink, log, QString::fromStdString(folder), services);
        host.start(&sink, "127.0.0.1", nullptr);
        window.show();
        window.goOnline();
        // A 500 ms warm-up is measured and thrown away, so start-up work does not enter the idle
        // baseline.
        measure(500ms);

        // The idle baseline runs for the same span as the flood measurement.
        const Gaps idle = measure(std::chrono::seconds(seconds));

        std::atomic<bool> stop{false};
        std::atomic<long> answered{0};
        std::atomic<int> loggedIn{0};
        // Two lines per command: the command and its reply.
        const auto perClientPeriod =
            std::chrono::microseconds(1000000LL * 2 * clients / std::max(1, linesPerSecond));
        // perClientPeriod is how often one client sends a NOOP: with 50 clients and 2000 lines/s
        // it is 1,000,000*2*50/2000 = 50,000 µs, so 50 clients × 20 NOOPs/s × 2 lines = 2000
        // lines/s.
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                Client client;
                // Connections arrive spread over the first second, as clients do.
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 * i / clients));
                if (!client.connect(port)) {
                    std::fprintf(stderr, "client %d: no greeting\n", i);
                    return;
                }
                const std::string user = client.command("USER flood");
                const std::string pass = client.command("PASS x");
                if (pass.substr(0, 3) != "230") {
                    std::fprintf(stderr, "client %d: login refused: %s / %s\n", i, user.c_str(),
                                 pass.c_str());
                    return;
                }
                ++loggedIn;
                // The first send is offset by i/clients of a period, so the clients' NOOPs are
                // spread evenly over each period instead of arriving together.
                auto next = std::chrono::steady_clock::now() + perClientPeriod * i / clients;
                // next advances by whole periods from a fixed start, so the schedule does not
                // drift; a client that falls behind sends back to back until it catches up.
                while (!stop) {
                    std::this_thread::sleep_until(next);
                    next += perClientPeriod;
                    // Any reply other than 200, including the empty result of a failed read, ends
                    // this client's thread.
                    if (client.command("NOOP").substr(0, 3) != "200") {
                        return;
                    }
                    ++answered;
                }
            });
        }
        const Gaps flood = measure(std::chrono::seconds(seconds));
        // The count is read before stop is set, so it covers the measured span rather than the
        // shutdown.
        const long commands = answered.load();
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        // A final 300 ms of event loop lets the window handle the remaining lines; the result is
        // discarded.
        measure(300ms);

        std::printf("console log flood: %d clients logged in of %d, %ld commands answered in %d s "
                    "(%.0f log lines/s)\n",
                    loggedIn.load(), clients, commands, seconds,
                    2.0 * static_cast<double>(commands) / seconds);
        std::printf("GUI thread stall beyond the 5 ms tick   idle: longest %lld ms, p99 %lld ms\n",
                    static_cast<long long>(idle.longest()),
                    static_cast<long long>(idle.percentile99()));
        std::printf("                                        flood: longest %lld ms, p99 %lld ms\n",
                    static_cast<long long>(flood.longest()),
                    static_cast<long long>(flood.percentile99()));
        // Compares the rows left in the screen log with the ScreenLogMaxLine limit that was set.
        std::printf("screen log rows at the end: %d (limit %d)\n", window.screenLog().rowCount(),
                    host.number(SettingKey::ScreenLogMaxLine));
        // The run fails when any client could not log in.
        status = loggedIn.load() == clients ? 0 : 1;
        window.exitForTask();
        host.shutdown();
    }
    std::filesystem::remove_all(folder);
    return status;
}

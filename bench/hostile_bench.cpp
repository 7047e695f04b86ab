// hostile_bench: load and hostile-peer generator for loopback benchmarks (one role per run).
//
//   hostile_bench [OPTIONS] 127.0.0.1 PORT hold N TRANSFERS PATH SECONDS
//       logs N sessions in (at most 32 logins in flight), then TRANSFERS of them download PATH
//       in a loop and the others send NOOP every --keepalive seconds; after SECONDS it checks
//       every session with NOOP and ends them with QUIT
//   hostile_bench [OPTIONS] 127.0.0.1 PORT burst N
//       N connections opened at once; each that is greeted with 220 logs in and quits
//   hostile_bench [OPTIONS] 127.0.0.1 PORT silent N SECONDS
//       N connections that never send anything, held for SECONDS
//   hostile_bench [OPTIONS] 127.0.0.1 PORT slowloris N INTERVAL SECONDS
//       N connections that send one byte every INTERVAL seconds, never a line end
//   hostile_bench [OPTIONS] 127.0.0.1 PORT good SECONDS INTERVAL_MS
//       one logged-in client runs a command (NOOP, PWD, SYST, TYPE I in turn) every INTERVAL_MS
//       and measures each reply; besides, once a second a new client connects, logs in and quits
//
// Options:
//   --from A[-B]     source addresses 127.0.0.A..127.0.0.B, used in turn (default 127.0.0.1);
//                    the server is always contacted on 127.0.0.1
//   --keepalive S    hold: seconds between the NOOPs of an idle session (default 20)
//   --timeout MS     limit of every connect, send and reply wait (default 10000)
//
// Roles that hold connections print "ready ..." once their connections are set up, then one
// result line of key=value pairs at the end. The exit status is 0 when the run itself worked
// (refusals by the server are counted, not failures).

// clang-format off
#include "bench/BenchSupport.h"

#include <utility> // before Boost.Asio: its awaitable needs std::exchange
// clang-format on
#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using tarvik::bench::latencySummary;
using tarvik::bench::parseNumber;
using tarvik::bench::replyCode;

namespace {

// Set by main before the io_context runs; io.run() is called only on the main thread, so every
// coroutine reads and updates these globals and the per-role state structs from that one thread.
std::chrono::milliseconds gTimeout{10000};
std::uint16_t gPort = 0;
std::vector<asio::ip::address_v4> gSources{asio::ip::make_address_v4("127.0.0.1")};
// Round-robin index into gSources; the modulo wraps it.
std::size_t gNextSource = 0;

asio::ip::address_v4 nextSource() {
    return gSources[gNextSource++ % gSources.size()];
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One connection to the server with a bounded wait on every operation: a timer closes the
// socket's pending operation when it runs out.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    explicit Conn(asio::any_io_executor executor) : socket_(executor), timer_(executor) {}

    tcp::socket& socket() { return socket_; }
    const std::string& lastReply() const { return lastReply_; }
    bool isOpen() const { return socket_.is_open(); }

    // Arms the deadline for the next operation; a stale expiry never hits a later operation.
    void arm(std::chrono::milliseconds limit) {
        const unsigned generation = ++generation_;
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec && generation == self->generation_) {
                self->timedOut_ = true;
                boost::system::error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
        timedOut_ = false;
    }
    // Bumping the generation also voids an expiry whose handler is already queued with success.
    void disarm() {
        ++generation_;
        timer_.cancel();
    }
    bool timedOut() const { return timedOut_; }

    // Binds to the chosen source address with port 0 before connecting, so the server sees the
    // connection from that 127.0.0.x address.
    awaitable<bool> connect(asio::ip::address_v4 source) {
        boost::system::error_code ec;
        socket_.open(tcp::v4(), ec);
        if (ec) {
            co_return false;
        }
        socket_.bind(tcp::endpoint(source, 0), ec);
        if (ec) {
            co_return false;
        }
        arm(gTimeout);
        co_await socket_.async_connect({asio::ip::make_address_v4("127.0.0.1"), gPort},
                                       asio::redirect_error(use_awaitable, ec));
        disarm();
        if (!ec) {
            // A failure to set TCP_NODELAY also makes connect return false.
            socket_.set_option(tcp::no_delay(true), ec);
        }
        co_return !ec;
    }

    awaitable<bool> send(std::string text) {
        boost::system::error_code ec;
        arm(gTimeout);
        const std::size_t written = co_await asio::async_write(
            socket_, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        static_cast<void>(written);
        disarm();
        co_return !ec;
    }
    awaitable<bool> command(std::string line) {
        line += "\r\n";
        const bool sent = co_await send(std::move(line));
        co_return sent;
    }

    // One whole reply (every line of a multi-line reply); its code, or -1.
    awaitable<int> reply(std::chrono::milliseconds limit = gTimeout) {
        std::string first;
        for (int lines = 0; lines < 1000; ++lines) {
            std::string line;
            const bool got = co_await readLine(line, limit);
            if (!got) {
                co_return -1;
            }
            if (first.empty()) {
                if (line.size() < 3) {
                    co_return -1;
                }
                first = line;
                lastReply_ = line;
                // A first line of exactly three characters, such as "220", counts as a complete
                // one-line reply.
                if (line.size() < 4 || line[3] != '-') {
                    co_return replyCode(first);
                }
            } else if (line.size() >= 4 && line.compare(0, 3, first, 0, 3) == 0 && line[3] == ' ') {
                co_return replyCode(first);
            }
        }
        co_return -1;
    }

    // Each co_await is a statement of its own: GCC 12 mis-builds some inside && and ||.
    awaitable<bool> expect(std::string line, int wanted) {
        const bool sent = co_await command(std::move(line));
        if (!sent) {
            co_return false;
        }
        const int code = co_await reply();
        co_return code == wanted;
    }

    // Waits up to `limit` for the server to close; true when it did (or reset the connection).
    awaitable<bool> waitClosed(std::chrono::milliseconds limit) {
        char scratch[512];
        boost::system::error_code ec;
        arm(limit);
        for (;;) {
            const std::size_t n = co_await socket_.async_read_some(
                asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
            static_cast<void>(n);
            if (ec) {
                break;
            }
        }
        disarm();
        co_return !timedOut();
    }

    // Disarms first, so no pending expiry can act on a closed socket.
    void close() {
        disarm();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // The dynamic buffer is capped at 65536 bytes, so a longer line fails the read. n includes the
    // '\n'; the line drops it and any trailing '\r'. Bytes past n stay in buffer_ for the next
    // call.
    awaitable<bool> readLine(std::string& line, std::chrono::milliseconds limit) {
        boost::system::error_code ec;
        arm(limit);
        const std::size_t n =
            co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_, 65536), '\n',
                                            asio::redirect_error(use_awaitable, ec));
        disarm();
        if (ec) {
            co_return false;
        }
        line.assign(buffer_, 0, n - 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        buffer_.erase(0, n);
        co_return true;
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    unsigned generation_ = 0;
    bool timedOut_ = false;
    std::string buffer_;
    std::string lastReply_;
};

using ConnPtr = std::shared_ptr<Conn>;

// The wait's error is ignored, so a cancelled timer just ends the sleep early.
awaitable<void> sleepFor(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Connect, greeting, USER anonymous, PASS x. Gives the greeting code too (421: refused).
awaitable<bool> logIn(const ConnPtr& conn, asio::ip::address_v4 source, int* greeting = nullptr) {
    const bool connected = co_await conn->connect(source);
    if (!connected) {
        co_return false;
    }
    const int code = co_await conn->reply();
    if (greeting != nullptr) {
        *greeting = code;
    }
    if (code != 220) {
        co_return false;
    }
    const bool user = co_await conn->expect("USER anonymous", 331);
    if (!user) {
        co_return false;
    }
    const bool pass = co_await conn->expect("PASS x", 230);
    co_return pass;
}

// The reply and the close result are not used; waiting for the close gives the server time to
// close first. The socket is closed in every case.
awaitable<void> quit(ConnPtr conn) {
    const bool sent = co_await conn->command("QUIT");
    if (sent) {
        const int code = co_await conn->reply(gTimeout);
        const bool closed = co_await conn->waitClosed(gTimeout);
        static_cast<void>(code);
        static_cast<void>(closed);
    }
    conn->close();
}

// ------------------------------------------------------------------------------------- hold
struct HoldState {
    std::vector<ConnPtr> sessions;
    long loginFailed = 0;
    long lost = 0; // sessions whose keep-alive or transfer failed before the end
    long transfers = 0;
    long transferFailed = 0;
    long long bytes = 0;
    bool stop = false;
};

// The port of "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)", or -1.
int passivePort(const std::string& reply) {
    const std::size_t open = reply.find('(');
    int n[6] = {};
    if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &n[0],
                                                 &n[1], &n[2], &n[3], &n[4], &n[5]) != 6) {
        return -1;
    }
    const int port = n[4] * 256 + n[5];
    return port > 0 && port < 65536 ? port : -1;
}

// PASV, RETR path, the data read to its end and discarded, 226. Bytes read, or -1.
awaitable<long long> download(const ConnPtr& conn, const std::string& path) {
    const bool pasv = co_await conn->expect("PASV", 227);
    if (!pasv) {
        co_return -1;
    }
    const int dataPort = passivePort(conn->lastReply());
    if (dataPort < 0) {
        co_return -1;
    }
    tcp::socket data(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    data.open(tcp::v4(), ec);
    // From the control connection's address: servers may refuse a data connection from another.
    const auto local = conn->socket().local_endpoint(ec);
    data.bind(tcp::endpoint(local.address(), 0), ec);
    // Only ever 127.0.0.1, whatever address the reply names.
    co_await data.async_connect(
        {asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(dataPort)},
        asio::redirect_error(use_awaitable, ec));
    if (ec) {
        co_return -1;
    }
    const bool retr = co_await conn->command("RETR " + path);
    if (!retr) {
        co_return -1;
    }
    const int code = co_await conn->reply();
    if (code != 150 && code != 125) {
        co_return -1;
    }
    static std::vector<char> chunk(256 * 1024); // one thread: the contents are thrown away
    long long bytes = 0;
    for (;;) {
        const std::size_t n = co_await data.async_read_some(
            asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        // The bytes of the last read are added before the error is checked.
        bytes += static_cast<long long>(n);
        if (ec) {
            break;
        }
    }
    if (ec != asio::error::eof) {
        co_return -1;
    }
    data.close(ec);
    const int done = co_await conn->reply(60s);
    co_return done == 226 ? bytes : -1;
}

// Switches the session to binary once, then downloads until stop is set; any failure ends this
// session's loop and counts it as lost.
awaitable<void> transferLoop(HoldState& state, ConnPtr conn, std::string path) {
    const bool binary = co_await conn->expect("TYPE I", 200);
    if (!binary) {
        ++state.lost;
        co_return;
    }
    while (!state.stop) {
        const long long bytes = co_await download(conn, path);
        if (bytes < 0) {
            ++state.transferFailed;
            ++state.lost;
            co_return;
        }
        ++state.transfers;
        state.bytes += bytes;
    }
}

// offset delays the first NOOP so the sessions' keep-alives are spread over the interval instead
// of arriving at once.
awaitable<void> keepAliveLoop(HoldState& state, ConnPtr conn, Clock::duration interval,
                              Clock::duration offset) {
    co_await sleepFor(offset);
    while (!state.stop) {
        const bool answered = co_await conn->expect("NOOP", 200);
        if (!answered) {
            ++state.lost;
            co_return;
        }
        // Bounded steps, so that the end is noticed within a second.
        for (auto left = interval; left > 0s && !state.stop; left -= 1s) {
            co_await sleepFor(std::min<Clock::duration>(left, 1s));
        }
    }
}

// All workers share next; each claims a login by incrementing it before its first co_await, so on
// the one thread no number is claimed twice, and exactly total logins are tried.
awaitable<void> loginWorker(HoldState& state, long& next, long total) {
    while (next < total) {
        ++next;
        auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
        const bool in = co_await logIn(conn, nextSource());
        if (in) {
            state.sessions.push_back(conn);
        } else {
            ++state.loginFailed;
            conn->close();
        }
    }
}

awaitable<void> checkAndQuit(ConnPtr conn, long& alive) {
    const bool ok = co_await conn->expect("NOOP", 200);
    if (ok) {
        ++alive;
    }
    co_await quit(conn);
}

// Runs in phases: logins by at most 32 workers, the "ready" line, the transfer and keep-alive
// loops for the given seconds, up to 120 s (1200 × 100 ms) for those loops to end, then NOOP and
// QUIT on every session at once with another 120 s limit, and finally the result line.
awaitable<int> runHold(long count, long transfers, std::string path, long seconds, long keepalive) {
    auto executor = co_await asio::this_coro::executor;
    HoldState state;
    const auto start = Clock::now();
    long next = 0;
    {
        // At most 32 logins in flight: the pending-login caps are not what this role measures.
        long finished = 0;
        // With fewer sessions than 32, for example 10, there are 10 workers, each trying one login
        // or more.
        const long workers = std::min<long>(32, count);
        for (long w = 0; w < workers; ++w) {
            // The completion handler counts a worker as finished even when it ends with an
            // exception; finished lives in this frame, which waits for all workers.
            asio::co_spawn(executor, loginWorker(state, next, count),
                           [&finished](std::exception_ptr) { ++finished; });
        }
        while (finished < workers) {
            co_await sleepFor(10ms);
        }
    }
    std::printf("ready held=%zu login_failed=%ld seconds=%.3f\n", state.sessions.size(),
                state.loginFailed, msSince(start) / 1000.0);
    std::fflush(stdout);

    // A fixed seed gives the same keep-alive offsets in every run.
    std::mt19937 random(12345);
    long running = 0;
    for (std::size_t i = 0; i < state.sessions.size(); ++i) {
        ++running;
        auto finished = [&running](std::exception_ptr) { --running; };
        // The first TRANSFERS sessions download; if TRANSFERS exceeds the sessions held, they all
        // do.
        if (static_cast<long>(i) < transfers) {
            asio::co_spawn(executor, transferLoop(state, state.sessions[i], path), finished);
        } else {
            // main accepts keepalive only from 1 to 3600, so the modulo is never by zero; for 20
            // the offset lies in 0–19999 ms.
            const auto offset = std::chrono::milliseconds(random() % (keepalive * 1000));
            asio::co_spawn(
                executor,
                keepAliveLoop(state, state.sessions[i], std::chrono::seconds(keepalive), offset),
                finished);
        }
    }
    co_await sleepFor(std::chrono::seconds(seconds));
    state.stop = true;
    // Downloads finish the file they are on; every step has its own time-out.
    for (int i = 0; i < 1200 && running > 0; ++i) {
        co_await sleepFor(100ms);
    }
    long alive = 0;
    // Lost sessions are checked too; their NOOP fails, so they are not counted in alive.
    long checking = static_cast<long>(state.sessions.size());
    for (const ConnPtr& conn : state.sessions) {
        asio::co_spawn(executor, checkAndQuit(conn, alive),
                       [&checking](std::exception_ptr) { --checking; });
    }
    for (int i = 0; i < 1200 && checking > 0; ++i) {
        co_await sleepFor(100ms);
    }
    std::printf("mode=hold sessions=%ld held=%zu login_failed=%ld lost=%ld alive_at_end=%ld "
                "transfers=%ld transfer_failed=%ld mbytes=%.1f\n",
                count, state.sessions.size(), state.loginFailed, state.lost, alive, state.transfers,
                state.transferFailed, static_cast<double>(state.bytes) / 1e6);
    co_return 0;
}

// ------------------------------------------------------------------------------------ burst
struct BurstState {
    // greeted and refused count 220 and 421 greetings; failed counts every other outcome that did
    // not log in.
    long greeted = 0, refused = 0, failed = 0, loggedIn = 0, finished = 0;
    std::vector<double> sessionMs;
};

// A 421 greeting counts as refused, not failed. A session that was greeted but could not log in
// counts as failed. Session time is recorded only for sessions that logged in, and it includes the
// QUIT.
awaitable<void> burstSession(BurstState& state, asio::ip::address_v4 source) {
    auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    int greeting = -1;
    const bool in = co_await logIn(conn, source, &greeting);
    if (greeting == 220) {
        ++state.greeted;
    } else if (greeting == 421) {
        ++state.refused;
    }
    if (in) {
        ++state.loggedIn;
        co_await quit(conn);
        state.sessionMs.push_back(msSince(start));
    } else if (greeting != 421) {
        ++state.failed;
    }
    conn->close();
}

awaitable<int> runBurst(long count) {
    auto executor = co_await asio::this_coro::executor;
    BurstState state;
    const auto start = Clock::now();
    // The sessions are spawned with no pause between them, so the connections go out together.
    for (long i = 0; i < count; ++i) {
        asio::co_spawn(executor, burstSession(state, nextSource()),
                       [&state](std::exception_ptr) { ++state.finished; });
    }
    // There is no overall limit here; each step of a session has its own time-out.
    while (state.finished < count) {
        co_await sleepFor(5ms);
    }
    std::printf("mode=burst connects=%ld greeted=%ld refused=%ld logged_in=%ld failed=%ld "
                "seconds=%.3f%s\n",
                count, state.greeted, state.refused, state.loggedIn, state.failed,
                msSince(start) / 1000.0, latencySummary(state.sessionMs, "session_").c_str());
    co_return 0;
}

// ------------------------------------------------------------------- silent and slowloris
struct PeerState {
    // closedByServer counts sessions that the server closed, or whose send failed, before the end;
    // openAtEnd counts sessions still open when the time ran out.
    long held = 0, refused = 0, failed = 0, connected = 0, closedByServer = 0, openAtEnd = 0;
    long sent = 0;
    std::vector<double> closeSeconds; // from connect to the server's close
};

// connected is counted for every peer, including one whose connect failed, so the ready wait in
// runHostile can end when every attempt has finished.
awaitable<void> hostilePeer(PeerState& state, asio::ip::address_v4 source, long intervalSeconds,
                            Clock::time_point end) {
    auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
    const bool connected = co_await conn->connect(source);
    if (!connected) {
        ++state.failed;
        ++state.connected;
        co_return;
    }
    // Timing starts once the connection is made, before the greeting is read, so close times
    // include the greeting.
    const auto start = Clock::now();
    const int greeting = co_await conn->reply();
    ++state.connected;
    if (greeting == 421) {
        ++state.refused;
        conn->close();
        co_return;
    }
    if (greeting != 220) {
        ++state.failed;
        conn->close();
        co_return;
    }
    ++state.held;
    const char* const bytes = "USER anonymous"; // sent one byte at a time, never ended
    std::size_t at = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) {
            ++state.openAtEnd;
            break;
        }
        // The wait is bounded by the time left and, for slowloris, by the interval; silent peers
        // (interval 0) wait for the whole remaining time in one call.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (intervalSeconds > 0) {
            wait = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(intervalSeconds));
        }
        // false means the wait timed out, so the server kept the connection open throughout.
        const bool closed = co_await conn->waitClosed(wait);
        if (closed) {
            ++state.closedByServer;
            state.closeSeconds.push_back(msSince(start));
            break;
        }
        // Slowloris peers send the next character of the 14-character text, going round it again
        // after the last.
        if (intervalSeconds > 0 && Clock::now() < end) {
            const char byte = bytes[at++ % std::strlen(bytes)];
            const bool sent = co_await conn->send(std::string(1, byte));
            // A failed send is counted as a close by the server.
            if (!sent) {
                ++state.closedByServer;
                state.closeSeconds.push_back(msSince(start));
                break;
            }
            ++state.sent;
        }
    }
    conn->close();
}

awaitable<int> runHostile(const char* mode, long count, long intervalSeconds, long seconds) {
    auto executor = co_await asio::this_coro::executor;
    PeerState state;
    long finished = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (long i = 0; i < count; ++i) {
        asio::co_spawn(executor, hostilePeer(state, nextSource(), intervalSeconds, end),
                       [&finished](std::exception_ptr) { ++finished; });
        if (i % 16 == 15) {
            co_await sleepFor(2ms); // no SYN flood: the accept queue is not what is measured
        }
    }
    // Waits up to 2000 × 5 ms = 10 s for every connection attempt to finish before printing
    // "ready".
    for (int i = 0; i < 2000 && state.connected < count; ++i) {
        co_await sleepFor(5ms);
    }
    std::printf("ready held=%ld refused=%ld failed=%ld seconds=%.3f\n", state.held, state.refused,
                state.failed, msSince(start) / 1000.0);
    std::fflush(stdout);
    // Waits up to SECONDS + 60 s, in 10 ms steps, for every peer to end.
    for (int i = 0; finished < count && i < (seconds + 60) * 100; ++i) {
        co_await sleepFor(10ms);
    }
    // The values come from msSince and are milliseconds; they are divided by 1000 when printed.
    std::vector<double> closeMs = state.closeSeconds;
    std::sort(closeMs.begin(), closeMs.end());
    std::printf("mode=%s connects=%ld held=%ld refused=%ld failed=%ld bytes_sent=%ld "
                "closed_by_server=%ld close_after_s_min=%.1f close_after_s_max=%.1f "
                "open_at_end=%ld\n",
                mode, count, state.held, state.refused, state.failed, state.sent,
                state.closedByServer, closeMs.empty() ? 0.0 : closeMs.front() / 1000.0,
                closeMs.empty() ? 0.0 : closeMs.back() / 1000.0, state.openAtEnd);
    co_return 0;
}

// ------------------------------------------------------------------------------------- good
struct GoodState {
    std::vector<double> commandMs, freshMs;
    long commandFailed = 0, fresh = 0, freshOk = 0, freshRefused = 0, freshFailed = 0;
    bool stop = false;
    bool freshDone = false;
};

// Runs one login and QUIT per second from the first source address until stop is set, then sets
// freshDone so that runGood can wait before its state goes out of scope.
awaitable<void> freshLogins(GoodState& state) {
    while (!state.stop) {
        auto conn = std::make_shared<Conn>(co_await asio::this_coro::executor);
        const auto start = Clock::now();
        int greeting = -1;
        ++state.fresh;
        const bool in = co_await logIn(conn, gSources[0], &greeting);
        if (in) {
            state.freshMs.push_back(msSince(start));
            ++state.freshOk;
            co_await quit(conn);
        } else if (greeting == 421) {
            ++state.freshRefused;
        } else {
            ++state.freshFailed;
        }
        conn->close();
        co_await sleepFor(1s);
    }
    state.freshDone = true;
}

awaitable<int> runGood(long seconds, long intervalMs) {
    auto executor = co_await asio::this_coro::executor;
    GoodState state;
    auto conn = std::make_shared<Conn>(executor);
    // If the measured client cannot log in, the role ends at once with status 1 and the server's
    // last reply.
    const bool in = co_await logIn(conn, gSources[0]);
    if (!in) {
        std::printf("mode=good login_failed=1 reply=%s\n", conn->lastReply().c_str());
        co_return 1;
    }
    // Detached, and holding a reference to state, which is why runGood waits for freshDone before
    // returning.
    asio::co_spawn(executor, freshLogins(state), asio::detached);
    static const std::pair<const char*, int> commands[] = {
        {"NOOP", 200}, {"PWD", 257}, {"SYST", 215}, {"TYPE I", 200}};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto due = Clock::now();
    for (std::size_t i = 0; Clock::now() < end; ++i) {
        // Cycles through the four commands: i = 5 gives PWD.
        const auto& [line, wanted] = commands[i % std::size(commands)];
        const auto start = Clock::now();
        const bool ok = co_await conn->expect(line, wanted);
        if (ok) {
            state.commandMs.push_back(msSince(start));
        } else {
            ++state.commandFailed;
            // Stops on a closed or timed-out connection; an unexpected reply code on a live
            // connection is only counted.
            if (!conn->isOpen() || conn->timedOut()) {
                break;
            }
        }
        // due follows a fixed grid: with a 100 ms interval and a 30 ms command, the loop sleeps 70
        // ms.
        due += std::chrono::milliseconds(intervalMs);
        if (due > Clock::now()) {
            co_await sleepFor(due - Clock::now());
        } else {
            due = Clock::now(); // late: the next one goes at once, no catching up
        }
    }
    state.stop = true;
    // Waits up to 30 s (3000 × 10 ms) for freshLogins to finish.
    for (int i = 0; i < 3000 && !state.freshDone; ++i) {
        co_await sleepFor(10ms);
    }
    co_await quit(conn);
    std::printf("mode=good commands=%zu failed=%ld%s fresh=%ld fresh_ok=%ld fresh_refused=%ld "
                "fresh_failed=%ld%s\n",
                state.commandMs.size(), state.commandFailed,
                latencySummary(state.commandMs).c_str(), state.fresh, state.freshOk,
                state.freshRefused, state.freshFailed,
                latencySummary(state.freshMs, "login_").c_str());
    co_return state.commandFailed == 0 ? 0 : 1;
}

// ------------------------------------------------------------------------------------- main
int usage() {
    std::fprintf(stderr,
                 "usage: hostile_bench [--from A[-B]] [--keepalive S] [--timeout MS] 127.0.0.1 "
                 "PORT MODE ...\n"
                 "  hold N TRANSFERS PATH SECONDS | burst N | silent N SECONDS |\n"
                 "  slowloris N INTERVAL SECONDS | good SECONDS INTERVAL_MS\n");
    return 2;
}

bool parseSources(std::string_view text) {
    const std::size_t dash = text.find('-');
    const std::string first(text.substr(0, dash));
    const std::string last(dash == std::string_view::npos ? first : text.substr(dash + 1));
    const long a = parseNumber(first.c_str(), 1, 254);
    const long b = parseNumber(last.c_str(), 1, 254);
    if (a < 0 || b < a) {
        return false;
    }
    gSources.clear();
    for (long i = a; i <= b; ++i) {
        gSources.push_back(asio::ip::address_v4((127u << 24) | static_cast<unsigned>(i)));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    long keepalive = 20;
    // Each option takes its value from the next argument and both are removed; a trailing "--..."
    // with no value is left for the positional checks.
    while (!args.empty() && args.front().rfind("--", 0) == 0 && args.size() > 1) {
        // The branches are empty because each condition does the work: parseSources fills
        // gSources, and the keepalive test assigns keepalive.
        if (args[0] == "--from" && parseSources(args[1])) {
        } else if (args[0] == "--keepalive" &&
                   (keepalive = parseNumber(args[1].c_str(), 1, 3600)) > 0) {
        } else if (args[0] == "--timeout" && parseNumber(args[1].c_str(), 100, 600000) > 0) {
            gTimeout = std::chrono::milliseconds(parseNumber(args[1].c_str(), 100, 600000));
        } else {
            return usage();
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 3) {
        return usage();
    }
    if (args[0] != "127.0.0.1") {
        std::fprintf(stderr, "hostile_bench: only 127.0.0.1 is allowed as host\n");
        return 2;
    }
    const long port = parseNumber(args[1].c_str(), 1, 65535);
    if (port < 0) {
        return usage();
    }
    gPort = static_cast<std::uint16_t>(port);
    const std::string mode = args[2];
    std::vector<long> n;
    for (std::size_t i = 3; i < args.size(); ++i) {
        // An invalid number is stored as -1; valid() rejects negatives, but for hold n[2] comes
        // from PATH, so hold checks its numbers one by one.
        n.push_back(parseNumber(args[i].c_str(), 0, 10'000'000));
    }
    // Every connection needs a descriptor: the soft limit goes up to the hard one.
    rlimit limit{};
    // Raises the soft descriptor limit to the hard limit when it is lower.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    asio::io_context io;
    int status = 2;
    // An exception gives status 3, otherwise the role's own result; status stays 2 when no role
    // was started.
    auto done = [&status](std::exception_ptr error, int result) { status = error ? 3 : result; };
    auto valid = [&n](std::size_t count) {
        return n.size() == count && std::none_of(n.begin(), n.end(), [](long v) { return v < 0; });
    };
    // Seven arguments mean four values after the mode; PATH must not contain CR or LF, since it is
    // sent inside a command line.
    if (mode == "hold" && args.size() == 7 && n[0] > 0 && n[1] >= 0 && n[3] > 0 &&
        !args[5].empty() && args[5].find_first_of("\r\n") == std::string::npos) {
        asio::co_spawn(io, runHold(n[0], n[1], args[5], n[3], keepalive), done);
    } else if (mode == "burst" && valid(1) && n[0] > 0) {
        asio::co_spawn(io, runBurst(n[0]), done);
    } else if (mode == "silent" && valid(2) && n[0] > 0) {
        // silent is the hostile-peer role with an interval of 0, so it never sends.
        asio::co_spawn(io, runHostile("silent", n[0], 0, n[1]), done);
    } else if (mode == "slowloris" && valid(3) && n[0] > 0 && n[1] > 0) {
        asio::co_spawn(io, runHostile("slowloris", n[0], n[1], n[2]), done);
    } else if (mode == "good" && valid(2) && n[0] > 0 && n[1] > 0) {
        asio::co_spawn(io, runGood(n[0], n[1]), done);
    } else {
        return usage();
    }
    // Runs until every coroutine, including detached ones, has finished.
    io.run();
    return status;
}

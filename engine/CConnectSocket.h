#pragma once

#include "common/MessageKind.h"
#include "engine/CommandInterpreter.h"
#include "engine/SessionState.h"
#include "engine/TlsChannel.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

namespace tarvik {

class CConnectThread;

// The control connection of one session: reads bytes as they arrive, cuts them into command
// lines for the interpreter, and sends replies. Lives on the connection's own thread.
class CConnectSocket {
public:
    // A control line may not grow past this without a line end.
    static constexpr std::size_t kMaxLineLength = 8192;
    static constexpr std::size_t kReadChunk = 4096;

    explicit CConnectSocket(CConnectThread& thread);
    ~CConnectSocket();
    CConnectSocket(const CConnectSocket&) = delete;
    CConnectSocket& operator=(const CConnectSocket&) = delete;

    // Takes the accepted socket and reads its peer into the session, once.
    bool attach(int socketHandle);
    void startReading();

    // Sends text plus CR LF; logs it as a Server line and counts the bytes. On failure the
    // connection ends and false is returned.
    bool sendReply(const std::string& text);
    // Logs "<time stamp>- <user> (<peer>) > <text>" and hands it to the monitor, if any.
    void logSessionLine(const std::string& text, MessageKind kind);
    void resetDataConnection();
    // Gives back what a login counted; does nothing the second time.
    void releaseLogin();
    // Releases the login, closes the socket and ends the connection.
    void closeControl();
    void closeSocket();
    // Sends text after delay, then ends the connection as closeControl does. Nothing more is
    // read or run meanwhile, and the connection's loop stays free, so that a kick or going
    // off-line still ends it at once.
    void replyLaterAndClose(std::string text, std::chrono::milliseconds delay);
    bool isOpen() const { return socket_.is_open(); }
    // Switches the connection to TLS and runs the server handshake (bounded in time). False,
    // with an Error log line, when the handshake did not complete.
    bool startTls();
    bool tlsActive() const { return tls_ && tls_->isEnabled(); }

    std::string localAddressText() const;

    CConnectThread& thread() { return thread_; }
    // Makes the session's identity, as it is now, what other threads see.
    void publishSession();

    SessionState state;

private:
    void waitReadable();
    void onReadable();
    void waitWritableThenRead();
    bool sendAll(const std::string& bytes);

    CConnectThread& thread_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsChannel> tls_; // made when the connection switches to TLS
    CommandInterpreter interpreter_;
    bool readPending_ = false;
    std::unique_ptr<boost::asio::steady_timer> closingTimer_; // set by replyLaterAndClose
};

} // namespace tarvik

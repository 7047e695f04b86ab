#pragma once

#include "engine/TlsServerContext.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <openssl/types.h>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The TLS state of one socket (a control connection or a data connection), used only on the
// thread of its connection. The owner keeps its non-blocking socket and decides, by asking
// isEnabled(), whether its traffic goes through read()/write() here or through the plain
// socket. The channel never closes the socket; its connection object is released by shutdown()
// or, at the latest, with the channel.
class TlsChannel {
public:
    enum class IoStatus {
        Ok,              // count bytes were moved (at least one)
        WouldBlockRead,  // wait until the socket is readable, then repeat the call
        WouldBlockWrite, // wait until the socket is writable, then repeat the call
        Closed,          // the peer ended the stream (close notification or end of stream)
        Error,           // anything else; lastError() says what
    };
    struct IoResult {
        std::size_t count = 0;
        IoStatus status = IoStatus::Error;
    };

    // What the channel carries. A control connection sends a session ticket after its
    // handshake (the client reads every reply, so the ticket is always consumed; it also
    // acknowledges the client's last handshake flight at once) and releases its buffers while
    // idle. A data connection sends no ticket (an uploading client never reads one) but resumes
    // a session the client offers, e.g. its control connection's, and reads and encrypts in
    // large batches.
    enum class Role { Control, Data };

    // Without a usable context (null or not usable()) the channel has no connection object:
    // its handshake fails at once and its reads and writes report Error.
    explicit TlsChannel(std::shared_ptr<TlsServerContext> context, Role role = Role::Data);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }
    // True between a successful handshake and shutdown().
    bool isEstablished() const { return state_ == State::Established; }

    // Whether the handshake resumed an earlier session instead of running a full one.
    bool resumedSession() const;

    // Runs the server side of the handshake on the non-blocking socket fd, waiting for it to
    // become readable or writable as the library asks (in short poll slices), until the
    // handshake is done, fails for another reason, bound has passed or cancelled() returns
    // true. Returns whether it succeeded. Runs once per channel: a later call returns the first
    // outcome. Fails at once when the channel is not enabled or has no connection object. After
    // a failure the channel stays enabled and its reads and writes report Error.
    bool handshake(int fd, std::chrono::milliseconds bound,
                   const std::function<bool()>& cancelled = {});

    // Decrypted bytes into buffer, from as many records as have arrived (up to size). After
    // WouldBlockRead/WouldBlockWrite, wait as told and call again. Bytes may wait inside the
    // library after a read (see pending()).
    IoResult read(void* buffer, std::size_t size);
    // Encrypts up to kWriteBatch bytes and sends the records in one go; Ok may report fewer
    // bytes than asked. After WouldBlockWrite/WouldBlockRead, call again with the same bytes
    // (they may sit at another address) and at least the same count: records already made
    // from them are sent first, and Ok then reports their bytes.
    IoResult write(const void* data, std::size_t size);

    // The most plaintext one write() encrypts before sending.
    static constexpr std::size_t kWriteBatch = 256 * 1024;

    // Whether bytes (or the end of the stream) wait inside the library. The socket may then
    // show nothing to read although read() has data: drain until this is false and the socket
    // is empty.
    bool pending() const;

    // When enabled: sends the close notification once without waiting (a would-block is
    // ignored) and releases the connection object. Nothing when not enabled; repeated calls do
    // nothing.
    void shutdown();

    // Why the last handshake, read or write failed; "" when none did.
    const std::string& lastError() const { return error_; }

private:
    enum class State { Fresh, Established, Failed, Broken, ShutDown };

    IoResult failure(int result, const char* operation);
    // Sends what is left of the collected records. Ok when all of it went out.
    IoStatus sendCollected();

    std::shared_ptr<TlsServerContext> context_;
    Role role_;
    SSL* ssl_ = nullptr;
    bool enabled_ = false;
    State state_ = State::Fresh;
    std::string error_;
    TlsSocketState socketState_;
    std::string collected_;            // records made but not yet sent completely
    std::size_t collectedFrom_ = 0;    // how much of collected_ is sent
    std::size_t collectedPlain_ = 0;   // the plaintext bytes collected_ was made from
    std::optional<IoResult> deferred_; // a read's end met after bytes were already read
};

// Sends all of data through an established channel on the non-blocking socket fd, waiting for
// the socket as the channel asks. Gives up (false) when the channel fails or is closed, when
// no byte could be sent for stallBound, or when cancelled() returns true while waiting.
bool writeAll(TlsChannel& channel, int fd, std::string_view data,
              std::chrono::milliseconds stallBound, const std::function<bool()>& cancelled = {});

} // namespace tarvik

// The server TLS context and the per-socket TLS channel, against an in-test OpenSSL client over
// a connected socket pair whose server end is non-blocking.

#include "engine/TlsChannel.h"

#include "config/SettingsStore.h"
#include "engine/TlsServerContext.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = TlsChannel::IoStatus;

namespace {

// Every wait of the test client and of the test's own loops is bounded by this.
constexpr auto kPeerTimeout = 5s;

// Returns true only if poll reports an event within the time-out. A time-out and an error both
// give false.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes vary with their position, and the i / 4096 term shifts the sequence every 4096
        // bytes, so a chunk that is repeated or put in the wrong place does not match. Taking the
        // value modulo 251 keeps it within a byte; for example, i = 1 gives 31.
        bytes[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    }
    return bytes;
}

CertificateSubject defaultSubject() {
    // A fresh, empty settings folder, so the subject comes from the settings' defaults.
    test::TempDir folder;
    SettingsStore settings(folder.path());
    return CertificateSubject::fromSettings(settings);
}

// Built once: every key generation takes a noticeable moment.
const std::shared_ptr<TlsServerContext>& sharedContext() {
    // A function-local static is built once, on first use, and is shared by every test that asks
    // for it.
    static const auto context = TlsServerContext::create(defaultSubject());
    return context;
}

// A connected pair: the server end non-blocking like the server's sockets, the client end
// blocking with time-outs so that the test client never waits without bound.
struct SocketPair {
    int server = -1;
    int client = -1;

    SocketPair() {
        int fds[2];
        // A Unix-domain stream pair stands in for a connected TCP socket.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        server = fds[0];
        client = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        // The send and receive time-outs make a blocked client call fail after kPeerTimeout
        // instead of hanging.
        const timeval limit{static_cast<time_t>(kPeerTimeout.count()), 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~SocketPair() {
        closeClient();
        if (server >= 0) {
            ::close(server);
        }
    }
    // Copies are deleted because two copies would close the same descriptors twice.
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Closing marks the end as -1, so a second call or the destructor does not close it again.
    void closeClient() {
        if (client >= 0) {
            ::close(client);
            client = -1;
        }
    }
};

// A blocking OpenSSL client on the client end of a SocketPair. version 0 offers every version
// the library has; otherwise exactly that one. The security level is lowered so that old
// versions are really offered and any refusal is the server's.
class TestClient {
public:
    explicit TestClient(int fd, int version = 0) {
        context_ = SSL_CTX_new(TLS_client_method());
        // Security level 0, set both on the context and in the cipher string, lets the library
        // really offer old protocol versions and weak ciphers.
        SSL_CTX_set_security_level(context_, 0);
        SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
        // Setting the same minimum and maximum pins the handshake to that one version.
        if (version != 0) {
            SSL_CTX_set_min_proto_version(context_, version);
            SSL_CTX_set_max_proto_version(context_, version);
        }
        ssl_ = SSL_new(context_);
        // The client's SSL uses the blocking end of the pair, so its calls wait, bounded by the
        // socket time-outs.
        SSL_set_fd(ssl_, fd);
    }
    ~TestClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connect() {
        const bool ok = SSL_connect(ssl_) == 1;
        // Each call clears this thread's error queue, so a client failure leaves nothing behind
        // for later checks of the queue.
        ERR_clear_error();
        return ok;
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
                ERR_clear_error();
                return false;
            }
            // SSL_write_ex may write only part of the bytes, so the loop goes on with the rest.
            bytes.remove_prefix(written);
        }
        return true;
    }
    // Up to size bytes; fewer when the stream ends, fails or stays silent.
    std::string receive(std::size_t size) {
        std::string bytes;
        char chunk[65536];
        while (bytes.size() < size) {
            std::size_t got = 0;
            // Each read asks for at most what is still missing. A failure, an end of stream or a
            // socket time-out ends the loop with what has arrived so far.
            if (SSL_read_ex(ssl_, chunk, std::min(sizeof chunk, size - bytes.size()), &got) != 1) {
                ERR_clear_error();
                break;
            }
            bytes.append(chunk, got);
        }
        return bytes;
    }
    // The library's verdict on the next read.
    int nextReadError() {
        char byte;
        const int result = SSL_read(ssl_, &byte, 1);
        // After a close notification from the peer, this gives SSL_ERROR_ZERO_RETURN.
        const int error = SSL_get_error(ssl_, result);
        ERR_clear_error();
        return error;
    }
    void sendCloseNotify() { SSL_shutdown(ssl_); }
    SSL* ssl() { return ssl_; }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Runs the client's handshake on its own thread while the server's runs on this one.
bool handshakeBoth(TlsChannel& channel, SocketPair& pair, TestClient& client,
                   bool* clientOk = nullptr) {
    // Both handshakes block until the other side answers, so the client's runs on its own thread.
    auto connected = std::async(std::launch::async, [&client] { return client.connect(); });
    const bool serverOk = channel.handshake(pair.server, kPeerTimeout);
    // Waiting for the client's result here makes sure its thread is done before the caller uses
    // the client again.
    const bool ok = connected.get();
    if (clientOk != nullptr) {
        *clientOk = ok;
    }
    // The server's result is returned; the client's is only stored, and only when asked for.
    return serverOk;
}

// Reads through the channel until size bytes arrived or it reports anything but data or a
// wait; the last status is left in last.
std::string serverReceive(TlsChannel& channel, int fd, std::size_t size, Status* last = nullptr) {
    std::string bytes;
    char chunk[65536];
    const auto deadline = Clock::now() + kPeerTimeout;
    Status status = Status::Ok;
    while (bytes.size() < size && Clock::now() < deadline) {
        // Each read asks for no more than the bytes still missing, so the result never goes past
        // size.
        const auto result = channel.read(chunk, std::min(sizeof chunk, size - bytes.size()));
        status = result.status;
        if (status == Status::Ok) {
            bytes.append(chunk, result.count);
        } else if (status == Status::WouldBlockRead) {
            waitFor(fd, POLLIN, 100ms);
        } else if (status == Status::WouldBlockWrite) {
            waitFor(fd, POLLOUT, 100ms);
        } else {
            break;
        }
    }
    if (last != nullptr) {
        *last = status;
    }
    return bytes;
}

// Counts the library's live connection and context objects, to see that each is released.
std::atomic<int> liveConnections{0};
std::atomic<int> liveContexts{0};

void startCountingLibraryObjects() {
    // The lambda runs once, when the static is first initialised, so the callbacks are registered
    // only once.
    static const bool registered = [] {
        // For every index registered, OpenSSL calls the first callback when an SSL object is
        // created and the second when it is freed. The counts cover objects of every thread and of
        // the test client too.
        SSL_get_ex_new_index(
            0, nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++liveConnections; },
            nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { --liveConnections; });
        SSL_CTX_get_ex_new_index(
            0, nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++liveContexts; },
            nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { --liveContexts; });
        return true;
    }();
    (void)registered;
}

} // namespace

// ---- Subject and certificate -----------------------------------------------------------------

TEST(CertificateSubject, SettingsAreCutToTheFieldWidthsInBytes) {
    test::TempDir folder;
    SettingsStore settings(folder.path());
    const std::string longText(200, 'x');
    struct Case {
        SettingKey key;
        std::string value;
        std::string CertificateSubject::*field;
        std::string expected;
    };
    const Case cases[] = {
        {SettingKey::Country, "United States", &CertificateSubject::country, "Un"},
        {SettingKey::Country,
         "\xC3\x9C"
         "S",
         &CertificateSubject::country, "\xC3\x9C"},
        {SettingKey::Country, "D", &CertificateSubject::country, "D"},
        {SettingKey::State, longText, &CertificateSubject::state, std::string(79, 'x')},
        {SettingKey::City, longText, &CertificateSubject::locality, std::string(79, 'x')},
        {SettingKey::Organization, longText, &CertificateSubject::organisation,
         std::string(79, 'x')},
        {SettingKey::Unit, longText, &CertificateSubject::unit, std::string(79, 'x')},
        {SettingKey::CommonName, longText, &CertificateSubject::commonName, std::string(64, 'x')},
        {SettingKey::Email, longText, &CertificateSubject::email, std::string(40, 'x')},
    };
    for (const Case& c : cases) {
        // The same store is reused, so each case overrides one setting on top of the defaults.
        settings.setText(c.key, c.value);
        // Fields are cut by bytes: country to 2, state, city, organisation and unit to 79, common
        // name to 64 and e-mail to 40. A two-byte character followed by "S" keeps only the two
        // bytes of that character in the country field.
        const CertificateSubject subject = CertificateSubject::fromSettings(settings);
        EXPECT_EQ(subject.*c.field, c.expected) << SettingsStore::keyName(c.key) << " " << c.value;
    }
}

TEST(TlsServerContext, CertificateFromTheDefaultSettings) {
    const auto& context = sharedContext();
    ASSERT_TRUE(context->usable()) << context->errorText();
    EXPECT_EQ(context->errorText(), "");
    X509* certificate = context->certificate();
    ASSERT_NE(certificate, nullptr);
    // The context uses the same certificate object it exposes.
    EXPECT_EQ(SSL_CTX_get0_certificate(context->sslContext()), certificate);

    // Subject: the seven attributes in order; issuer the same name.
    test::TempDir folder;
    // This fresh store gives the default settings, so the common name expected below is the
    // default one cut to 64 bytes.
    SettingsStore settings(folder.path());
    const struct {
        int nid;
        std::string value;
    } expected[] = {
        {NID_countryName, "Un"},
        {NID_stateOrProvinceName, "Texas"},
        {NID_localityName, "San Antonio"},
        {NID_organizationName, "Tarvik Server Co.Ltd"},
        {NID_organizationalUnitName, "Software Department"},
        {NID_commonName, settings.getText(SettingKey::CommonName).substr(0, 64)},
        {NID_pkcs9_emailAddress, "support@tarvikserver.example.org"},
    };
    const X509_NAME* subject = X509_get_subject_name(certificate);
    ASSERT_EQ(X509_NAME_entry_count(subject), 7);
    for (int i = 0; i < 7; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].nid) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                              static_cast<std::size_t>(ASN1_STRING_length(data))),
                  expected[i].value)
            << i;
    }
    // The issuer is the same name as the subject, as a self-signed certificate has.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(certificate)), 0);
    EXPECT_EQ(context->subjectText().rfind("C=Un, ST=Texas, L=San Antonio, O=", 0), 0u)
        << context->subjectText();

    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
    // The serial number is 0.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certificate)), 0);

    int days = -1;
    int seconds = -1;
    // The certificate is valid for exactly 365 days.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    // A null second time means the current time, so this measures how long ago the validity began.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), nullptr), 1);
    EXPECT_EQ(days, 0); // made at creation, a moment ago
    EXPECT_GE(seconds, 0);
    EXPECT_LT(seconds, 600);

    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    // The certificate verifies with its own public key.
    EXPECT_EQ(X509_verify(certificate, key), 1); // self-signed with its own key
    // The certificate has no extensions.
    EXPECT_EQ(X509_get_ext_count(certificate), 0);
}

TEST(TlsServerContext, EveryContextHasAFreshKey) {
    const auto& first = sharedContext();
    const auto second = TlsServerContext::create(defaultSubject());
    ASSERT_TRUE(first->usable());
    ASSERT_TRUE(second->usable()) << second->errorText();
    // A second context has a different key and so a different certificate, though both come from
    // the same subject.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(first->certificate()),
                          X509_get0_pubkey(second->certificate())),
              1);
    EXPECT_NE(X509_cmp(first->certificate(), second->certificate()), 0);
}

// The values the library's name rules refuse: a country of other than two printable characters,
// any empty value, an organisation or unit over 64 characters (the fields hold 79), an e-mail
// address outside ASCII.
TEST(TlsServerContext, RefusedSubjectLeavesTheContextUnusable) {
    struct Case {
        const char* attribute;
        void (*change)(CertificateSubject&);
    };
    const Case cases[] = {
        {"countryName", [](CertificateSubject& s) { s.country = ""; }},
        {"countryName", [](CertificateSubject& s) { s.country = "D"; }},
        {"countryName", [](CertificateSubject& s) { s.country = "D@"; }},
        {"stateOrProvinceName", [](CertificateSubject& s) { s.state = ""; }},
        {"localityName", [](CertificateSubject& s) { s.locality = ""; }},
        {"organizationName", [](CertificateSubject& s) { s.organisation = std::string(65, 'o'); }},
        {"organizationalUnitName", [](CertificateSubject& s) { s.unit = std::string(79, 'u'); }},
        {"commonName", [](CertificateSubject& s) { s.commonName = ""; }},
        {"emailAddress", [](CertificateSubject& s) { s.email = ""; }},
        {"emailAddress", [](CertificateSubject& s) { s.email = "j\xC3\xB6rg@example.org"; }},
    };
    for (const Case& c : cases) {
        CertificateSubject subject = defaultSubject();
        c.change(subject);
        // Each case changes a single field of an otherwise valid subject, so the refusal can be
        // traced to that field, whose name appears in the error text.
        const auto context = TlsServerContext::create(subject);
        EXPECT_FALSE(context->usable()) << c.attribute;
        EXPECT_EQ(context->errorText(),
                  std::string("TLS is not available: the certificate subject was refused (") +
                      c.attribute + ")");
        // A refused subject leaves no SSL context, no certificate and no subject text behind.
        EXPECT_EQ(context->sslContext(), nullptr);
        EXPECT_EQ(context->certificate(), nullptr);
        EXPECT_EQ(context->subjectText(), "");
    }
    // The failures left nothing in this thread's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u); // nothing left in this thread's error queue
}

// ---- Channel ---------------------------------------------------------------------------------

TEST(TlsChannel, WithoutAUsableContextEveryOperationFailsAtOnce) {
    CertificateSubject refused = defaultSubject();
    refused.country = "";
    // A null context and a refused one must behave the same way.
    const std::shared_ptr<TlsServerContext> contexts[] = {nullptr,
                                                          TlsServerContext::create(refused)};
    for (const auto& context : contexts) {
        SocketPair pair;
        TlsChannel channel(context);
        channel.setEnabled(true);
        const auto start = Clock::now();
        // The handshake fails at once instead of waiting out kPeerTimeout.
        EXPECT_FALSE(channel.handshake(pair.server, kPeerTimeout));
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_NE(channel.lastError(), "");
        char byte = 'x';
        EXPECT_EQ(channel.read(&byte, 1).status, Status::Error);
        EXPECT_EQ(channel.write(&byte, 1).status, Status::Error);
        EXPECT_FALSE(channel.pending());
        channel.shutdown();
        // Shutdown sent nothing to the peer, so the client end has nothing to read.
        EXPECT_FALSE(waitFor(pair.client, POLLIN, 0ms)); // nothing was sent to the peer
    }
}

TEST(TlsChannel, HandshakeThenDataFlowsBothWays) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    channel.setEnabled(true);
    TestClient client(pair.client);
    bool clientOk = false;
    ASSERT_TRUE(handshakeBoth(channel, pair, client, &clientOk)) << channel.lastError();
    ASSERT_TRUE(clientOk);
    EXPECT_TRUE(channel.isEstablished());
    // A second call does not run the handshake again; it reports the result of the first.
    EXPECT_TRUE(channel.handshake(pair.server, kPeerTimeout)); // runs once; reports the outcome

    X509* presented = SSL_get1_peer_certificate(client.ssl());
    ASSERT_NE(presented, nullptr);
    // The client was shown the context's own certificate.
    EXPECT_EQ(X509_cmp(presented, sharedContext()->certificate()), 0);
    X509_free(presented);

    ASSERT_TRUE(client.send("USER anna\r\n"));
    EXPECT_EQ(serverReceive(channel, pair.server, 11), "USER anna\r\n");
    ASSERT_TRUE(writeAll(channel, pair.server, "331 Password required\r\n", kPeerTimeout));
    EXPECT_EQ(client.receive(23), "331 Password required\r\n");
}

TEST(TlsChannel, MegabyteTransfersCompleteThroughWouldBlock) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    channel.setEnabled(true);
    TestClient client(pair.client);
    ASSERT_TRUE(handshakeBoth(channel, pair, client)) << channel.lastError();
    const std::string payload = pattern(1 << 20);

    // Server to client: the client reads only once the server has met a full socket, and the
    // server repeats each blocked write with the same bytes.
    std::atomic<bool> serverBlocked{false};
    auto received = std::async(std::launch::async, [&] {
        const auto until = Clock::now() + kPeerTimeout;
        while (!serverBlocked && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return client.receive(payload.size());
    });
    std::size_t sent = 0;
    int wouldBlockWrites = 0;
    const auto deadline = Clock::now() + kPeerTimeout;
    while (sent < payload.size() && Clock::now() < deadline) {
        // After a would-block the loop passes the same position and length again, so the blocked
        // write is repeated with the same bytes.
        const auto result = channel.write(payload.data() + sent, payload.size() - sent);
        if (result.status == Status::Ok) {
            ASSERT_GT(result.count, 0u);
            sent += result.count;
        } else if (result.status == Status::WouldBlockWrite) {
            ++wouldBlockWrites;
            serverBlocked = true;
            waitFor(pair.server, POLLOUT, 100ms);
        } else {
            // The only other status allowed here is a read-wait; any error fails the test at once.
            ASSERT_EQ(result.status, Status::WouldBlockRead) << channel.lastError();
            waitFor(pair.server, POLLIN, 100ms);
        }
    }
    // This is set again after the loop, so the client's thread stops waiting even if no write ever
    // blocked.
    serverBlocked = true;
    EXPECT_EQ(sent, payload.size());
    EXPECT_GT(wouldBlockWrites, 0);
    // The comparison is done with == inside EXPECT_TRUE, so a failure does not print a megabyte of
    // data.
    EXPECT_TRUE(received.get() == payload);

    // Client to server, read in pieces as they come.
    auto clientSent = std::async(std::launch::async, [&] { return client.send(payload); });
    EXPECT_TRUE(serverReceive(channel, pair.server, payload.size()) == payload);
    EXPECT_TRUE(clientSent.get());
}

TEST(TlsChannel, BytesDecryptedAheadOfTheReaderArePending) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    channel.setEnabled(true);
    TestClient client(pair.client);
    ASSERT_TRUE(handshakeBoth(channel, pair, client)) << channel.lastError();
    const std::string record = pattern(5000);
    // 5000 bytes fit in one TLS record, so the library decrypts all of them at the first read.
    ASSERT_TRUE(client.send(record)); // one record

    // Reading 100 bytes leaves 4900 decrypted bytes inside the channel, and pending reports them.
    EXPECT_EQ(serverReceive(channel, pair.server, 100), record.substr(0, 100));
    EXPECT_TRUE(channel.pending());
    // The whole record has left the socket: a reader waiting for the socket alone would stall.
    EXPECT_FALSE(waitFor(pair.server, POLLIN, 0ms));
    char rest[8192];
    // One read returns all 4900 bytes without touching the socket.
    const auto result = channel.read(rest, sizeof rest);
    ASSERT_EQ(result.status, Status::Ok);
    EXPECT_EQ(std::string(rest, result.count), record.substr(100));
    EXPECT_FALSE(channel.pending());
    // With nothing decrypted and nothing on the socket, the read asks to wait.
    EXPECT_EQ(channel.read(rest, sizeof rest).status, Status::WouldBlockRead);
}

TEST(TlsChannel, WaitsEndAtTheirBoundOrWhenCancelled) {
    struct Case {
        const char* what;
        bool sending; // false: the client never starts a handshake; true: it never reads
        std::chrono::milliseconds bound;
        std::optional<std::chrono::milliseconds> cancelAfter;
    };
    const Case cases[] = {
        {"handshake with a silent client", false, 300ms, std::nullopt},
        {"handshake cancelled", false, 10s, 100ms},
        {"send to a client that does not read", true, 300ms, std::nullopt},
        {"send cancelled", true, 10s, 100ms},
    };
    // 8 MiB cannot fit in the socket buffers, so a client that never reads keeps the send waiting.
    const std::string bulk = pattern(8 << 20); // far more than the socket buffers hold
    for (const Case& c : cases) {
        SocketPair pair;
        TlsChannel channel(sharedContext());
        channel.setEnabled(true);
        std::optional<TestClient> client;
        if (c.sending) {
            client.emplace(pair.client);
            ASSERT_TRUE(handshakeBoth(channel, pair, *client)) << channel.lastError();
        }
        const auto start = Clock::now();
        // Cancellation becomes true once cancelAfter has passed. Cases without cancelAfter are
        // never cancelled and end at their bound.
        const auto cancelled = [&] {
            return c.cancelAfter.has_value() && Clock::now() - start >= *c.cancelAfter;
        };
        auto outcome = std::async(std::launch::async, [&] {
            return c.sending ? writeAll(channel, pair.server, bulk, c.bound, cancelled)
                             : channel.handshake(pair.server, c.bound, cancelled);
        });
        // A 10 s bound together with cancellation after 100 ms shows that the cancel, not the
        // bound, ends the wait.
        const auto expectedEnd = c.cancelAfter.value_or(c.bound);
        if (outcome.wait_for(expectedEnd + 2s) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": still waiting";
            // If the wait overran, closing the client end makes the channel fail, so get() below
            // does not hang.
            pair.closeClient(); // the peer is gone: even an unbounded wait ends now
        }
        const bool ok = outcome.get();
        const auto elapsed = Clock::now() - start;
        EXPECT_FALSE(ok) << c.what;
        // The wait must not end before its bound or its cancel point, and must end within 2 s
        // after it.
        EXPECT_GE(elapsed, expectedEnd) << c.what;
        EXPECT_LT(elapsed, expectedEnd + 2s) << c.what;
        if (!c.sending) {
            EXPECT_FALSE(channel.isEstablished()) << c.what;
            EXPECT_NE(channel.lastError(), "") << c.what;
            char byte;
            EXPECT_EQ(channel.read(&byte, 1).status, Status::Error) << c.what;
            // After a failed handshake the channel stays failed, and a second handshake fails
            // without trying again.
            EXPECT_FALSE(channel.handshake(pair.server, c.bound)) << c.what; // no second try
        }
    }
}

TEST(TlsChannel, AcceptsTls12AndNewerOnly) {
    const struct {
        int version;
        bool accepted;
    } cases[] = {
        {TLS1_1_VERSION, false},
        {TLS1_2_VERSION, true},
        {TLS1_3_VERSION, true},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        TlsChannel channel(sharedContext());
        channel.setEnabled(true);
        TestClient client(pair.client, c.version);
        bool clientOk = !c.accepted;
        EXPECT_EQ(handshakeBoth(channel, pair, client, &clientOk), c.accepted)
            << std::hex << c.version << " " << channel.lastError();
        EXPECT_EQ(clientOk, c.accepted) << std::hex << c.version;
        if (c.accepted) {
            // Each accepted handshake uses exactly the version the client pinned.
            EXPECT_EQ(SSL_version(client.ssl()), c.version);
        } else {
            // TLS 1.1 is refused, and the channel's error names the unsupported protocol.
            EXPECT_NE(channel.lastError().find("unsupported protocol"), std::string::npos)
                << channel.lastError();
        }
    }
}

TEST(TlsChannel, ShutdownSendsTheCloseNotificationOnce) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    channel.setEnabled(true);
    TestClient client(pair.client);
    ASSERT_TRUE(handshakeBoth(channel, pair, client)) << channel.lastError();
    channel.shutdown();
    // The second shutdown sends nothing more, so the client reads one close notification and then
    // nothing else.
    channel.shutdown();
    EXPECT_FALSE(channel.isEstablished());
    EXPECT_EQ(client.nextReadError(), SSL_ERROR_ZERO_RETURN);
    char byte = 'x';
    // After shutdown the channel refuses to write.
    EXPECT_EQ(channel.write(&byte, 1).status, Status::Error);
}

TEST(TlsChannel, ShutdownOfADisabledChannelSendsNothing) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    // The channel was never enabled, so shutdown sends nothing to the peer.
    channel.shutdown();
    EXPECT_FALSE(waitFor(pair.client, POLLIN, 0ms));
}

// The client never reads, like a client sending an upload, and then closes its socket.
TEST(TlsChannel, PeerEndingTheStreamIsSeenAsClosed) {
    for (const bool withCloseNotify : {true, false}) {
        SocketPair pair;
        TlsChannel channel(sharedContext());
        channel.setEnabled(true);
        TestClient client(pair.client);
        ASSERT_TRUE(handshakeBoth(channel, pair, client)) << channel.lastError();
        ASSERT_TRUE(client.send("last words"));
        if (withCloseNotify) {
            client.sendCloseNotify();
        }
        pair.closeClient();
        Status last = Status::Ok;
        // The bytes sent before the close still arrive, and the next read reports Closed whether
        // or not a close notification came before the socket closed.
        EXPECT_EQ(serverReceive(channel, pair.server, 1000, &last), "last words");
        EXPECT_EQ(last, Status::Closed) << withCloseNotify << " " << channel.lastError();
        channel.shutdown(); // the peer is gone: no signal, no failure
    }
}

TEST(TlsChannel, WritingToAPeerThatWentAwayFailsWithoutASignal) {
    SocketPair pair;
    TlsChannel channel(sharedContext());
    channel.setEnabled(true);
    TestClient client(pair.client);
    ASSERT_TRUE(handshakeBoth(channel, pair, client)) << channel.lastError();
    pair.closeClient();
    // Writing to a closed peer fails, and the test process is not stopped by a signal; the test's
    // own name states this.
    EXPECT_FALSE(writeAll(channel, pair.server, "226 Transfer ok\r\n", kPeerTimeout));
    EXPECT_NE(channel.lastError(), "");
    channel.shutdown();
}

TEST(TlsChannel, LibraryObjectsAreReleasedWithTheirOwners) {
    startCountingLibraryObjects();
    const int connectionsBefore = liveConnections;
    const int contextsBefore = liveContexts;
    {
        auto context = TlsServerContext::create(defaultSubject());
        ASSERT_TRUE(context->usable()) << context->errorText();
        EXPECT_EQ(liveContexts, contextsBefore + 1);

        SocketPair established;
        SocketPair silent;
        // A channel that is never enabled still counts as a live connection object.
        TlsChannel neverEnabled(context);
        TlsChannel failed(context);
        failed.setEnabled(true);
        EXPECT_FALSE(failed.handshake(silent.server, 50ms));
        auto connected = std::make_unique<TlsChannel>(context);
        connected->setEnabled(true);
        {
            TestClient client(established.client);
            // The client lives only in this inner scope, so its SSL object is gone before the
            // count below.
            ASSERT_TRUE(handshakeBoth(*connected, established, client));
        }
        // Three SSL objects are live, one for each channel: the one never enabled, the failed one
        // and the connected one.
        EXPECT_EQ(liveConnections, connectionsBefore + 3);
        connected.reset(); // without shutdown
        // Destroying a channel frees its SSL object even without a shutdown.
        EXPECT_EQ(liveConnections, connectionsBefore + 2);
        context.reset(); // the channels still hold it
        // Each channel keeps a shared pointer to the context, so resetting the test's own pointer
        // does not free it.
        EXPECT_EQ(liveContexts, contextsBefore + 1);
    }
    // With the channels gone, the context is freed too and both counts are back where they
    // started.
    EXPECT_EQ(liveConnections, connectionsBefore);
    EXPECT_EQ(liveContexts, contextsBefore);
}

// A control connection hands the client a session it can offer on a data connection, which
// resumes it; a data connection itself sends nothing after its handshake, so that a client that
// only sends (an upload) leaves no unread bytes that would turn its close into a reset.
TEST(TlsChannel, ControlSessionIsResumedOnADataConnection) {
    const struct { int version; } cases[] = {{TLS1_3_VERSION}, {TLS1_2_VERSION}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SSL_SESSION* session = nullptr;
        {
            SocketPair pair;
            TlsChannel control(sharedContext(), TlsChannel::Role::Control);
            control.setEnabled(true);
            TestClient client(pair.client, c.version);
            ASSERT_TRUE(handshakeBoth(control, pair, client)) << control.lastError();
            EXPECT_FALSE(control.resumedSession());
            // The first reply carries the ticket along (TLS 1.3 sends it after the handshake).
            ASSERT_TRUE(writeAll(control, pair.server, "230 Logged on\r\n", kPeerTimeout));
            EXPECT_EQ(client.receive(15), "230 Logged on\r\n");
            // SSL_get1_session takes a reference of its own, so the session outlives this
            // connection and is freed at the end of the case.
            session = SSL_get1_session(client.ssl());
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
            client.sendCloseNotify(); // a connection freed without it spoils its session
        }
        for (const bool offer : {true, false}) {
            SocketPair pair;
            TlsChannel data(sharedContext(), TlsChannel::Role::Data);
            data.setEnabled(true);
            TestClient client(pair.client, c.version);
            // Without an offered session, the same data channel runs a full handshake.
            if (offer) {
                SSL_set_session(client.ssl(), session);
            }
            ASSERT_TRUE(handshakeBoth(data, pair, client)) << data.lastError();
            // The server's report of resumption matches the client's.
            EXPECT_EQ(data.resumedSession(), offer);
            EXPECT_EQ(SSL_session_reused(client.ssl()), offer ? 1 : 0);
            // No bytes may wait for the client after the handshake. The check runs both with and
            // without a resumed session.
            EXPECT_FALSE(waitFor(pair.client, POLLIN, 100ms)) << "bytes after the handshake";
            const std::string upload = pattern(100000);
            ASSERT_TRUE(client.send(upload));
            // The upload arrives intact over the data channel, read in pieces as it comes.
            EXPECT_TRUE(serverReceive(data, pair.server, upload.size()) == upload);
        }
        SSL_SESSION_free(session);
    }
}

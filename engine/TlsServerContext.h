#pragma once

#include <cstddef>
#include <memory>
#include <openssl/bio.h>
#include <openssl/types.h>
#include <string>

namespace tarvik {

class SettingsStore;

// What the socket I/O of one connection object works on: the owner's socket and, while a
// channel batches records, the buffer its writes are collected in instead of being sent.
struct TlsSocketState {
    int fd = -1;
    std::string* collect = nullptr;
};

// The seven texts of the certificate's subject (and issuer), in the order they appear in the
// name: C, ST, L, O, OU, CN, emailAddress.
struct CertificateSubject {
    // The most bytes each field holds; longer values are cut.
    static constexpr std::size_t kCountryWidth = 2;
    static constexpr std::size_t kStateWidth = 79;
    static constexpr std::size_t kLocalityWidth = 79;
    static constexpr std::size_t kOrganisationWidth = 79;
    static constexpr std::size_t kUnitWidth = 79;
    static constexpr std::size_t kCommonNameWidth = 64;
    static constexpr std::size_t kEmailWidth = 40;

    std::string country;
    std::string state;
    std::string locality;
    std::string organisation;
    std::string unit;
    std::string commonName;
    std::string email;

    // Copies the settings "Country", "State", "City", "Organization", "Unit", "Common Name" and
    // "Email", each cut to its width ("United States" gives "Un").
    static CertificateSubject fromSettings(SettingsStore& settings);

    // Cuts every field at its first zero byte and then to its width, counted in bytes.
    void cutToWidths();
};

// The one server-side TLS context of the process: a fresh RSA key (2048 bits, exponent 65537)
// and a self-signed certificate made from it, both kept in memory only, installed in a context
// that accepts TLS 1.2 and newer. Built once at start-up and shared (read-only) by every
// connection thread; released with the last owner.
class TlsServerContext {
public:
    // Never null. When any step fails (a subject the X.509 name rules refuse, a key that cannot
    // be generated, ...) the result is not usable() and errorText() says why, ready to be logged
    // as an Error line; channels made from it then fail every handshake.
    static std::shared_ptr<TlsServerContext> create(const CertificateSubject& subject);

    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    bool usable() const { return context_ != nullptr; }
    // "" when usable, otherwise e.g. "TLS is not available: the certificate subject was refused
    // (countryName)".
    const std::string& errorText() const { return error_; }

    // Null when not usable.
    SSL_CTX* sslContext() const { return context_; }
    // The certificate the server presents; null when not usable.
    X509* certificate() const { return certificate_; }
    // The certificate's subject as one line, e.g. "C=Un, ST=Texas, ..., emailAddress=..."; ""
    // when not usable.
    std::string subjectText() const;

private:
    friend class TlsChannel;

    TlsServerContext() = default;
    void build(const CertificateSubject& subject);
    // The socket I/O the channels' connection objects use (send with MSG_NOSIGNAL, so that a
    // peer that went away is an error instead of a signal); its data is a TlsSocketState.
    const BIO_METHOD* socketMethod() const { return socketMethod_; }

    SSL_CTX* context_ = nullptr;
    X509* certificate_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    BIO_METHOD* socketMethod_ = nullptr;
    std::string error_;
};

} // namespace tarvik

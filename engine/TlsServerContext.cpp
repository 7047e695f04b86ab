#include "engine/TlsServerContext.h"

#include "config/SettingsStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

namespace tarvik {

namespace {

constexpr std::size_t kKeyBits = 2048;
constexpr unsigned int kPublicExponent = 65537;
constexpr long kValidDays = 365;

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<&X509_NAME_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<&X509_free>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Deleter<&SSL_CTX_free>>;
using MethodPtr = std::unique_ptr<BIO_METHOD, Deleter<&BIO_meth_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<&BIO_free>>;

// The library's reason for the latest failure of this thread, and an empty error queue after.
std::string takeLibraryReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "no reason given";
}

std::string unavailable(const std::string& what) {
    return "TLS is not available: " + what;
}

// ---- Socket I/O for the connection objects -------------------------------------------------
// The library's own socket I/O writes with write(), which raises SIGPIPE when the peer has
// gone; these use send(MSG_NOSIGNAL) and recv() on the non-blocking socket instead. The socket
// is the owner's: it is never closed here.

TlsSocketState& stateOf(BIO* bio) {
    return *static_cast<TlsSocketState*>(BIO_get_data(bio));
}

int socketOf(BIO* bio) {
    return stateOf(bio).fd;
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    *written = 0;
    if (std::string* collect = stateOf(bio).collect) {
        collect->append(data, size);
        *written = size;
        return 1;
    }
    for (;;) {
        const ssize_t n = ::send(socketOf(bio), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return 0;
    }
}

int socketRead(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    *got = 0;
    for (;;) {
        const ssize_t n = ::recv(socketOf(bio), buffer, size, 0);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            return 1;
        }
        if (n == 0) {
            if (size > 0) {
                BIO_set_flags(bio, BIO_FLAGS_IN_EOF); // the library asks for this after a 0
            }
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return 0;
    }
}

long socketControl(BIO* bio, int command, long, void* pointer) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing is buffered here
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
        if (pointer != nullptr) {
            *static_cast<int*>(pointer) = socketOf(bio);
        }
        return socketOf(bio);
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD* makeSocketMethod() {
    static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    MethodPtr method(BIO_meth_new(type, "tarvik socket"));
    if (!method || BIO_meth_set_write_ex(method.get(), socketWrite) != 1 ||
        BIO_meth_set_read_ex(method.get(), socketRead) != 1 ||
        BIO_meth_set_ctrl(method.get(), socketControl) != 1) {
        return nullptr;
    }
    return method.release();
}

// ---- Key and certificate ---------------------------------------------------------------

KeyPtr generateKey() {
    KeyContextPtr keyContext(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!keyContext || EVP_PKEY_keygen_init(keyContext.get()) <= 0) {
        return nullptr;
    }
    std::size_t bits = kKeyBits;
    unsigned int exponent = kPublicExponent;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_CTX_set_params(keyContext.get(), params) <= 0 ||
        EVP_PKEY_generate(keyContext.get(), &key) <= 0) {
        return nullptr;
    }
    return KeyPtr(key);
}

// The name with the seven attributes in order, each an ASCII string. On refusal, refused names
// the attribute (its long name, e.g. "countryName").
NamePtr buildName(const CertificateSubject& subject, std::string& refused) {
    const struct {
        int nid;
        const std::string& value;
    } attributes[] = {
        {NID_countryName, subject.country},         {NID_stateOrProvinceName, subject.state},
        {NID_localityName, subject.locality},       {NID_organizationName, subject.organisation},
        {NID_organizationalUnitName, subject.unit}, {NID_commonName, subject.commonName},
        {NID_pkcs9_emailAddress, subject.email},
    };
    NamePtr name(X509_NAME_new());
    if (!name) {
        return nullptr;
    }
    for (const auto& attribute : attributes) {
        if (X509_NAME_add_entry_by_NID(
                name.get(), attribute.nid, MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>(attribute.value.c_str()), -1, -1, 0) != 1) {
            refused = OBJ_nid2ln(attribute.nid);
            return nullptr;
        }
    }
    return name;
}

CertificatePtr makeCertificate(const X509_NAME* name, EVP_PKEY* key) {
    CertificatePtr certificate(X509_new());
    if (!certificate) {
        return nullptr;
    }
    // One "now" for both ends, so that the validity is exactly 365 days.
    std::time_t now = std::time(nullptr);
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, &now) == nullptr ||
        X509_set_subject_name(certificate.get(), name) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1 ||
        X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return certificate;
}

ContextPtr makeContext(X509* certificate, EVP_PKEY* key, std::string& error) {
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        error = "the TLS context could not be created (" + takeLibraryReason() + ")";
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        error = "the key and certificate were not accepted (" + takeLibraryReason() + ")";
        return nullptr;
    }
    // Every socket is non-blocking, so the library never blocks in a read or write whatever
    // this mode says. Without auto-retry, a read that meets only a non-data record (a session
    // ticket, a key update) reports "would block on read" instead of trying the socket again;
    // the owner handles that exactly like any would-block, by waiting for the next readable
    // event. The mode is set once here, never by the channels, so the shared context is not
    // changed while connection threads use it.
    SSL_CTX_clear_mode(context.get(), SSL_MODE_AUTO_RETRY);
    // A write reports each record as it goes out, and a write repeated after "would block" may
    // pass the same bytes from another buffer address.
    SSL_CTX_set_mode(context.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No second handshake once data flows: only the bounded handshake may run one.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    // No TLS 1.3 session tickets after the handshake by default: a client that only sends (an
    // upload) never reads them, and closing a socket with unread bytes resets the connection
    // instead of ending it, which the server would see as a failure instead of the end of the
    // upload. Control channels ask for tickets on their own connection objects.
    SSL_CTX_set_num_tickets(context.get(), 0);
    // One context for every session of this process, so that a data connection may resume the
    // session of its control connection (by ticket or, in TLS 1.2, by session id).
    static constexpr unsigned char kSessionContext[] = "tarvik-ftp";
    if (SSL_CTX_set_session_id_context(context.get(), kSessionContext,
                                       sizeof kSessionContext - 1) != 1) {
        error = "the session context was not accepted (" + takeLibraryReason() + ")";
        return nullptr;
    }
    return context;
}

} // namespace

// ---- CertificateSubject -------------------------------------------------------------------

void CertificateSubject::cutToWidths() {
    const auto cut = [](std::string& text, std::size_t width) {
        const std::size_t end = std::min(text.find('\0'), width);
        if (end < text.size()) {
            text.resize(end);
        }
    };
    cut(country, kCountryWidth);
    cut(state, kStateWidth);
    cut(locality, kLocalityWidth);
    cut(organisation, kOrganisationWidth);
    cut(unit, kUnitWidth);
    cut(commonName, kCommonNameWidth);
    cut(email, kEmailWidth);
}

CertificateSubject CertificateSubject::fromSettings(SettingsStore& settings) {
    CertificateSubject subject;
    subject.country = settings.getText(SettingKey::Country);
    subject.state = settings.getText(SettingKey::State);
    subject.locality = settings.getText(SettingKey::City);
    subject.organisation = settings.getText(SettingKey::Organization);
    subject.unit = settings.getText(SettingKey::Unit);
    subject.commonName = settings.getText(SettingKey::CommonName);
    subject.email = settings.getText(SettingKey::Email);
    subject.cutToWidths();
    return subject;
}

// ---- TlsServerContext ---------------------------------------------------------------------

std::shared_ptr<TlsServerContext> TlsServerContext::create(const CertificateSubject& subject) {
    std::shared_ptr<TlsServerContext> self(new TlsServerContext());
    self->build(subject);
    ERR_clear_error(); // leave nothing behind for the caller's next library call
    return self;
}

void TlsServerContext::build(const CertificateSubject& wanted) {
    CertificateSubject subject = wanted;
    subject.cutToWidths();

    // The name first: a refused subject costs no key generation.
    std::string refused;
    NamePtr name = buildName(subject, refused);
    if (!name) {
        error_ = refused.empty()
                     ? unavailable("the certificate subject could not be built (" +
                                   takeLibraryReason() + ")")
                     : unavailable("the certificate subject was refused (" + refused + ")");
        return;
    }
    KeyPtr key = generateKey();
    if (!key) {
        error_ = unavailable("the RSA key could not be generated (" + takeLibraryReason() + ")");
        return;
    }
    CertificatePtr certificate = makeCertificate(name.get(), key.get());
    if (!certificate) {
        error_ = unavailable("the certificate could not be made (" + takeLibraryReason() + ")");
        return;
    }
    MethodPtr method(makeSocketMethod());
    if (!method) {
        error_ = unavailable("the socket I/O could not be set up (" + takeLibraryReason() + ")");
        return;
    }
    std::string contextError;
    ContextPtr context = makeContext(certificate.get(), key.get(), contextError);
    if (!context) {
        error_ = unavailable(contextError);
        return;
    }
    key_ = key.release();
    certificate_ = certificate.release();
    socketMethod_ = method.release();
    context_ = context.release();
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(context_);
    X509_free(certificate_);
    EVP_PKEY_free(key_);
    BIO_meth_free(socketMethod_);
}

std::string TlsServerContext::subjectText() const {
    if (certificate_ == nullptr) {
        return {};
    }
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || X509_NAME_print_ex(memory.get(), X509_get_subject_name(certificate_), 0,
                                      XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ) < 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace tarvik

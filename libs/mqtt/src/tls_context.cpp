/*
 * Builds an OpenSSL client context from PEM texts held in memory, so libmosquitto can be handed a
 * context that is already fully set up. make_tls_context creates a TLS 1.2-or-later client context
 * that verifies the peer. It loads trust from the given CA text or from the system's default
 * paths, and pins the expected host name or IP address on the context's verify parameters. When a
 * client identity is given, it installs that certificate chain and private key and checks that
 * they match. PEM texts are read through memory BIOs, and every OpenSSL object is held by a
 * unique_ptr deleter, so each early return frees what was loaded.
 */
#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <vector>

#include "brannox/net/resolve.hpp"

namespace brannox::mqtt {
namespace {

// These deleters let unique_ptr release BIOs, certificates and keys with the matching OpenSSL free
// call on every return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason of the latest OpenSSL error, and the queue emptied.
std::string openssl_reason() {
    // The newest queued error is taken as the reason for the call that just failed. A code of 0
    // means the queue held nothing, so the placeholder text is kept.
    unsigned long code = ERR_peek_last_error();
    std::string text = "unknown error";
    if (code != 0) {
        char buf[256];
        // ERR_error_string_n truncates the text to fit the 256-byte buffer and always ends it with
        // a NUL.
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

std::unique_ptr<BIO, BioFree> memory_bio(const std::string& pem) {
    // BIO_new_mem_buf takes an int length, so a text longer than INT_MAX gives null rather than a
    // wrapped length. Callers treat null as a text that did not load.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // The read-only memory BIO reads the string's bytes in place, so the string must outlive the
    // BIO, as it does in both callers.
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Never asks for a pass phrase: an encrypted key simply fails to load.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Every certificate of a PEM text, in order; an empty list when none loads.
std::vector<X509Ptr> read_certificates(const std::string& pem) {
    std::vector<X509Ptr> out;
    auto bio = memory_bio(pem);
    if (!bio) return out;
    // Reading stops at the first null, which comes at the end of the text or at the first block
    // that does not parse. Certificates read before that point are kept, and surrounding blank
    // lines are skipped.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr))
        out.emplace_back(x);
    return out;
}

}  // namespace

Result<SslCtxPtr> make_tls_context(const TlsOptions& options, std::string_view host) {
    // Errors left on the queue by earlier, unrelated calls would otherwise be reported as the
    // reason for a failure here.
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("TLS context: " + openssl_reason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER and no callback, the handshake fails whenever the broker's chain or
    // name does not verify.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    // In the Ca branch only the given CA text is added to the store; the system's roots are loaded
    // only in the else branch.
    if (options.trust == TlsOptions::Trust::Ca) {
        auto certs = read_certificates(options.ca_cert);
        // Empty text, whitespace only, or a damaged PEM block all leave the list empty and end
        // here.
        if (certs.empty()) return fail("invalid CA certificate: " + openssl_reason());
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        for (auto& c : certs)
            if (X509_STORE_add_cert(store, c.get()) != 1)
                return fail("invalid CA certificate: " + openssl_reason());
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return fail("system root certificates: " + openssl_reason());
    }
    ERR_clear_error();  // reading up to the end of a PEM text leaves "no start line" behind

    // libmosquitto checks no host name on a context of its caller's: the context does.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // A bracketed IPv6 literal such as "[::1]" becomes "::1", the form the OpenSSL setters accept.
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    // An IP literal is matched against the certificate's IP address entries, and any other text
    // against its DNS names.
    const bool set = net::is_ip_literal(host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, bare.data(), bare.size()) == 1;
    // Reached when OpenSSL refuses the text, for example an address it cannot parse.
    if (!set) return fail("invalid host name for certificate checks: " + openssl_reason());

    if (options.client_identity) {
        const auto& [cert_pem, key_pem] = *options.client_identity;
        // The first certificate in cert_pem is taken as the client's own certificate; any that
        // follow are sent as its chain.
        auto chain = read_certificates(cert_pem);
        if (chain.empty()) return fail("invalid client certificate: " + openssl_reason());
        // Reading to the end of cert_pem leaves a "no start line" entry, which would otherwise
        // become the reason given for a later failure.
        ERR_clear_error();
        if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1)
            return fail("invalid client certificate: " + openssl_reason());
        // Chain certificates are added with add1, which takes a reference of its own, so the
        // context keeps them after the vector frees its copies.
        for (std::size_t i = 1; i < chain.size(); ++i)
            if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1)
                return fail("invalid client certificate: " + openssl_reason());
        auto bio = memory_bio(key_pem);
        // The bio is null only for a text longer than INT_MAX. Because of no_pass_phrase, an
        // encrypted key also yields null instead of a prompt.
        std::unique_ptr<EVP_PKEY, PkeyFree> key(
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
        if (!key) return fail("invalid client key: " + openssl_reason());
        // SSL_CTX_check_private_key compares the key with the certificate installed above, so a
        // key belonging to another certificate fails here, before any connection is made.
        if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1)
            return fail("client key does not match the certificate: " + openssl_reason());
    }
    return ctx;
}

}  // namespace brannox::mqtt

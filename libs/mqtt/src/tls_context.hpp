#pragma once
// An OpenSSL client context built from PEM texts held in memory, for libmosquitto's
// MOSQ_OPT_SSL_CTX: the broker is verified against the CA text (or the system's roots) and its
// host name or address, and the client certificate and key are presented when given.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "brannox/mqtt/client_pub.hpp"
#include "brannox/result.hpp"

namespace brannox::mqtt {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// `host` is the name the broker's certificate must carry (a DNS name or an IP address). Errors
// name what could not be loaded, with OpenSSL's reason.
Result<SslCtxPtr> make_tls_context(const TlsOptions& options, std::string_view host);

}  // namespace brannox::mqtt

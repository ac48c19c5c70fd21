#pragma once
// The HTTP client set-up shared by the commands that talk HTTP (the AI chat, the deployment to a
// remote runtime, device registration): one libcurl handle per call with the time-outs and
// protocol limits of the caller, and plain request/response exchanges with a cap on how much of
// a response body is kept.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::app::http {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct ClientOptions {
    long connect_timeout_ms = 10'000;
    long total_timeout_ms = 60'000;  // the whole exchange
    bool allow_https = false;        // else plain HTTP only
    bool use_proxy = true;           // false: never through a proxy, whatever the environment says
};

// A client for one call: no signals, never verbose, no redirects, certificate checks against
// the system store, the allowed protocols and the time-outs. Error: "Failed to create HTTP
// client: {}".
Result<CurlHandle> make_client(const ClientOptions& options);

// The request headers with an empty "Expect:" added, so that no larger body waits for a
// "100 Continue" round trip. Error: "Failed to create HTTP client: out of memory".
Result<HeaderList> header_list(const std::vector<std::string>& headers);

// "404 Not Found": a status code with its registered reason phrase, or "<unknown status code>".
std::string status_with_reason(long status);

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;
    std::string_view body;  // sent with POST
    // Bytes of the response body kept; the exchange stops reading there.
    std::size_t max_body = 64 * 1024;
};

struct Response {
    long status = 0;
    std::string body;             // at most max_body bytes
    bool body_truncated = false;  // the body went on beyond max_body
    bool body_complete = true;    // false when the transfer broke off inside the body
};

// Sends the request and reads the response. Error: the client's own text when no response
// arrived (connection refused, time-out, an unusable URL).
Result<Response> perform(const Request& request, const ClientOptions& options);

}  // namespace brannox::app::http

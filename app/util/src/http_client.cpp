/*
 * Performs one blocking HTTP GET or POST through libcurl and returns the status and the body, and
 * turns a status code into text. perform builds a fresh easy handle with make_client and a header
 * list with header_list, then points the write callback on_body at a Sink that caps the body at
 * request.max_body. libcurl's global init runs once per process, before the first handle is made.
 * The handle, the header list, the error buffer and the Sink all live for one perform call only,
 * so requests share nothing.
 */
#include "brannox/app/http_client.hpp"

#include <mutex>

namespace brannox::app::http {

namespace {

// call_once runs the global init exactly once, even when several threads create their first client
// at the same moment.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each listed status has a fixed phrase. Any other code, such as 299, gets the placeholder text
// rather than an empty string.
const char* reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// Context for the write callback: the response being filled and the byte cap on its body.
struct Sink {
    Response* response;
    std::size_t max_body;
};

// libcurl write callback. room cannot underflow because the body never grows past max_body. With
// max_body 10, a body of 8 bytes and a 5-byte chunk, room is 2, so two bytes are kept and
// body_truncated is set.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::size_t room = sink.max_body - sink.response->body.size();
    if (n > room) {
        sink.response->body.append(data, room);
        sink.response->body_truncated = true;
        return 0;  // a short count ends the transfer: the rest is not wanted
    }
    sink.response->body.append(data, n);
    return n;
}

}  // namespace

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_with_reason(long status) {
    return std::to_string(status) + " " + reason_phrase(status);
}

// The array collects every setopt result in order, and the first code that is not OK becomes the
// error. Redirects are not followed, certificates and host names are verified, and only the listed
// schemes may be used.
Result<CurlHandle> make_client(const ClientOptions& options) {
    init_curl_once();
    CurlHandle curl(curl_easy_init());
    if (!curl) return fail("Failed to create HTTP client: out of memory");
    CURL* c = curl.get();
    const CURLcode codes[] = {
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L),
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L),
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.allow_https ? "http,https" : "http"),
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms),
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.total_timeout_ms),
        // An empty list: no host is reached through a proxy.
        options.use_proxy ? CURLE_OK : curl_easy_setopt(c, CURLOPT_PROXY, ""),
    };
    for (CURLcode code : codes)
        if (code != CURLE_OK)
            return fail(std::string("Failed to create HTTP client: ") + curl_easy_strerror(code));
    return curl;
}

// Builds the header list in the caller's order, then adds an empty "Expect:" header so that
// libcurl sends no "Expect: 100-continue" before a POST body.
Result<HeaderList> header_list(const std::vector<std::string>& headers) {
    HeaderList list;
    auto append = [&](const char* h) {
        curl_slist* next = curl_slist_append(list.get(), h);
        if (!next) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& h : headers)
        if (!append(h.c_str())) return fail("Failed to create HTTP client: out of memory");
    if (!append("Expect:")) return fail("Failed to create HTTP client: out of memory");
    return list;
}

// Each call makes its own handle and header list. Any method other than "POST" is sent as GET.
Result<Response> perform(const Request& request, const ClientOptions& options) {
    auto client = make_client(options);
    if (!client) return fail(client.error());
    auto headers = header_list(request.headers);
    if (!headers) return fail(headers.error());
    CURL* c = client->get();

    Response response;
    Sink sink{&response, request.max_body};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the body, so request.body must stay unchanged until perform
        // returns. The explicit size lets a body that contains zero bytes go out whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // errbuf starts zeroed, so an empty first byte shows that libcurl wrote no message.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode res = curl_easy_perform(c);
    // Status 0 means no HTTP response arrived. A response that fails after its status line is
    // still returned, with body_complete false.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status == 0) {
        const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(res);
        return fail(res != CURLE_OK ? text : std::string("no response"));
    }
    // The deliberate stop in on_body ends the transfer with an error code, so a truncated body
    // still counts as complete; body_truncated tells the two cases apart.
    response.body_complete = res == CURLE_OK || response.body_truncated;
    return response;
}

}  // namespace brannox::app::http

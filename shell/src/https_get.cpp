// The updater's HTTP client, kept in this one file: one GET over HTTPS with libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "brannox/shell/updater.hpp"

namespace brannox::shell {

namespace {

// Lets unique_ptr call curl_easy_cleanup on every return path.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
    std::string body;
    // Zero means no limit; too_large tells the caller that the cap, not the network, ended the
    // transfer.
    std::size_t max_bytes = 0;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Example: with a cap of 1000 and 900 bytes held, a 200-byte chunk makes 1100 > 1000, so the
    // chunk is dropped and the transfer stops.
    if (sink.max_bytes && sink.body.size() + n > sink.max_bytes) {
        sink.too_large = true;
        return 0;  // a short count ends the transfer
    }
    sink.body.append(data, n);
    return n;
}

bool is_https(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}

}  // namespace

Result<HttpsResponse> https_get(const std::string& url, const HttpsGetOptions& options) {
    if (!is_https(url)) return fail(url + " is not an HTTPS address");
    static std::once_flag once;
    // curl_global_init runs once per process, even when first calls are concurrent.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("cannot create the HTTP client");
    CURL* c = curl.get();
    Sink sink;
    sink.max_bytes = options.max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only HTTPS is allowed and redirects are not followed, so a 3xx comes back as a status and is
    // refused below.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // A stalled server ends the transfer after a minute without data.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // Rejects the download early when the server announces its length; on_body covers bodies that
    // arrive without one.
    if (options.max_bytes)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Checked first, since a body stopped by on_body also makes curl_easy_perform fail.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail("the download is larger than " + std::to_string(options.max_bytes) + " bytes");
    if (status >= 300 && status <= 399) {
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        return fail("redirect refused (status " + std::to_string(status) +
                    (location ? std::string(" to ") + location : std::string()) + ")");
    }
    if (rc == CURLE_PARTIAL_FILE) return fail("the download was cut short");
    if (rc != CURLE_OK)
        return fail(std::string("request to ") + url + " failed: " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    // Any other status, 4xx and 5xx included, comes back as success along with its code.
    return HttpsResponse{status, std::move(sink.body)};
}

}  // namespace brannox::shell

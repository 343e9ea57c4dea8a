// HTTP GET requests. Depends on libcurl; the client's own proxy settings
// (the proxy environment variables) apply because none are set here.
#include "platform/updater/detail/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace platform::updater::detail {
namespace {

// Cleans up the easy handle on every return path of http_get_to.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole header list; libcurl only borrows it, so it must live until curl_easy_perform
// returns.
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Write data for libcurl: the caller's sink, and the reason it refused a chunk, which http_get_to
// reports in place of libcurl's own message.
struct Sink {
  const BodySink* deliver = nullptr;
  std::optional<std::string> error; // why the sink ended the transfer
};

// A chunk is size*count bytes. Returning any other count makes libcurl stop with a write error, so
// both a refusal and an exception become 0 with the reason kept in the Sink; no exception may
// unwind through libcurl's C code.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size * count);
  try {
    if (auto taken = (*sink->deliver)(bytes); !taken) {
      sink->error = taken.error();
      return 0; // ends the transfer with a write error
    }
  } catch (const std::exception& error) {
    sink->error = error.what();
    return 0;
  }
  return size * count;
}

// Called by libcurl at least once a second, also while nothing arrives.
int check_stop(void* user, curl_off_t /*total*/, curl_off_t /*now*/, curl_off_t /*up_total*/,
               curl_off_t /*up_now*/) {
  // Nonzero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; the token is only read.
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

// curl_global_init runs once per process; call_once also makes racing threads wait until it has
// finished.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view https = "https:";
  return url.size() >= https.size() &&
         std::equal(https.begin(), https.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

} // namespace

// Performs one GET and streams the body into `deliver`; returns the status code, whatever it is,
// or a message. Failures read "error sending request" when no response code arrived and "error
// reading the response body" when one did.
std::expected<long, std::string> http_get_to(const HttpRequest& request, const BodySink& deliver) {
  ensure_curl();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    return std::unexpected("error sending request for url (" + request.url +
                           "): the HTTP client could not be started");
  }
  CURL* curl = handle.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const auto line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list is untouched and the unique_ptr still frees it.
    if (grown == nullptr) {
      return std::unexpected("error sending request for url (" + request.url + "): out of memory");
    }
    (void)headers.release();
    // release() comes first because curl_slist_append returns the same head for a non-empty list;
    // resetting to that pointer without releasing would free the list still in use.
    headers.reset(grown);
  }

  // libcurl writes its detailed message here during perform; zeroing it means an empty first byte
  // says no message was written.
  char error_text[CURL_ERROR_SIZE] = {};
  Sink sink{&deliver, std::nullopt};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // called from worker threads
  // Other schemes are refused for the first request as well as for redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A secure address never leads to a plain one: that would hand the feed,
  // and with it the choice of package, to anyone on the path.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   starts_with_https(request.url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A server that stops answering ends the transfer; a slow one that still
  // sends does not, as there is no limit on the whole transfer.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(request.limits.connect).count()));
  // The transfer ends when fewer than low_speed_bytes per second arrive throughout
  // low_speed_window.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.limits.low_speed_window.count()));
  // Progress callbacks are off by default; turning them on is what makes check_stop run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.stop);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.accept_invalid_certs ? 0L : 1L);
  // 2 checks the certificate's name against the host; 0 turns that check off.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.accept_invalid_hostnames ? 0L : 2L);
  // The trust store follows OpenSSL's standard variables, as OpenSSL-based
  // programs do; libcurl on its own keeps its built-in bundle.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* directory = std::getenv("SSL_CERT_DIR");
      directory != nullptr && *directory != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, directory);
  }

  // Blocks until the transfer finishes, fails, or a callback ends it.
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    // Priority of the message: the sink's reason, then the stop notice, then libcurl's buffer,
    // then the generic text for the code.
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    if (sink.error) {
      detail = *sink.error;
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
      detail = "the transfer was stopped";
    }
    // A nonzero code means a status line arrived before the failure, so the body was being read.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
      return std::unexpected("error reading the response body of url (" + request.url +
                             "): " + detail);
    }
    return std::unexpected("error sending request for url (" + request.url + "): " + detail);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are followed, so this is the code of the last response.
  return status;
}

// Collects the whole body in memory, up to request.body_limit bytes.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
  HttpResponse response;
  const BodySink keep = [&](std::span<const std::byte> bytes) -> std::expected<void, std::string> {
    // Written as a subtraction so no sum can overflow; body.size() never exceeds body_limit,
    // because a chunk that would pass it is refused. With limit 10 and 8 kept, a 3-byte chunk
    // gives 3 > 2 and ends the transfer.
    if (bytes.size() > request.body_limit - response.body.size()) {
      return std::unexpected("the response is larger than " + std::to_string(request.body_limit) +
                             " bytes");
    }
    response.body.insert(response.body.end(), bytes.begin(), bytes.end());
    return {};
  };
  auto status = http_get_to(request, keep);
  if (!status) {
    return std::unexpected(status.error());
  }
  response.status = *status;
  return response;
}

// Reason phrase for a status code, or an empty string for any code not listed, such as 306 or 599.
std::string reason_phrase(long status) {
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
    return "Non Authoritative Information";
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
    return "";
  }
}

} // namespace platform::updater::detail

#include "engine/net/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tv {

namespace {

struct GetBody {
  std::string bytes;
  size_t keep = 0;  // limit + 1: one byte past the limit tells "too long"
  bool over = false;
};

size_t get_body_take(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<GetBody*>(user);
  const size_t n = size * count;
  body->bytes.append(data, std::min(n, body->keep - body->bytes.size()));
  if (body->bytes.size() >= body->keep) {
    body->over = true;
    return 0;  // stops the transfer: nothing past limit + 1 is kept
  }
  return n;
}

void curl_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::expected<std::string, std::string> http_get_limited(std::string_view url, size_t limit,
                                                         const HttpGetLimits& limits) {
  curl_once();
  const std::string address(url);
  EasyHandle easy;
  if (!easy.h) return std::unexpected(address + ": the HTTP client could not be made");
  CURL* h = easy.h;
  char error[CURL_ERROR_SIZE] = {0};
  GetBody body;
  body.keep = limit + 1;
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_seconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tollivane/0.1.0");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // the limit counts decoded bytes
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &get_body_take);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(h);
  if (body.over) return std::unexpected(address + " is longer than " + std::to_string(limit) + " bytes");
  if (code != CURLE_OK) {
    const std::string said = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return std::unexpected(address + ": " + said);
  }
  return std::move(body.bytes);
}

}  // namespace tv

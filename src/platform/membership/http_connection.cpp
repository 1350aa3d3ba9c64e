/*
 * Runs HTTP POSTs on libcurl's multi interface, one easy handle on one multi handle, so that an
 * answer can be read while it arrives. A successful open comes first; then post sets up a request
 * and repeated calls of advance drive it. Body bytes pass through collect into received_, which
 * the caller drains. Text in error_ marks the request as failed.
 */
#include "platform/membership/http_connection.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>

namespace membership {
namespace {

constexpr const char* LIBRARY = "libcurl.so.4";
constexpr size_t MAX_UNREAD = 64 << 20;

// Loaded at its first use. Linked, libcurl and its thirty libraries would cost every client and
// every server of the embedded provider megabytes of memory and milliseconds at start.
struct Curl {
  // Members are initialised in the order of their declaration, so the library and the flag must
  // stay ahead of the pointers that find looks up.
  void* const library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
  bool usable = library != nullptr;

  // After the first missing symbol usable stays false and the later lookups give null, so one flag
  // answers for the whole table.
  template <typename Function>
  Function* find(const char* name) {
    void* const address = usable ? dlsym(library, name) : nullptr;
    usable = address != nullptr;
    return reinterpret_cast<Function*>(address);
  }

// NOLINTNEXTLINE(bugprone-macro-parentheses): it declares a name
#define CURL_FUNCTION(name) decltype(&curl_##name) name = find<decltype(curl_##name)>("curl_" #name)
  CURL_FUNCTION(global_init);
  CURL_FUNCTION(easy_init);
  CURL_FUNCTION(easy_setopt);
  CURL_FUNCTION(easy_strerror);
  CURL_FUNCTION(easy_cleanup);
  CURL_FUNCTION(slist_append);
  CURL_FUNCTION(slist_free_all);
  CURL_FUNCTION(multi_init);
  CURL_FUNCTION(multi_add_handle);
  CURL_FUNCTION(multi_remove_handle);
  CURL_FUNCTION(multi_perform);
  CURL_FUNCTION(multi_poll);
  CURL_FUNCTION(multi_wakeup);
  CURL_FUNCTION(multi_info_read);
  CURL_FUNCTION(multi_cleanup);
#undef CURL_FUNCTION

  Curl() { usable = usable && global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
};

const Curl& curl() {
  static const Curl loaded;
  return loaded;
}

// A return other than size makes libcurl abort the transfer. The limit is tested before the
// append, so the text can pass 64 MiB by one piece.
size_t collect(char* bytes, size_t /*one*/, size_t size, void* received) noexcept {
  auto& text = *static_cast<std::string*>(received);
  if (text.size() > MAX_UNREAD) return 0;
  text.append(bytes, size);
  return size;
}

}  // namespace

bool HttpConnection::open(const MembershipConfig& config, const char* header) {
  error_ = std::string(LIBRARY) + " cannot be loaded";
  if (!curl().usable) return false;
  error_ = std::string(LIBRARY) + " refuses the settings";
  multi_ = curl().multi_init();
  easy_ = curl().easy_init();
  headers_ = curl().slist_append(nullptr, header);
  const auto set = [&](CURLoption option, auto value) {
    return curl().easy_setopt(easy_, option, value) == CURLE_OK;
  };
  const auto set_file = [&](CURLoption option, const std::string& path) {
    return path.empty() || set(option, path.c_str());
  };
  return multi_ != nullptr && easy_ != nullptr && headers_ != nullptr &&
         set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
         set(CURLOPT_PROXY, "") &&  // whatever the environment says
         set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
         set(CURLOPT_HTTPHEADER, headers_) && set(CURLOPT_WRITEFUNCTION, collect) &&
         set(CURLOPT_WRITEDATA, &received_) && set_file(CURLOPT_CAINFO, config.ca_file) &&
         // A named authority is the only one.
         (config.ca_file.empty() || set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))) &&
         set_file(CURLOPT_SSLCERT, config.cert_file) && set_file(CURLOPT_SSLKEY, config.key_file);
}

// Handles that open never made are null and are passed over. The header list goes last, because
// the easy handle refers to it without a copy.
HttpConnection::~HttpConnection() {
  if (easy_ != nullptr) curl().easy_cleanup(easy_);
  if (multi_ != nullptr) curl().multi_cleanup(multi_);
  if (headers_ != nullptr) curl().slist_free_all(headers_);
}

// The easy handle must leave the multi handle before it can be added again, and leaving also ends
// a request under way. libcurl copies both strings, so the caller's need not outlive the call.
void HttpConnection::post(const std::string& url, const std::string& body) {
  curl().multi_remove_handle(multi_, easy_);
  received_.clear();
  error_.clear();
  if (curl().easy_setopt(easy_, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl().easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str()) != CURLE_OK ||
      curl().multi_add_handle(multi_, easy_) != CURLM_OK) {
    error_ = "the request cannot be made";
  }
}

HttpConnection::Progress HttpConnection::transfer() {
  int running = 0;
  if (error_.empty() && curl().multi_perform(multi_, &running) != CURLM_OK) {
    error_ = "the transfer failed";
  }
  if (running != 0) return Progress::UNDER_WAY;
  int queued = 0;
  const CURLMsg* result = curl().multi_info_read(multi_, &queued);
  // Only a failed transfer counts here: an answer with an HTTP error status is still COMPLETE, and
  // its body is left for the caller to judge.
  if (result != nullptr && result->data.result != CURLE_OK) {
    error_ = curl().easy_strerror(result->data.result);
  }
  return error_.empty() ? Progress::COMPLETE : Progress::FAILED;
}

// Bytes that the first transfer brings are returned at once, without a wait. A negative patience
// becomes 0, since curl_multi_poll takes no negative timeout.
HttpConnection::Progress HttpConnection::advance(std::chrono::milliseconds patience) {
  const size_t before = received_.size();
  const Progress progress = transfer();
  if (progress != Progress::UNDER_WAY || received_.size() != before) return progress;
  curl().multi_poll(multi_, nullptr, 0, std::max(static_cast<int>(patience.count()), 0), nullptr);
  return transfer();
}

// A wakeup that comes before the poll is not lost: the next poll returns at once.
void HttpConnection::wake() { curl().multi_wakeup(multi_); }

}  // namespace membership

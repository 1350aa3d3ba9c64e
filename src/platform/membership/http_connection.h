// HTTP POSTs over a connection that is kept between them, with the answer readable as it arrives.
#pragma once

#include <chrono>
#include <string>

#include "platform/node_config.h"

struct curl_slist;

namespace membership {

// For one thread at a time, but for `wake`.
class HttpConnection {
 public:
  enum class Progress { UNDER_WAY, COMPLETE, FAILED };

  HttpConnection() = default;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Takes the certificate settings from `config`; `header` goes with every request. Comes first.
  bool open(const MembershipConfig& config, const char* header);

  // Abandons the request before it, if that is still under way.
  void post(const std::string& url, const std::string& body);
  // Returns when more of the answer has arrived, at `wake`, and after `patience` at the latest.
  Progress advance(std::chrono::milliseconds patience);
  void wake();

  std::string& received() { return received_; }  // the caller removes what it has used
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  Progress transfer();

  void* multi_ = nullptr;
  void* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string received_;
  std::string error_;
};

}  // namespace membership

/*
 * Runs a three-member etcd cluster as child processes and drives it over HTTP with one libcurl
 * handle. The constructor fixes every member's addresses first, because each started member is
 * told the whole member list. Requests go through post(), which leaves the body in answer_; role()
 * then parses it, while write() and read() need only the success flag. connect() merely picks the
 * URL that later reads and writes use.
 */
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "peer.h"

namespace {

constexpr const char* KEY_IN_BASE64 = "a2V5";
constexpr long PATIENCE_MS = 100;

std::string local_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

class EtcdPeer : public Peer {
 public:
  EtcdPeer() {
    for (size_t member = 0; member < MEMBERS; ++member) {
      client_urls_.push_back(local_url(free_port()));
      peer_urls_.push_back(local_url(free_port()));
      members_ += (member > 0 ? "," : "") + std::to_string(member) + "=" + peer_urls_.back();
    }
    curl_easy_setopt(curl_.get(), CURLOPT_PROXY, "");
    // The handle keeps this address for all its requests, so the object must stay where it was
    // built.
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &collect);
  }

  [[nodiscard]] std::string name() const override { return "etcd"; }
  [[nodiscard]] std::string client_name() const override { return "its JSON gateway (libcurl)"; }

  void start(size_t member) override {
    const std::string id = std::to_string(member);
    launch(member, {"etcd", "--name", id, "--data-dir", directory_ / id, "--initial-cluster",
                    members_, "--listen-client-urls", client_urls_[member],
                    "--advertise-client-urls", client_urls_[member], "--listen-peer-urls",
                    peer_urls_[member], "--initial-advertise-peer-urls", peer_urls_[member]});
  }

  Role role(size_t member) override {
    if (!post(client_urls_[member] + "/v3/maintenance/status", "{}")) return Role::NONE;
    const nlohmann::json status = nlohmann::json::parse(answer_);
    // A reply without a "leader" field counts as not serving, so settle() keeps polling.
    if (!status.contains("leader")) return Role::NONE;
    return status["leader"] == status["header"]["member_id"] ? Role::LEADER : Role::FOLLOWER;
  }

  void connect(size_t member) override { url_ = client_urls_[member]; }

  // The value's own characters pass for its encoding.
  bool write(const std::string& value) override {
    // The gateway takes bytes fields as base64, so the value must be valid base64: 32 letters
    // pass, and decode to 24 bytes.
    return post(url_ + "/v3/kv/put",
                nlohmann::json{{"key", KEY_IN_BASE64}, {"value", value}}.dump());
  }
  bool read() override {
    return post(url_ + "/v3/kv/range", nlohmann::json{{"key", KEY_IN_BASE64}}.dump());
  }

 private:
  static size_t collect(char* bytes, size_t /*one*/, size_t count, void* answer) {
    static_cast<std::string*>(answer)->append(bytes, count);
    return count;
  }

  bool post(const std::string& url, const std::string& body) {
    constexpr long HTTP_OK = 200;
    long status = 0;
    answer_.clear();
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    // libcurl does not copy this body, which must therefore live until the transfer ends. Setting
    // it also makes the request a POST.
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT_MS, PATIENCE_MS);
    return curl_easy_perform(curl_.get()) == CURLE_OK &&
           curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == HTTP_OK;
  }

  std::vector<std::string> client_urls_;
  std::vector<std::string> peer_urls_;
  std::string members_;
  std::string url_;
  std::string answer_;
  std::unique_ptr<CURL, void (*)(CURL*)> curl_{curl_easy_init(), curl_easy_cleanup};
};

}  // namespace

std::unique_ptr<Peer> make_etcd_peer() { return std::make_unique<EtcdPeer>(); }

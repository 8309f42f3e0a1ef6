#pragma once
// A running fake with one space ("notes", sync token "tok-notes") and a user ("usk-user"), plus
// the raw client and a few helpers the route tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_service/crypto.hpp"
#include "fake_service/fake_service.hpp"
#include "raw_http.hpp"

namespace fake_service::tests {

inline constexpr const char* kSpace = "notes";
inline constexpr const char* kToken = "tok-notes";
inline constexpr const char* kUserToken = "usk-user";

inline std::string files_url(std::string_view rest) { return fmt::format("/api/device/spaces/notes/files{}", rest); }
inline std::string space_url(std::string_view rest) { return fmt::format("/api/device/spaces/notes{}", rest); }

inline std::string prepare_body(std::string_view path, std::string_view content, std::optional<std::string> base) {
  platform::json::Json body = platform::json::Json::object();
  body["path"] = std::string(path);
  body["hash"] = crypto::sha256_hex(content);
  body["size"] = content.size();
  body["base_version"] = base ? platform::json::Json(*base) : platform::json::Json(nullptr);
  return platform::json::compact(body);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Tests that need other settings change options_ and call restart() first.
  void SetUp() override { restart(); }

  void restart() {
    service_.reset();
    options_.user = UserAccount::with_token(kUserToken);
    auto started = FakeService::start(options_);
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(SpaceSeed::named(kSpace, {kToken})));
    client_ = std::make_unique<RawClient>(service_->port());
  }

  RawResponse send(const RawRequest& request) {
    auto response = client_->send(request);
    EXPECT_TRUE(response) << fmt::format("{:#}", response.error());
    return response.value_or(RawResponse{});
  }
  RawResponse get(std::string target, std::optional<std::string> token = kToken) {
    RawRequest request;
    request.target = std::move(target);
    request.token = std::move(token);
    return send(request);
  }
  RawResponse post(std::string target, std::string body, std::optional<std::string> token = kToken) {
    RawRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.token = std::move(token);
    request.body = std::move(body);
    return send(request);
  }
  RawResponse put(std::string target, std::string body, std::optional<std::string> token = kToken) {
    RawRequest request;
    request.method = "PUT";
    request.target = std::move(target);
    request.token = std::move(token);
    request.body = std::move(body);
    request.content_type = "text/plain; charset=utf-8";
    return send(request);
  }

  std::string seed(std::string path, std::string content) {
    auto version = service_->put_file(kSpace, std::move(path), std::move(content));
    EXPECT_TRUE(version) << fmt::format("{:#}", version.error());
    return version.value_or("");
  }

  ServiceOptions options_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<RawClient> client_;
};

}  // namespace fake_service::tests

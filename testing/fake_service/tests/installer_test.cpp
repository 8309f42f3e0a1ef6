// The installer host: the announcement and packages from bytes a test sets or from a directory,
// 404 for anything else, faults by route, and what the request log keeps of the client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole reply to one GET, read to the end of the connection: head and body as they came.
std::string raw_exchange(std::uint16_t port, std::string_view target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  set_receive_timeout(socket, 10);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  char buffer[4096];
  for (;;) {
    const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
    reply.append(buffer, got);
    if (ec) break;
  }
  return reply;
}

TEST_F(ServiceTest, InstallerServesTheBytesSetAndNothingElse) {
  const std::string manifest = R"({"version":"0.2.0","deb_filename":"pool/hal-vex_0.2.0_amd64.deb"})";
  const std::string deb(3000, '\x7f');
  service_->set_installer_file("desktop-latest.json", manifest);
  service_->set_installer_file("pool/hal-vex_0.2.0_amd64.deb", deb);
  EXPECT_EQ(service_->installer_url(), service_->base_url() + "/installer");

  const RawResponse announced = get("/installer/desktop-latest.json", std::nullopt);
  EXPECT_EQ(announced.status, 200);
  EXPECT_EQ(announced.body, manifest);
  EXPECT_EQ(announced.header("Content-Type"), "application/json");
  const RawResponse package = get("/installer/pool/hal-vex_0.2.0_amd64.deb", std::nullopt);
  EXPECT_EQ(package.status, 200);
  EXPECT_EQ(package.body, deb);
  EXPECT_EQ(package.header("Content-Type"), "application/vnd.debian.binary-package");

  for (const char* target : {"/installer/halvex_9_amd64.deb", "/installer/pool%2Fhal-vex_0.2.0_amd64.deb",
                             "/installer/x/../desktop-latest.json", "/installer/", "/installer/pool"}) {
    SCOPED_TRACE(target);
    const RawResponse missing = get(target, std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
  }
  service_->remove_installer_file("desktop-latest.json");
  EXPECT_EQ(get("/installer/desktop-latest.json", std::nullopt).status, 404);

  const auto log = service_->requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].route, route::kInstallerManifest);
  EXPECT_EQ(log[1].route, route::kInstallerFile);
}

TEST_F(ServiceTest, InstallerRoutesTakeFaultsByName) {
  service_->set_installer_file("desktop-latest.json", R"({"version":"1"})");
  service_->set_installer_file("hal-vex_1_amd64.deb", std::string(1000, 'd'));

  service_->add_fault(fault::status(404).on_route(route::kInstallerManifest));
  const RawResponse refused = get("/installer/desktop-latest.json", std::nullopt);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.reason, "Not Found");
  EXPECT_EQ(get("/installer/desktop-latest.json", std::nullopt).status, 200);

  // Truncated: the head promises every byte, half of them come, then the connection closes.
  service_->add_fault(fault::drop_mid_response().on_route(route::kInstallerFile));
  const std::string reply = raw_exchange(service_->port(), "/installer/hal-vex_1_amd64.deb");
  const auto head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, head_end);
  EXPECT_NE(reply.substr(0, head_end).find("Content-Length: 1000"), std::string::npos);
  EXPECT_EQ(reply.substr(head_end + 4), std::string(500, 'd'));
}

TEST_F(ServiceTest, TheRequestLogKeepsTheUserAgentAndWhetherAnAuthorizationCameNeverItsValue) {
  service_->set_installer_file("desktop-latest.json", "{}");
  RawRequest with;
  with.target = "/installer/desktop-latest.json";
  with.token = "secret-installer-token";
  with.headers = {{"User-Agent", "halvex-desktop/0.1.36"}};
  EXPECT_EQ(send(with).status, 200);
  RawRequest without;
  without.target = "/installer/desktop-latest.json";
  EXPECT_EQ(send(without).status, 200);

  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0].user_agent, "halvex-desktop/0.1.36");
  EXPECT_TRUE(log[0].authorization_sent);
  EXPECT_EQ(log[1].user_agent, std::nullopt);
  EXPECT_FALSE(log[1].authorization_sent);
  for (const RequestRecord& record : log) {
    for (const std::string& kept : {record.target, record.body, record.query, record.user_agent.value_or("")}) {
      EXPECT_EQ(kept.find("secret-installer-token"), std::string::npos);
    }
  }
}

TEST_F(ServiceTest, AnInstallerDirectoryIsServedUnderTheSetBytes) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "installer";
  fs::create_directories(dir / "pool");
  std::ofstream(dir / "desktop-latest.json") << R"({"version":"from-dir"})";
  std::ofstream(dir / "pool" / "a.deb") << "deb bytes";
  std::ofstream(fs::path(std::getenv("HOME")) / "outside.txt") << "not served";
  options_.installer_dir = dir;
  restart();

  EXPECT_EQ(get("/installer/desktop-latest.json", std::nullopt).body, R"({"version":"from-dir"})");
  EXPECT_EQ(get("/installer/pool/a.deb", std::nullopt).body, "deb bytes");
  EXPECT_EQ(get("/installer/pool", std::nullopt).status, 404);  // a directory
  EXPECT_EQ(get("/installer/..%2Foutside.txt", std::nullopt).status, 404);
  EXPECT_EQ(get("/installer/%2E%2E/outside.txt", std::nullopt).status, 404);
  service_->set_installer_file("desktop-latest.json", R"({"version":"set"})");
  EXPECT_EQ(get("/installer/desktop-latest.json", std::nullopt).body, R"({"version":"set"})");
}

}  // namespace
}  // namespace fake_service::tests

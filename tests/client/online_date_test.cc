// The online date, in process, against a stand-in web server in the test's namespace:
// what curl's output yields, curl failing, a stop request during a curl run, and the
// check before a connect attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/client_harness.h"
#include "client/date_server.h"
#include "client/startup.h"
#include "netns/netns_test.h"

namespace vpn::client_test {
namespace {

class OnlineDate : public ::testing::Test {
 protected:
  void SetUp() override {
    VPN_REQUIRE_NETNS();
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    stop_requested = 0;
  }
  void TearDown() override {
    ::unsetenv("VPN_DATE_URL");
    stop_requested = 0;
  }
  static void use(const std::string &url) { ::setenv("VPN_DATE_URL", url.c_str(), 1); }
};

TEST_F(OnlineDate, WhatTheResponseYields) {
  const std::string ok = "Thu, 05 Jun 2025 23:59:59 GMT";
  struct Case {
    const char *what;
    std::string response;
    const char *date;  // null: failure
  } cases[] = {
      {"a Date header", date_response(ok), "05.06.2025"},
      {"in capitals", "HTTP/1.1 200 OK\r\nDATE: " + ok + "\r\n\r\n", "05.06.2025"},
      {"a tab before the value", "HTTP/1.1 200 OK\r\ndate:\t " + ok + "\r\n\r\n", "05.06.2025"},
      {"the first of two", "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nDate: " + ok + "\r\n\r\n",
       "01.01.2024"},
      {"any status", "HTTP/1.1 404 Not Found\r\nDate: " + ok + "\r\n\r\n", "05.06.2025"},
      {"X-Date only", "HTTP/1.1 200 OK\r\nX-Date: " + ok + "\r\n\r\n", nullptr},
      {"no Date header", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", nullptr},
      {"a Date that is no date", "HTTP/1.1 200 OK\r\nDate: tomorrow\r\n\r\n", nullptr},
      {"an empty Date", "HTTP/1.1 200 OK\r\nDate:\r\n\r\n", nullptr},
      {"not HTTP at all", "SSH-2.0-x\r\n", nullptr},  // curl exits non-zero
  };
  for (const auto &c : cases) {
    // A new server for each case, so accepted() counts this case's fetch alone.
    DateServer server(c.response);
    use(server.url());
    // Ten characters of DD.MM.YYYY and the NUL fill it exactly.
    char out[11] = "unchanged";
    const int r = fetch_online_date(out, sizeof out);
    // Checked for the failing cases too: it shows that curl did connect, so the failure comes from
    // the response.
    EXPECT_EQ(server.accepted(), 1) << c.what;
    if (c.date == nullptr) {
      EXPECT_EQ(r, -1) << c.what;
    } else {
      EXPECT_EQ(r, 0) << c.what;
      EXPECT_STREQ(out, c.date) << c.what;
    }
  }
}

// Goes through failures that must come before any connection, then ends with a success on the same
// server. The count of accepted connections therefore stays 0 until the last fetch.
TEST_F(OnlineDate, FailuresWithoutAServerOrWithoutCurl) {
  char out[11];
  use(closed_port_url());
  EXPECT_EQ(fetch_online_date(out, sizeof out), -1);

  DateServer server(date_response("Thu, 05 Jun 2025 23:59:59 GMT"));
  use(server.url());
  EXPECT_EQ(fetch_online_date(out, 10), -1);  // no room for the date and its NUL
  EXPECT_EQ(fetch_online_date(nullptr, 11), -1);
  // substr(4) cuts "http" off and keeps "://", host and port, so only the scheme differs.
  use("ftp" + server.url().substr(4));  // the same server, but not an http URL
  EXPECT_EQ(fetch_online_date(out, sizeof out), -1);
  EXPECT_EQ(server.accepted(), 0) << "curl ran for URLs it must not be given";

  use(server.url());
  const char *path = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(fetch_online_date(out, sizeof out), -1);
  ::setenv("PATH", saved.c_str(), 1);
  // With PATH restored the same call succeeds, so the failure above was due to PATH alone.
  EXPECT_EQ(fetch_online_date(out, sizeof out), 0);
  EXPECT_EQ(server.accepted(), 1);
}

// curl waits up to 10 s for a server that never answers; a stop request must not.
TEST_F(OnlineDate, StopRequestEndsTheCurlRun) {
  DateServer server("", /*hold=*/true);
  use(server.url());
  // Waits for the connection before raising the flag, so the stop arrives while curl is running.
  // The 20 s limit lets the thread end, and the join return, even if curl never connects.
  std::thread stopper([&server] {
    if (wait_until([&server] { return server.accepted() > 0; }, 20)) stop_requested = 1;
  });
  const auto t0 = std::chrono::steady_clock::now();
  char out[11];
  const int r = fetch_online_date(out, sizeof out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // end the whole process.
  stopper.join();
  EXPECT_EQ(r, -1);
  ASSERT_EQ(server.accepted(), 1);
  // Half of curl's own 10 s limit, so a fetch that merely ran into that limit fails here.
  EXPECT_LT(seconds, 5.0) << "the fetch outlived the stop request";
  // Polled, since the server thread notices the closed connection a little later than the fetch
  // returns.
  EXPECT_TRUE(wait_until([&server] { return server.peers_gone() == 1; }, 5)) << "curl was left running";

  // Already stopped: no curl at all.
  EXPECT_EQ(fetch_online_date(out, sizeof out), -1);
  // stop_requested is still 1 from the stopper thread, and the count shows that no second
  // connection was made.
  EXPECT_EQ(server.accepted(), 1);
}

// The server says 5 June: a key of that day proceeds and a key of 4 June is refused. The same 4
// June key proceeds with a warning when the date can't be fetched, so only a proven mismatch
// blocks the connection.
TEST_F(OnlineDate, KeyDateCheckBeforeConnect) {
  DateServer server(date_response("Thu, 05 Jun 2025 10:00:00 GMT"));
  struct Case {
    std::string url;
    const char *key_date;
    int verdict;
    std::string err;
  } cases[] = {
      {server.url(), "05.06.2025", CLIENT_KEY_DATE_PROCEED, ""},
      {server.url(), "04.06.2025", CLIENT_KEY_DATE_REFUSE,
       "[client] date mismatch: key=04.06.2025 online=05.06.2025, refusing to connect\n"},
      {closed_port_url(), "04.06.2025", CLIENT_KEY_DATE_PROCEED,
       "[client] warning: online date check failed (curl/date unavailable), proceeding anyway\n"},
  };
  for (const auto &c : cases) {
    use(c.url);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client_verify_key_date(c.key_date), c.verdict) << c.key_date;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // Stopped meanwhile: neither the warning nor a connect attempt.
  use(server.url());
  // Same server and key date as the first case, which proceeded; the flag alone turns the verdict
  // into a refusal, with nothing printed.
  stop_requested = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(client_verify_key_date("05.06.2025"), CLIENT_KEY_DATE_REFUSE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vpn::client_test

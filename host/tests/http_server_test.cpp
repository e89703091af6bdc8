// The HTTP host's application: routes, the Bearer gate in front of /mcp, the listener address
// and the transport settings.
#include "host/web/http_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/tests/store_support.hpp"
#include "host/tools/stores.hpp"
#include "host/web/assets.hpp"
#include "host/web/views.hpp"

namespace host {
namespace {

using aws::dynamodb::AttributeMap;
using aws::dynamodb::AttributeValue;
using test_support::secret_token;

const std::string kKey(64, '1');

http::Request make_request(std::string method, std::string target,
                           std::vector<http::Header> headers = {}, std::string body = {}) {
  http::Request request;
  request.method = std::move(method);
  request.path = target.substr(0, target.find('?'));
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

TEST(BindAddr, SocketAddressesOrTheDefault) {
  const struct {
    std::optional<std::string> value;
    std::string address;
  } cases[] = {
      {std::nullopt, "127.0.0.1:8093"},
      {"", "127.0.0.1:8093"},
      {"localhost:9000", "127.0.0.1:8093"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:0", "[::]:0"},
      {"192.0.2.7:65535", "192.0.2.7:65535"},
      {"garbage", "127.0.0.1:8093"},
      {" 0.0.0.0:8080", "127.0.0.1:8093"},
      {"0.0.0.0:8080 ", "127.0.0.1:8093"},
      {"0.0.0.0", "127.0.0.1:8093"},
      {"0.0.0.0:", "127.0.0.1:8093"},
      {"0.0.0.0:65536", "127.0.0.1:8093"},
      {"0.0.0.0:+80", "127.0.0.1:8093"},
      {"0.0.0.0:-1", "127.0.0.1:8093"},
      {"::1:8080", "127.0.0.1:8093"},
      {"[::1]", "127.0.0.1:8093"},
      {"[127.0.0.1]:8080", "127.0.0.1:8093"},
      {"1.2.3:8080", "127.0.0.1:8093"},
      {"1.2.3.256:8080", "127.0.0.1:8093"},
      {"\xff:8080", "127.0.0.1:8093"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env{{"LARCH_MCP_HTTP_BIND", c.value}};
    EXPECT_EQ(address_text(bind_addr()), c.address) << (c.value ? *c.value : "unset");
  }
}

TEST(StreamableConfig, NormalAndLambdaColumns) {
  const mcp::StreamableHttpConfig normal = streamable_http_config_for(false);
  EXPECT_EQ(normal.allowed_hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_TRUE(normal.stateful_mode);
  EXPECT_FALSE(normal.json_response);
  const mcp::StreamableHttpConfig lambda = streamable_http_config_for(true);
  EXPECT_TRUE(lambda.allowed_hosts.empty());
  EXPECT_FALSE(lambda.stateful_mode);
  EXPECT_TRUE(lambda.json_response);
  for (const auto& config : {normal, lambda}) {
    EXPECT_TRUE(config.allowed_origins.empty());
    EXPECT_EQ(config.sse_keep_alive, std::chrono::seconds(15));
    EXPECT_EQ(config.sse_retry, std::chrono::seconds(3));
    EXPECT_EQ(config.body_limit, 4194304u);
  }

  const struct {
    std::optional<std::string> value;
    bool lambda;
  } cases[] = {
      {std::nullopt, false},
      {"", true},
      {"larch-mcp-fn", true},
      {"\xc3\x28", false},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env{{"AWS_LAMBDA_FUNCTION_NAME", c.value}};
    EXPECT_EQ(streamable_http_config().json_response, c.lambda) << c.value.value_or("unset");
    EXPECT_EQ(streamable_http_config().stateful_mode, !c.lambda) << c.value.value_or("unset");
  }
}

// The application on a server of the test's own stores, with tokens held in memory.
class App : public test_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env_.set("TENANT_ID", "theological-studies");
    env_.set("LARCH_TENANT_SERVICE_SIGNING_KEY", kKey);
    env_.set("LARCH_API_URL", "http://127.0.0.1:9");
    env_.set("AWS_LAMBDA_FUNCTION_NAME", std::nullopt);
    for (const auto& [token, canonical] :
         {std::pair{valid_, "acct-1"}, {inner_, "acct-2"}, {non_ascii_, "acct-3"}}) {
      stores_->tokens->memory().with([&](auto& rows) {
        rows[bearer_auth::hash_secret(token)] = TokenStore::MemoryToken{canonical, {}, {}};
      });
    }
  }

  http::Router build(bool lambda) {
    auto server = LarchMcpServer::from_env_http(stores_);
    EXPECT_TRUE(server);
    return app_with_streamable_config(std::move(*server), streamable_http_config_for(lambda));
  }

  http::Response send(const http::Router& router, http::Request request) {
    return runtime_.block_on(router.handle(std::move(request)));
  }

  static void expect_unauthorized(const http::Response& r, const std::string& what) {
    EXPECT_EQ(r.status, 401u) << what;
    EXPECT_EQ(r.body, "unauthorized") << what;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_FALSE(r.header("WWW-Authenticate")) << what;
    EXPECT_EQ(r.stream, nullptr) << what;
  }

  // The process's current runtime while the test runs, as the table lookups need one.
  common::Runtime runtime_;
  std::shared_ptr<Stores> stores_ = std::make_shared<Stores>();
  std::string valid_ = secret_token("gate-valid-token");
  std::string inner_ = secret_token("gate inner token");
  std::string non_ascii_ = secret_token("gate-t\xc3\xb6ken");
};

TEST_F(App, SiteRoutesAnswerGetAndHead) {
  const http::Router router = build(false);
  const struct {
    std::string path;
    std::string content_type;
    std::string body;
  } routes[] = {
      {"/health", "application/json", R"({"status":"ok"})"},
      {"/", "text/html; charset=utf-8", views::home_html()},
      {"/integrate", "text/html; charset=utf-8", views::integrate_html()},
      {"/how-it-works", "text/html; charset=utf-8", views::how_it_works_html()},
      {"/static/app.css", "text/css; charset=utf-8", std::string(assets::app_css().bytes)},
      {"/static/favicon.svg", "image/svg+xml", std::string(assets::favicon_svg().bytes)},
      {"/static/kestrel_icon.png", "image/png", std::string(assets::kestrel_icon_png().bytes)},
      {"/static/kestrel-logo.svg", "image/svg+xml", std::string(assets::kestrel_logo_svg().bytes)},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    http::Response r = send(router, make_request("GET", route.path));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), route.content_type);
    // Compared as a whole without printing it: the icon is binary.
    EXPECT_TRUE(r.body == route.body) << r.body.size() << " bytes";
    EXPECT_FALSE(r.header("Set-Cookie"));
    EXPECT_FALSE(r.header("Cache-Control"));
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));

    // HEAD is answered as GET; the server leaves the body off the wire.
    r = send(router, make_request("HEAD", route.path));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), route.content_type);

    for (const char* method : {"POST", "PUT", "DELETE"}) {
      r = send(router, make_request(method, route.path));
      EXPECT_EQ(r.status, 405u) << method;
      EXPECT_EQ(r.header("Allow"), "GET, HEAD") << method;
      EXPECT_EQ(r.body, "") << method;
    }
  }
  // A query string does not change the route.
  EXPECT_EQ(send(router, make_request("GET", "/health?probe=1")).body, R"({"status":"ok"})");
  for (const char* path : {"/health/", "/static/unknown.css", "/static", "/Health", "/mcpx",
                           "/integrate/", "/static/app.css/x"}) {
    for (const char* method : {"GET", "POST"}) {
      const http::Response r = send(router, make_request(method, path));
      EXPECT_EQ(r.status, 404u) << method << " " << path;
      EXPECT_EQ(r.body, "") << method << " " << path;
    }
  }
}

TEST_F(App, GateRefusesEveryRequestWithoutAResolvedBearerToken) {
  const http::Router router = build(false);
  using Headers = std::vector<http::Header>;
  const struct {
    const char* what;
    Headers headers;
    bool passes;
  } cases[] = {
      {"no header", {}, false},
      {"Basic", {{"Authorization", "Basic Z2F0ZS12YWxpZC10b2tlbjo="}}, false},
      {"scheme alone", {{"Authorization", "Bearer"}}, false},
      {"scheme and blanks", {{"Authorization", "Bearer   "}}, false},
      {"run together", {{"Authorization", "Bearer" + valid_}}, false},
      {"unknown token", {{"Authorization", "Bearer gate-unknown"}}, false},
      {"first header wins (unknown)",
       {{"Authorization", "Bearer gate-unknown"}, {"Authorization", "Bearer " + valid_}},
       false},
      {"byte above 127", {{"Authorization", "Bearer " + non_ascii_}}, false},
      {"control byte", {{"Authorization", "Bearer " + valid_ + "\x01"}}, false},
      {"part of a token with a blank", {{"Authorization", "Bearer gate"}}, false},
      {"valid", {{"Authorization", "Bearer " + valid_}}, true},
      {"lower-case scheme", {{"authorization", "bearer " + valid_}}, true},
      {"upper-case scheme", {{"AUTHORIZATION", "BEARER " + valid_}}, true},
      {"blanks around", {{"Authorization", "  Bearer   " + valid_ + "  "}}, true},
      {"tab", {{"Authorization", "Bearer\t" + valid_}}, true},
      {"first header wins (valid)",
       {{"Authorization", "Bearer " + valid_}, {"Authorization", "Bearer gate-unknown"}},
       true},
      {"inner blank resolved whole", {{"Authorization", "Bearer " + inner_}}, true},
  };
  for (const auto& c : cases) {
    // Neither Host nor Accept nor Content-Type: whatever passes the gate meets the transport's
    // first check, the missing Host.
    for (const auto& [method, target] : {std::pair{"POST", "/mcp"},
                                         {"GET", "/mcp"},
                                         {"DELETE", "/mcp/session"},
                                         {"PUT", "/mcp/"}}) {
      const std::string what = std::string(c.what) + ", " + method + " " + target;
      const http::Response r = send(router, make_request(method, target, c.headers, "{}"));
      if (c.passes) {
        EXPECT_EQ(r.status, 400u) << what;
        EXPECT_EQ(r.body, "Bad Request: missing Host header") << what;
      } else {
        expect_unauthorized(r, what);
      }
    }
  }
}

TEST_F(App, GateChecksComeBeforeTheTransportChecks) {
  const http::Router router = build(false);
  // Requests the transport would refuse for their Host, Accept, Content-Type or session.
  const std::vector<http::Request> requests = {
      make_request("POST", "/mcp", {{"Host", "example"}}, "{}"),
      make_request("POST", "/mcp", {{"Host", "localhost"}, {"Accept", "text/html"}}, "{}"),
      make_request("POST", "/mcp",
                   {{"Host", "localhost"},
                    {"Accept", "application/json, text/event-stream"},
                    {"Content-Type", "text/plain"}},
                   "{}"),
      make_request("POST", "/mcp",
                   {{"Host", "localhost"},
                    {"Accept", "application/json, text/event-stream"},
                    {"Content-Type", "application/json"},
                    {"Mcp-Session-Id", "no-such-session"}},
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      make_request("GET", "/mcp", {{"Host", "localhost"}, {"Accept", "text/event-stream"}}),
      make_request("OPTIONS", "/mcp", {{"Host", "localhost"}}),
  };
  for (const auto& request : requests) {
    const std::string what =
        request.method + " with " + std::to_string(request.headers.size()) + " headers";
    expect_unauthorized(send(router, request), what + ", no token");
    http::Request wrong = request;
    wrong.headers.push_back({"Authorization", "Bearer gate-unknown"});
    expect_unauthorized(send(router, wrong), what + ", unknown token");
  }

  // With a valid token the same requests meet the transport's own answers.
  const std::string bearer = "Bearer " + valid_;
  const struct {
    std::size_t request;
    unsigned status;
  } passed[] = {{0, 403}, {1, 406}, {2, 415}, {3, 404}};
  for (const auto& p : passed) {
    http::Request request = requests[p.request];
    request.headers.push_back({"Authorization", bearer});
    EXPECT_EQ(send(router, request).status, p.status) << p.request;
  }
}

TEST_F(App, ValidTokenReachesTheMcpServiceOfTheChosenConfiguration) {
  const std::string bearer = "Bearer " + valid_;
  const http::Router lambda = build(true);
  // On Lambda: no sessions, so GET is not allowed, and any Host is accepted.
  http::Response r =
      send(lambda, make_request("GET", "/mcp", {{"Host", "example"}, {"Authorization", bearer}}));
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("Allow"), "POST");

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  const std::vector<http::Header> post_headers = {{"Host", "larch.lambda-url.example"},
                                                  {"Accept", "application/json, text/event-stream"},
                                                  {"Content-Type", "application/json"},
                                                  {"Authorization", bearer}};
  r = send(lambda, make_request("POST", "/mcp", post_headers, initialize));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("instructions")"), std::string::npos) << r.body;

  // The normal configuration keeps to the loopback names and offers sessions.
  const http::Router normal = build(false);
  r = send(normal, make_request("POST", "/mcp", post_headers, initialize));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "Forbidden: Host header is not allowed");
  r = send(normal,
           make_request("PUT", "/mcp", {{"Host", "127.0.0.1:8093"}, {"Authorization", bearer}}));
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("Allow"), "GET, POST, DELETE");
}

TEST_F(App, GateResolvesTokensFromTheTokensTable) {
  test_support::dynalite();
  env_.set("MCP_TOKENS_TABLE", test_support::kTokens);
  const std::string token = secret_token("gate-table-token");
  const std::string revoked = secret_token("gate-table-revoked");
  for (const auto& [t, status] : {std::pair{token, "active"}, {revoked, "revoked"}}) {
    AttributeMap item{{"canonical_id", AttributeValue::s("acct-table")},
                      {"sk", AttributeValue::s(token_store::sk_for_secret(t))},
                      {"status", AttributeValue::s(status)}};
    ASSERT_TRUE(test_support::raw_dynamo().put_item({test_support::kTokens, item, {}, {}, {}}));
  }
  const http::Router router = build(false);
  const struct {
    std::string token;
    bool passes;
  } cases[] = {{token, true}, {revoked, false}, {valid_, false}};  // the memory map is not asked
  for (const auto& c : cases) {
    const http::Response r =
        send(router, make_request("POST", "/mcp", {{"Authorization", "Bearer " + c.token}}));
    if (c.passes) {
      EXPECT_EQ(r.status, 400u) << c.token;
    } else {
      expect_unauthorized(r, c.token);
    }
  }
}

}  // namespace
}  // namespace host

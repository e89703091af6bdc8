/*
 * Tests the tool server with its backend out of reach, so what is checked is decided without a
 * working backend. Some tests talk to it as a client would: a Connection performs the handshake in
 * its constructor, then sends one JSON message at a time and parses the reply. Others skip the
 * session and bind arguments through the tool router or decode them directly, which shows the bare
 * error texts. The server takes its settings from process-wide environment variables, so
 * offline_server sets these before building it.
 */
#include "host/tools/mcp_handler.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/tools/tool_names.hpp"
#include "mcp/session.hpp"

namespace host {
namespace {

namespace json = common::json;

// Accepts what the session sends on its own and drops it; the tests look only at the replies to
// their requests.
class NoPeer : public mcp::Peer {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

// A server whose backend is a closed loopback port: every backend call fails at once.
LarchMcpServer offline_server() {
  ::setenv("LARCH_TENANT_SERVICE_SIGNING_KEY", std::string(64, '7').c_str(), 1);
  ::setenv("LARCH_API_URL", "http://127.0.0.1:9", 1);
  auto server = LarchMcpServer::from_env(std::make_shared<const Stores>());
  // Throws because the ASSERT macros cannot be used in a function that returns a value.
  if (!server) throw std::runtime_error("cannot build the server");
  return std::move(*server);
}

// The server behind an initialized MCP connection.
struct Connection {
  mcp::Session session{std::make_shared<LarchMcpServer>(offline_server()),
                       std::make_shared<NoPeer>()};
  common::Runtime runtime;

  Connection() {
    exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
             R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  }

  // receive either answers at once or hands back pending work, which run turns into a coroutine
  // that block_on finishes here. Only requests fit: a message without a reply leaves nothing to
  // parse and fails the check.
  json::Document exchange(const std::string& message) {
    mcp::Session::Step step = session.receive(message);
    std::string reply;
    if (step.reply) reply = *step.reply;
    if (step.pending) {
      auto task = session.run(std::move(*step.pending));
      reply = runtime.block_on(std::move(task)).value_or("");
    }
    auto doc = json::Document::parse(reply);
    EXPECT_TRUE(doc) << reply;
    return std::move(*doc);
  }

  // The arguments are pasted in as raw JSON, so a test can send what a typed client could not,
  // such as an array or a number beyond 64 bits. The name is not escaped and must hold no quotes.
  json::Document call(const std::string& name, const std::string& arguments) {
    return exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                    R"(","arguments":)" + arguments + "}}");
  }
};

std::string str(json::Element e) {
  std::string_view s;
  // Returns a marker instead of failing, so the comparison in the test reports the mismatch
  // itself.
  if (e.get_string().get(s) != simdjson::SUCCESS) return "<not a string>";
  return std::string(s);
}

TEST(LarchMcpServer, DescribesItselfAsAToolsOnlyServerWithTheInstructions) {
  Connection c;
  // A second initialize on the same session is answered in full, with the version it asks for:
  // 2025-06-18 here, after 2025-11-25 in the constructor.
  auto d = c.exchange(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                      R"({"protocolVersion":"2025-06-18","capabilities":{}}})");
  const auto r = d.root()["result"];
  EXPECT_EQ(str(r["protocolVersion"]), "2025-06-18");
  EXPECT_EQ(json::minified(r["capabilities"]), R"({"tools":{}})");
  EXPECT_EQ(str(r["instructions"]),
            "KESTREL governed retrieval. library lists the catalog (no debit). survey_veins "
            "inventories the vein library in one call (no debit). Search uses Cadence Lines\u2122 "
            "(all_results skips contour). Walk neighbors with fetch(isa) using prev_isa/next_isa "
            "on each BlockPacket. Only treat quote text as authoritative when verification_status "
            "is passed or quotable is true.");
}

TEST(LarchMcpServer, ListsTheFourToolsByNameWithDescriptionsAndSchemas) {
  Connection c;
  auto d = c.exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  json::Array tools;
  ASSERT_EQ(d.root()["result"]["tools"].get_array().get(tools), simdjson::SUCCESS);
  std::vector<std::string> names;
  for (const json::Element t : tools) {
    names.push_back(str(t["name"]));
    // Exactly name, description and inputSchema: no title, output schema or annotations.
    json::Object o = t.get_object().value();
    std::vector<std::string> keys;
    for (const auto m : o) keys.emplace_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
  // Compared as a list, so the alphabetical order is checked as well.
  EXPECT_EQ(names, (std::vector<std::string>{"fetch", "library", "search", "survey_veins"}));

  auto tool = [&](std::string_view name) {
    for (const json::Element t : tools)
      if (str(t["name"]) == name) return t;
    return json::Element{};
  };
  EXPECT_EQ(json::minified(tool("library")["inputSchema"]), R"({"type":"object","properties":{}})");
  EXPECT_EQ(str(tool("fetch")["description"]),
            "Fetch one block by ISA (isa_v1:...). Returns a single BlockPacket or an error. Walk "
            "with prev_isa/next_isa from the packet. Only quote when quotable is true.");

  const auto search = tool("search")["inputSchema"];
  EXPECT_EQ(str(search["$schema"]), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(str(search["type"]), "object");
  EXPECT_EQ(json::minified(search["required"]), R"(["q"])");
  EXPECT_EQ(json::minified(search["properties"]["all_results"]["default"]), "false");
  // Optional arguments admit null as well as absence. A plain integer does this with a list of
  // types, an enum with anyOf, since its definition sits behind a reference.
  EXPECT_EQ(json::minified(search["properties"]["max_chain"]["type"]), R"(["integer","null"])");
  EXPECT_EQ(str(search["properties"]["max_chain"]["format"]), "uint32");
  EXPECT_EQ(json::minified(search["properties"]["preprocessing"]["anyOf"]),
            R"([{"$ref":"#/$defs/PreprocessingArg"},{"type":"null"}])");
  EXPECT_EQ(str(search["properties"]["preprocessing"]["description"]),
            "Optional search preprocessing: `direct` (default) or `hyde`.\nCopied onto the Larch "
            "body. MCP does not write a hypothetical answer.\n\nr[impl "
            "integrator.mcp.tools.preprocessing]");
  const auto variants = search["$defs"]["PreprocessingArg"]["oneOf"];
  EXPECT_EQ(str(variants.at(0)["const"]), "direct");
  EXPECT_EQ(str(variants.at(1)["const"]), "hyde");
  EXPECT_EQ(str(variants.at(1)["description"]),
            "Larch writes a hypothetical answer and embeds that text.");

  const auto survey = tool("survey_veins")["inputSchema"];
  // NO_SUCH_FIELD means the member is absent: with no required argument the list is left out and
  // not written as [].
  EXPECT_EQ(survey["required"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(survey["title"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(survey["description"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(str(survey["properties"]["rows"]["format"]), "uint");
  EXPECT_EQ(str(survey["properties"]["min_size_bytes"]["format"]), "uint64");
  EXPECT_EQ(json::minified(survey["properties"]["cursor"]["type"]), R"(["string","null"])");
  EXPECT_EQ(json::minified(tool("fetch")["inputSchema"]["required"]), R"(["isa"])");
}

// The errors here are the bare texts; through tools/call the same ones arrive behind "failed to
// deserialize parameters: ".
TEST(LarchMcpServer, DecodesArgumentsOrNamesWhatIsWrong) {
  const LarchMcpServer server = offline_server();
  const ToolRouter router = LarchMcpServer::tool_router();
  // Limits are tried one step outside: 4294967296 is 2^32, one more than max_chain can hold, and
  // -1 lies below zero. null is accepted for max_chain and preprocessing but not for all_results,
  // which may be left out but must be a boolean when given. Unknown keys are ignored.
  struct Case {
    std::string tool, arguments;
    std::string error;  // empty: decodes
  } cases[] = {
      {"search", R"({"q":"grace"})", ""},
      {"search", R"({"q":"grace","all_results":true,"max_chain":0,"preprocessing":"hyde"})", ""},
      {"search", R"({"q":"grace","max_chain":null,"preprocessing":null,"extra":[1]})", ""},
      {"search", R"({})", "missing key `q`"},
      {"search", R"({"q":7})", "q: expected string, found integer"},
      {"search", R"({"q":"x","preprocessing":"fancy"})",
       "preprocessing: unknown variant `fancy`, expected `direct` or `hyde`"},
      {"search", R"({"q":"x","preprocessing":1})", "preprocessing: expected string, found integer"},
      {"search", R"({"q":"x","max_chain":-1})", "max_chain: -1 is out of range for u32"},
      {"search", R"({"q":"x","max_chain":4294967296})",
       "max_chain: 4294967296 is out of range for u32"},
      {"search", R"({"q":"x","all_results":null})", "all_results: expected boolean, found null"},
      {"fetch", R"({"isa":"isa_v1:x"})", ""},
      {"fetch", R"({})", "missing key `isa`"},
      {"survey_veins", R"({})", ""},
      {"survey_veins", R"({"rows":0,"min_size_bytes":1,"cursor":"c"})", ""},
      {"survey_veins", R"({"rows":-1})", "rows: -1 is out of range for u64"},
      {"survey_veins", R"({"rows":1.5})", "rows: expected u64, found a fractional number"},
      {"survey_veins", R"({"cursor":5})", "cursor: expected string, found integer"},
      {"library", R"({"anything":[1,2,{}]})", ""},
  };
  for (const auto& c : cases) {
    auto doc = json::Document::parse(c.arguments);
    ASSERT_TRUE(doc);
    const std::optional<json::Element> args = doc->root();
    // Binding decodes the arguments; the test never runs the tool, so the dead backend plays no
    // part.
    auto bound = router.at(c.tool).bind(server, args, mcp::RequestContext{});
    if (c.error.empty()) {
      EXPECT_TRUE(bound) << c.tool << " " << c.arguments << ": " << bound.error();
    } else {
      // Has to stop the test if binding succeeded, because error() may only be read on a failure.
      ASSERT_FALSE(bound) << c.tool << " " << c.arguments;
      EXPECT_EQ(bound.error(), c.error) << c.tool << " " << c.arguments;
    }
  }
  // Absent arguments read as the empty object.
  EXPECT_FALSE(router.at("search").bind(server, std::nullopt, mcp::RequestContext{}));
  // Without arguments a tool binds if it has no required key, unlike search, which needs q.
  EXPECT_TRUE(router.at("survey_veins").bind(server, std::nullopt, mcp::RequestContext{}));
  EXPECT_TRUE(router.at("library").bind(server, std::nullopt, mcp::RequestContext{}));
}

TEST(LarchMcpServer, SearchArgumentsReadBackWithTheirDefaults) {
  auto r = json::decode<SearchRequest>(R"({"q":" two words ","max_chain":0,"x":1})");
  ASSERT_TRUE(r);
  // The blanks around q are kept, and a max_chain of 0 stays apart from an absent one, which reads
  // as nullopt.
  EXPECT_EQ(*r, (SearchRequest{" two words ", false, 0u, std::nullopt}));
  auto h = json::decode<SearchRequest>(R"({"q":"a","all_results":true,"preprocessing":"direct"})");
  ASSERT_TRUE(h);
  // An explicit direct is stored as such and not folded into the unset default.
  EXPECT_EQ(*h, (SearchRequest{"a", true, std::nullopt, PreprocessingArg::Direct}));
}

// An unknown tool or undecodable arguments give a JSON-RPC error with code -32602, invalid params;
// a tool that fails gives a normal result with isError true. An old name proves that it was mapped
// by the error it gets: larch_search with {} is told about the missing q, not that the tool was
// not found.
TEST(LarchMcpServer, CallsMapLegacyNamesAndKeepProtocolErrorsApartFromToolErrors) {
  Connection c;
  // 100000000000000000000 is above the u64 limit of 18446744073709551615, and 1e400 is beyond a
  // double. Both fail as the value of a known key, yet do no harm in an ignored one. A malformed
  // isa is refused with 400 and not with "client: ", so it is caught before the backend is called.
  struct Case {
    std::string name, arguments;
    std::int64_t code;  // 0: a tool result
    std::string message;
  } cases[] = {
      {"nope", "{}", -32602, "tool not found"},
      {"Search", R"({"q":"x"})", -32602, "tool not found"},
      {"larch_search", "{}", -32602, "failed to deserialize parameters: missing key `q`"},
      {"search", R"({"q":"x","preprocessing":"HYDE"})", -32602,
       "failed to deserialize parameters: preprocessing: unknown variant `HYDE`, expected "
       "`direct` or `hyde`"},
      {"larch_get", "{}", -32602, "failed to deserialize parameters: missing key `isa`"},
      {"survey_veins", R"({"rows":100000000000000000000})", -32602,
       "failed to deserialize parameters: rows: 100000000000000000000 is out of range for u64"},
      {"survey_veins", R"({"min_size_bytes":1e400})", -32602,
       "failed to deserialize parameters: min_size_bytes: expected u64, found a fractional number"},
      // Arguments that are not an object fail the decode like any other bad arguments...
      {"search", "[1]", -32602, "failed to deserialize parameters: expected object, found array"},
      {"fetch", R"("isa_v1:")", -32602,
       "failed to deserialize parameters: expected object, found string"},
      {"survey_veins", "7", -32602,
       "failed to deserialize parameters: expected object, found integer"},
      // ...except for the catalog, which takes none and ignores whatever comes.
      {"library", "[1]", 0, "client: "},
      {"larch_library", "false", 0, "client: "},
      // Tool failures are results: the backend is unreachable, the address malformed.
      {"larch_library", "{}", 0, "client: "},
      {"survey_veins", "{}", 0, "client: "},
      {"survey_veins", R"({"ignored":100000000000000000000,"also":[-1e400]})", 0, "client: "},
      {"fetch", R"({"isa":"isa_v1:"})", 0, "400 malformed isa"},
      {"larch_get", R"({"isa":"isa_v2:x"})", 0, "400 malformed isa"},
  };
  for (const auto& k : cases) {
    auto d = c.call(k.name, k.arguments);
    std::int64_t code = 0;
    // A tool result has no error member, so this read fails and code becomes 0, the table's mark
    // for a result.
    if (d.root()["error"]["code"].get_int64().get(code) != simdjson::SUCCESS) code = 0;
    EXPECT_EQ(code, k.code) << k.name;
    if (k.code != 0) {
      EXPECT_EQ(str(d.root()["error"]["message"]), k.message) << k.name;
    } else {
      EXPECT_EQ(json::minified(d.root()["result"]["isError"]), "true") << k.name;
      const std::string text = str(d.root()["result"]["content"].at(0)["text"]);
      // Only the start is compared, which leaves the wording of the connection failure open.
      EXPECT_TRUE(text.starts_with(k.message)) << k.name << ": " << text;
    }
  }
}

TEST(ToolNames, OlderNamesMapToTheCurrentOnes) {
  EXPECT_EQ(canonical_tool_name("larch_library"), "library");
  EXPECT_EQ(canonical_tool_name("larch_search"), "search");
  EXPECT_EQ(canonical_tool_name("larch_get"), "fetch");
  // A name that is not an old one passes through unchanged, known or not. larch_fetch is such a
  // name: the old name of fetch is larch_get, so the prefix is not simply stripped.
  for (std::string_view same : {"search", "fetch", "library", "survey_veins", "larch_fetch", ""})
    EXPECT_EQ(canonical_tool_name(same), same);
}

}  // namespace
}  // namespace host

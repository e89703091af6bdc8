/*
 * Starts the sandbox server as a child process, learns its address from the first line it prints,
 * and sends it control requests over HTTP. The constructor returns only once that line has
 * arrived, so `control` always has a base URL to build on.
 */
#include "tests/support/sandbox.hpp"

#include <stdexcept>

#include "http/client/curl_client.hpp"

namespace test_support {
namespace {

ChildProcess start_sandbox(const Sandbox::Options& o) {
  // Port 0 lets the system pick a free port, which is why the address has to be read back from the
  // output.
  std::vector<std::string> argv{
      "node", source_root() + "/sandbox/server.mjs", "--host", "127.0.0.1", "--port", "0"};
  for (const auto& t : o.tenants) {
    argv.push_back("--tenant");
    argv.push_back(t);
  }
  for (const auto& s : o.seeds_hex) {
    argv.push_back("--seed-hex");
    argv.push_back(s);
  }
  if (!o.corpus.empty()) {
    argv.push_back("--corpus");
    argv.push_back(o.corpus);
  }
  return ChildProcess::start(argv);
}

}  // namespace

Sandbox::Sandbox(const Options& options) : process_(start_sandbox(options)) {
  const auto line = process_.read_line(std::chrono::seconds(30));
  const std::string prefix = "listening on ";
  if (!line || !line->starts_with(prefix))
    throw std::runtime_error("sandbox did not start: " + line.value_or("(no output)"));
  base_url_ = line->substr(prefix.size());
}

std::string Sandbox::control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  http::ClientRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(10);
  auto r = http::perform(req);
  // No answer at all is reported apart from an answer outside 200 to 299.
  if (!r) throw std::runtime_error("sandbox control " + path + ": " + r.error().description);
  if (r->status < 200 || r->status > 299)
    throw std::runtime_error("sandbox control " + path + ": " + std::to_string(r->status) + " " +
                             r->body);
  return r->body;
}

}  // namespace test_support

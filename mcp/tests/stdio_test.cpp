/*
 * Runs serve_stdio on real file descriptors and checks what a client would see: order of answers,
 * handling of bad lines, and how serving ends. For most tests Harness starts the server on its own
 * thread between two pipes; the test writes lines, takes answers with read_line and breaks them
 * into fields with read_message. Tests that need an open session call initialize first, which also
 * consumes its answer. Closing the input is what lets the server end, so finish does that before
 * it collects the QuitReason or error.
 */
#include "mcp/stdio.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "mcp/tests/test_handler.hpp"

namespace mcp {
namespace {

namespace json = common::json;

// The server on a pair of pipes, driven from the test thread as a client would drive it.
class Harness {
 public:
  // Uses EXPECT for the pipes because a failing ASSERT returns from its function, which does not
  // compile in a constructor.
  explicit Harness(StdioOptions options = {}, std::shared_ptr<testing::TestHandler> handler =
                                                  std::make_shared<testing::TestHandler>()) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Element 0 of a pipe is the reading end and element 1 the writing end. The client therefore
    // writes in[1] and reads out[0], and the server gets the other two, whatever descriptors the
    // caller's options held.
    to_server_ = in[1];
    from_server_ = out[0];
    options.input_fd = in[0];
    options.output_fd = out[1];
    server_in_ = in[0];
    server_out_ = out[1];
    // The thread outlives the constructor, so options and handler are captured by value. It also
    // uses members through this, so they must be set before this line.
    result_ = std::async(std::launch::async, [this, options, handler] {
      auto task = serve_stdio(handler, options);
      auto r = runtime_.block_on(std::move(task));
      ::close(server_out_);  // the client sees the end of the output
      return r;
    });
  }
  ~Harness() {
    // Has to come first: a server still waiting for input would never end, and the wait below
    // would hang. After finish the future is no longer valid and the wait is skipped.
    close_input();
    if (result_.valid()) result_.wait();
    if (from_server_ >= 0) ::close(from_server_);
    ::close(server_in_);
  }

  void write(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // A pipe may take only part of the bytes, so the rest is offered again until nothing is
      // left.
      const ssize_t n = ::write(to_server_, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const std::string& line) { write(line + "\n"); }
  // The client stops reading: the server's writes fail from now on.
  void close_output() {
    ::close(from_server_);
    // Marks the descriptor as closed. Closing it again in the destructor could hit an unrelated
    // file that had since been given the same number.
    from_server_ = -1;
  }
  void close_input() {
    // May run twice, from finish or a test and then from the destructor; the -1 makes the second
    // call do nothing.
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  // One line of output, or empty at the end of the output.
  std::string read_line() {
    for (;;) {
      // One read may bring several lines or part of one, so bytes are kept between calls. After
      // reading "a\nb" this returns "a" and keeps "b" until its newline arrives.
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(from_server_, buf, sizeof buf);
      // End of output and a read error look the same, and an unfinished last line is not returned.
      // An empty line would also read as "", so tests treat "" as the end.
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Works once for each harness, because get empties the future. It blocks until the server has
  // answered what it still has to and returned.
  std::expected<QuitReason, StdioError> finish() {
    close_input();
    return result_.get();
  }
  void initialize() {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    // The answer is taken here so that the first read_line in a test belongs to the test's own
    // messages.
    const std::string answer = read_line();
    ASSERT_NE(answer.find(R"("protocolVersion":"2025-11-25")"), std::string::npos) << answer;
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

 private:
  // Declared before the future and so constructed before the thread that uses it and destroyed
  // after the future.
  common::Runtime runtime_;
  int to_server_ = -1, from_server_ = -1, server_in_ = -1, server_out_ = -1;
  std::string pending_;
  std::future<std::expected<QuitReason, StdioError>> result_;
};

// The parts of one output message that the tests compare. Absent parts stay empty, and error 0
// stands for no error.
struct Line {
  std::string id;      // minified id, empty for notifications and null ids
  std::string method;  // notifications
  std::string token;   // progress token of a notification
  std::int64_t error = 0;
  std::string message;  // of an error
  std::string text;     // first content text of a tool result
};

// Every output line must be one JSON-RPC message; anything else fails the test.
Line read_message(const std::string& raw) {
  Line l;
  auto d = json::Document::parse(raw);
  EXPECT_TRUE(d) << "not JSON on the output: " << raw;
  // The failure is already recorded; a blank Line lets the caller carry on without touching a
  // document that does not exist.
  if (!d) return l;
  const auto root = d->root();
  EXPECT_EQ(json::minified(root["jsonrpc"]), R"("2.0")") << raw;
  json::Element e;
  // The id keeps its JSON form: number 1 becomes 1, while the string two keeps its quotes. Tests
  // therefore look it up as R"("two")".
  if (root["id"].get(e) == simdjson::SUCCESS && !e.is_null()) l.id = json::minified(e);
  std::string_view s;
  // The view points into the document, which dies with this function; assigning it to a
  // std::string makes the copy that is returned.
  if (root["method"].get_string().get(s) == simdjson::SUCCESS) l.method = s;
  if (root["params"]["progressToken"].get(e) == simdjson::SUCCESS) l.token = json::minified(e);
  if (root["error"]["code"].get_int64().get(l.error) != simdjson::SUCCESS) l.error = 0;
  if (root["error"]["message"].get_string().get(s) == simdjson::SUCCESS) l.message = s;
  if (root["result"]["content"].at(0)["text"].get_string().get(s) == simdjson::SUCCESS) l.text = s;
  return l;
}

// Three calls are sent without waiting, the slowest first, so answering in order of arrival would
// fail the test.
TEST(Stdio, ConcurrentCallsAreAnsweredAsTheyFinishWithProgressFirst) {
  Harness h;
  h.initialize();
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
         R"("arguments":{"ms":700},"_meta":{"progressToken":1}}})");
  h.send(R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"slow",)"
         R"("arguments":{"ms":0},"_meta":{"progressToken":"t2"}}})");
  h.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo",)"
         R"("arguments":{"text":"three"}}})");

  std::vector<Line> lines;
  // Both maps hold positions in the list of received lines, so a smaller number means it came
  // earlier.
  std::map<std::string, std::size_t> answered_at, progress_at;
  // Counts distinct answered ids, not lines, since progress notifications are mixed in and their
  // number does not matter here.
  while (answered_at.size() < 3) {
    const std::string raw = h.read_line();
    ASSERT_FALSE(raw.empty()) << "output ended early";
    Line l = read_message(raw);
    if (l.method == "notifications/progress") {
      progress_at[l.token] = lines.size();
    } else {
      answered_at[l.id] = lines.size();
      EXPECT_EQ(l.error, 0) << raw;
    }
    lines.push_back(l);
  }
  // The long call started first but is answered last; each answer follows its own progress.
  EXPECT_GT(answered_at["1"], answered_at[R"("two")"]);
  EXPECT_GT(answered_at["1"], answered_at["3"]);
  // Checked before the lookups below, because operator[] on a missing key would insert position 0
  // and could make a comparison pass by accident.
  ASSERT_TRUE(progress_at.count("1") && progress_at.count(R"("t2")"));
  EXPECT_LT(progress_at["1"], answered_at["1"]);
  EXPECT_LT(progress_at[R"("t2")"], answered_at[R"("two")"]);
  EXPECT_EQ(lines[answered_at["1"]].text, "slept 700");
  EXPECT_EQ(lines[answered_at["3"]].text, "three");

  auto r = h.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QuitReason::InputClosed);
  // The server's end of the pipe is closed by now, so "" proves that no extra line followed the
  // three answers.
  EXPECT_EQ(h.read_line(), "");
}

TEST(Stdio, BadLinesAreAnsweredAndServingGoesOn) {
  StdioOptions options;
  // Small enough that the line with 10000 padding characters is too long, yet above the 4000 bytes
  // of nested brackets, which must fail in the parser and not on size.
  options.max_message_bytes = 4096;
  Harness h(options);
  h.initialize();
  // An id is returned only where the message could be read as an object with a usable id. The line
  // without jsonrpc is answered as 6, but the truncated ping with id 5 and the oversized line with
  // id 7 get null. A carriage return before the newline is accepted.
  struct Case {
    std::string line;
    std::int64_t code;
    std::string id;
  } cases[] = {
      {"this is not json", error_code::kParseError, ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping")", error_code::kParseError, ""},
      {"[]", error_code::kInvalidRequest, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error_code::kInvalidRequest, ""},
      {R"({"id":6,"method":"ping"})", error_code::kInvalidRequest, "6"},
      {std::string(2000, '[') + std::string(2000, ']'), error_code::kParseError, ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","pad":")" +
           std::string(10000, 'a') + R"("}})",
       error_code::kInvalidRequest, ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\r", 0, "8"},
      {"\x80\x81", error_code::kParseError, ""},
  };
  for (const auto& c : cases) {
    h.send(c.line);
    // Blank lines must be skipped in silence. An answer to one would be read as the answer to the
    // next case and shift all that follow.
    h.send("");
    h.send("   ");
    const std::string raw = h.read_line();
    Line l = read_message(raw);
    EXPECT_EQ(l.error, c.code) << c.line.substr(0, 60) << " -> " << raw.substr(0, 200);
    EXPECT_EQ(l.id, c.id) << c.line.substr(0, 60);
  }
  h.send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo",)"
         R"("arguments":{"text":"still here"}}})");
  EXPECT_EQ(read_message(h.read_line()).text, "still here");
  EXPECT_TRUE(h.finish());
}

// Valid JSON whose numbers do not fit in 64 bits is answered under its own id: ignored where no
// argument takes them, a decode error where one does.
TEST(Stdio, NumbersBeyondSixtyFourBitsAreAnsweredUnderTheRequestId) {
  Harness h;
  h.initialize();
  // 18446744073709551616 is one above the largest u64 and is ignored as an unused field, while a
  // wide id comes back digit for digit. Each unpaired surrogate becomes U+FFFD, the bytes EF BF
  // BD. That expected text is split in two literals because the b after \xBD would otherwise be
  // read as another hex digit.
  struct Case {
    std::string line;
    std::string id;
    std::int64_t code;
    std::string answer;  // the error message, or the tool's text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
       R"("arguments":{"ms":100000000000000000000}}})",
       "1", error_code::kInvalidParams,
       "failed to deserialize parameters: ms: 100000000000000000000 is out of range for u64"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow",)"
       R"("arguments":{"ms":1e400}}})",
       "2", error_code::kInvalidParams,
       "failed to deserialize parameters: ms: expected u64, found a fractional number"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo",)"
       R"("arguments":{"text":"kept","unused":100000000000000000000,"also":[-1e400]},)"
       R"("extra":18446744073709551616}})",
       "3", 0, "kept"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo",)"
       R"("arguments":{"text":"a\ud800b","\udc00":"\ud800"}}})",
       "4", 0,
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"jsonrpc":"2.0","id":100000000000000000000,"method":"tools/call",)"
       R"("params":{"name":"echo","arguments":{"text":"wide id"}}})",
       "100000000000000000000", 0, "wide id"},
      {R"({"jsonrpc":"2.0","id":-100000000000000000000,"method":"ping"})", "-100000000000000000000",
       0, ""},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", "", error_code::kInvalidRequest,
       "Invalid Request"},
  };
  for (const auto& c : cases) {
    // Adds the input line to any failure inside this round, as the checks themselves print only
    // the answer.
    SCOPED_TRACE(c.line);
    h.send(c.line);
    const std::string raw = h.read_line();
    const Line l = read_message(raw);
    EXPECT_EQ(l.id, c.id) << raw;
    EXPECT_EQ(l.error, c.code) << raw;
    // Successful cases compare the tool's text and failed ones the error message. A ping has no
    // content, so its expected text is empty.
    EXPECT_EQ(c.code == 0 ? l.text : l.message, c.answer) << raw;
  }
  EXPECT_TRUE(h.finish());
}

TEST(Stdio, EndOfInputFinishesTheCallsInFlight) {
  Harness h;
  h.initialize();
  // The last line has no newline: it is still a message.
  h.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow",)"
          R"("arguments":{"ms":300}}})"
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // Closed while the 300 ms call is still running: the end of input must stop reading, not drop
  // work already accepted.
  h.close_input();
  std::vector<std::string> ids;
  for (std::string raw = h.read_line(); !raw.empty(); raw = h.read_line())
    ids.push_back(read_message(raw).id);
  // The ping arrived last but overtakes the slow call. Both ids must appear, so the unfinished
  // last line was read and the slow call was waited for.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1"}));
  auto r = h.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QuitReason::InputClosed);
}

TEST(Stdio, ACancelledCallIsNeverAnsweredAndTheNextOneIs) {
  auto handler = std::make_shared<testing::TestHandler>();
  // The test keeps its own pointer to the handler, because the gate is the only way to see that
  // the call has reached the pool.
  Harness h({}, handler);
  h.initialize();
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block",)"
         R"("_meta":{"progressToken":1}}})");
  // Cancelled once its work is on the pool, where it cannot be interrupted.
  while (handler->gate->waiting.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo",)"
         R"("arguments":{"text":"after"}}})");
  // The cancelled call's work is still held on the pool, and the next call is answered anyway.
  Line next = read_message(h.read_line());
  // The first line read must already be the second call's: neither an error nor progress for the
  // cancelled call may come before it.
  EXPECT_EQ(next.id, "2");
  EXPECT_EQ(next.text, "after");
  // Opened before finish, so the checks that follow cover the time after the held work was free to
  // end.
  handler->gate->release();
  auto r = h.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QuitReason::InputClosed);
  // Nothing more came for the cancelled call, not even once its work had ended.
  EXPECT_EQ(h.read_line(), "");
  // The work left through the stop path even though the gate was opened, so it is not counted as
  // finished.
  EXPECT_EQ(handler->gate->finished.load(), 0);
}

// Covers an output that is not a pipe. Event facilities such as epoll refuse regular files, so
// writing to one cannot rely on readiness notices.
TEST(Stdio, AnswersReachARegularFileAsWell) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place.
  char path[] = "/tmp/stdio_out_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::string lines =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)"
      R"("arguments":{"text":"on disk"}}})"
      "\n";
  // All input is written before the server starts, which works only while it fits in the pipe's
  // buffer; a longer text would block here with nobody reading.
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(in[1]);
  StdioOptions options;
  options.input_fd = in[0];
  options.output_fd = file;
  {
    // The inner scope ends the runtime before the descriptors it may be using are closed.
    common::Runtime rt;
    auto task = serve_stdio(std::make_shared<testing::TestHandler>(), options);
    auto r = rt.block_on(std::move(task));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, QuitReason::InputClosed);
  }
  ::close(in[0]);
  ::close(file);
  std::ifstream written(path);
  std::string first, second, rest;
  std::getline(written, first);
  std::getline(written, second);
  // A third line should not exist; getline then leaves the string empty, which the last check
  // relies on.
  std::getline(written, rest);
  ::unlink(path);
  EXPECT_EQ(read_message(first).id, "0");
  EXPECT_EQ(read_message(second).text, "on disk");
  EXPECT_EQ(rest, "");
}

TEST(Stdio, AClientThatStopsReadingEndsTheSession) {
  // The process ignores SIGPIPE in its entry point; a library never does.
  std::signal(SIGPIPE, SIG_IGN);
  Harness h;
  h.initialize();
  h.close_output();
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The harness holds the server's reading end open until its destructor, so this write succeeds
  // even if the server has already stopped after the first ping.
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto r = h.finish();
  ASSERT_TRUE(r);
  // finish also closes the input, but the failed output must be the reason reported.
  EXPECT_EQ(*r, QuitReason::OutputFailed);
}

TEST(Stdio, EndOfInputBeforeInitializeIsAnError) {
  Harness h;
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The ping is answered, yet it does not open the session, so the end of input that follows still
  // counts as an error and not as InputClosed.
  EXPECT_EQ(read_message(h.read_line()).id, "1");
  auto r = h.finish();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace mcp

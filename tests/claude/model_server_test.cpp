// The scripted model server spoken to over plain loopback HTTP: the event
// stream of each reply kind, the harmless answers to everything else, what
// it records, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/model_server.h"
#include "util/net.h"

namespace vurn {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ModelReply;
using test::ModelServer;

// One HTTP response as read_response reads it: the status, the header block with its blank line,
// the body, and the arrival time of every body byte.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
  std::vector<std::chrono::steady_clock::time_point> byte_times;  ///< when body bytes arrived
};

util::Socket open_to(const ModelServer& server) {
  // Connects with a 2-second limit; a failure throws, and gtest reports the exception as a test
  // failure.
  auto s = util::connect_to("127.0.0.1:" + std::to_string(server.port()), 2s);
  if (!s) throw std::runtime_error("connect: " + s.error().message);
  return std::move(*s);
}

// Reads to the end of the stream (the server closes every connection).
Response read_response(const util::Socket& s, std::chrono::milliseconds stall = 5s) {
  Response r;
  std::string all;
  char c;
  // Bytes are read one at a time until the stream ends or none arrives within stall, so a held
  // connection ends the read only at the stall limit or when the server closes it.
  while (util::read_exact(s, &c, 1, stall)) {
    all.push_back(c);
    if (r.head.empty()) {
      // The head is everything up to and including the first blank line; every later byte is body
      // and gets a time stamp.
      if (all.ends_with("\r\n\r\n")) r.head = all;
    } else {
      r.body.push_back(c);
      r.byte_times.push_back(std::chrono::steady_clock::now());
    }
  }
  // The status is the three digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404; with
  // 12 bytes or fewer it stays 0, as for a connection closed unanswered.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

Response request(const ModelServer& server, const std::string& method, const std::string& target,
                 const std::string& body = {}, const std::string& extra_headers = {}) {
  const util::Socket s = open_to(server);
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Bench: Yes\r\n" + extra_headers;
  // A Content-Length header is added unless the caller sends a chunked body, whose framing is then
  // part of body itself.
  if (extra_headers.find("Transfer-Encoding") == std::string::npos) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  EXPECT_TRUE(util::write_all(s, req, 5s).has_value());
  return read_response(s);
}

std::string messages_body(bool stream, const std::string& prompt = "hi") {
  // A minimal messages request with one user turn; stream chooses between the event stream and a
  // single JSON message.
  return json{{"model", "claude-bench"},
              {"stream", stream},
              {"messages", {{{"role", "user"}, {"content", prompt}}}}}
      .dump();
}

// The events of a server-sent event stream as (event name, data).
std::vector<std::pair<std::string, json>> events_of(const std::string& body) {
  // Blocks are separated by a blank line. A block counts only if it starts with 'event: NAME' and
  // has a second line; the six characters of 'data: ' are skipped before that line is parsed as
  // JSON. Blocks of any other form are skipped.
  std::vector<std::pair<std::string, json>> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(at, end - at);
    at = end + 2;
    const std::size_t nl = block.find('\n');
    if (!block.starts_with("event: ") || nl == std::string::npos) continue;
    out.emplace_back(block.substr(7, nl - 7), json::parse(block.substr(nl + 1 + 6)));
  }
  return out;
}

TEST(ModelServer, StreamsScriptedRepliesInOrder) {
  ModelServer server;
  // Non-ASCII characters, quotes and a newline must survive being split over several text deltas.
  const std::string text =
      "Some text long enough for several deltas: ça — 東京 ✓ \"quoted\"\nsecond line";
  server.script(ModelReply::text(text));
  server.script(ModelReply::bash("echo 'hi there'"));

  const Response first = request(server, "POST", "/v1/messages?beta=true", messages_body(true));
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.head.find("Content-Type: text/event-stream"), std::string::npos) << first.head;
  const auto events = events_of(first.body);
  std::vector<std::string> names;
  std::string joined;
  int deltas = 0;
  for (const auto& [name, data] : events) {
    names.push_back(name);
    // Each event repeats its name as the type of its data.
    EXPECT_EQ(data["type"], name);
    if (name == "content_block_delta") {
      EXPECT_EQ(data["delta"]["type"], "text_delta");
      joined += data["delta"]["text"].get<std::string>();
      ++deltas;
    }
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(deltas, 2);
  // At least six events: message_start, content_block_start, one or more deltas,
  // content_block_stop, message_delta with the stop reason, and message_stop.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(events.front().second["message"]["model"], "claude-bench");
  EXPECT_EQ(names[1], "content_block_start");
  EXPECT_EQ(names[names.size() - 3], "content_block_stop");
  EXPECT_EQ(names[names.size() - 2], "message_delta");
  EXPECT_EQ(events[names.size() - 2].second["delta"]["stop_reason"], "end_turn");
  EXPECT_EQ(names.back(), "message_stop");

  // The Bash reply streams its input as partial_json pieces, which only parse once joined.
  const Response tool = request(server, "POST", "/v1/messages", messages_body(true));
  std::string input;
  std::string stop_reason;
  for (const auto& [name, data] : events_of(tool.body)) {
    if (name == "content_block_start") {
      EXPECT_EQ(data["content_block"]["type"], "tool_use");
      EXPECT_EQ(data["content_block"]["name"], "Bash");
    }
    if (name == "content_block_delta") input += data["delta"]["partial_json"].get<std::string>();
    if (name == "message_delta") stop_reason = data["delta"]["stop_reason"];
  }
  EXPECT_EQ(json::parse(input)["command"], "echo 'hi there'");
  EXPECT_EQ(stop_reason, "tool_use");

  // Past the script: a placeholder text; a request without "stream": one JSON message.
  server.script(ModelReply::text("not streamed"));
  const Response plain = request(server, "POST", "/v1/messages", messages_body(false));
  EXPECT_EQ(json::parse(plain.body)["content"][0]["text"], "not streamed");
  const Response extra = request(server, "POST", "/v1/messages", messages_body(true));
  EXPECT_NE(extra.body.find("(no scripted reply)"), std::string::npos);
  // unanswered() stays 0 even after a request past the script got the placeholder.
  EXPECT_EQ(server.unanswered(), 0u);
}

// Past the queued replies a responder, when one is set, answers from the
// request itself.
TEST(ModelServer, AResponderAnswersWhatTheQueueDoesNot) {
  ModelServer server;
  server.script(ModelReply::text("queued"));
  // The responder sees the recorded request and picks its answer from the body text; the queued
  // reply still comes first.
  server.respond_with([](const test::RecordedRequest& r) {
    return ModelReply::text(r.body.find("ping") != std::string::npos ? "pong" : "other");
  });
  const auto text_of = [](const Response& r) {
    std::string joined;
    for (const auto& [name, data] : events_of(r.body)) {
      if (name == "content_block_delta") joined += data["delta"]["text"].get<std::string>();
    }
    return joined;
  };
  EXPECT_EQ(text_of(request(server, "POST", "/v1/messages", messages_body(true, "ping"))),
            "queued");
  EXPECT_EQ(text_of(request(server, "POST", "/v1/messages", messages_body(true, "ping"))), "pong");
  EXPECT_EQ(text_of(request(server, "POST", "/v1/messages", messages_body(true, "x"))), "other");
  EXPECT_EQ(server.model_requests().size(), 3u);
}

TEST(ModelServer, AnswersEverythingElseHarmlesslyAndRecordsIt) {
  ModelServer server;
  // HEAD on /api/hello gets 200, and count_tokens gets 200 with an input_tokens field; an unknown
  // path gets 404 with an error-type JSON body.
  EXPECT_EQ(request(server, "HEAD", "/api/hello").status, 200);
  const Response count = request(server, "POST", "/v1/messages/count_tokens", messages_body(false));
  EXPECT_EQ(count.status, 200);
  EXPECT_TRUE(json::parse(count.body).contains("input_tokens"));
  const Response other = request(server, "GET", "/v1/models");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(json::parse(other.body)["type"], "error");

  struct Case {
    int status;
    bool retry;
    const char* type;
  };
  // A scripted http_error sets the status, the x-should-retry header and the error type: 500 with
  // api_error and no retry, 529 with overloaded_error and retry.
  for (const Case c : {Case{500, false, "api_error"}, Case{529, true, "overloaded_error"}}) {
    server.script(ModelReply::http_error(c.status, c.retry));
    const Response r = request(server, "POST", "/v1/messages", messages_body(true));
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.head.find(std::string("x-should-retry: ") + (c.retry ? "true" : "false")),
              std::string::npos)
        << r.head;
    EXPECT_EQ(json::parse(r.body)["error"]["type"], c.type);
  }

  // A chunked request body is recorded whole.
  const std::string body = messages_body(true, "sent in chunks");
  // Two chunks, 16 bytes (hex 10) and the rest with its size written in hex, then the zero-length
  // chunk that ends the body.
  const std::string chunked = "10\r\n" + body.substr(0, 16) + "\r\n" +
                              [&] {
                                char size[16];
                                std::snprintf(size, sizeof size, "%zx", body.size() - 16);
                                return std::string(size);
                              }() +
                              "\r\n" + body.substr(16) + "\r\n0\r\n\r\n";
  request(server, "POST", "/v1/messages", chunked, "Transfer-Encoding: chunked\r\n");

  const auto all = server.requests();
  // Six requests in all: HEAD, count_tokens, GET, the two error replies and the chunked one. Only
  // the last three are model requests, so count_tokens on the messages path is not one. header()
  // finds X-Bench by its lower-case name.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].method, "HEAD");
  EXPECT_EQ(all[1].path(), "/v1/messages/count_tokens");
  EXPECT_FALSE(all[1].is_model_request());
  EXPECT_EQ(all[0].header("x-bench"), std::optional<std::string>("Yes"));
  EXPECT_EQ(all[5].body, body);
  EXPECT_EQ(server.model_requests().size(), 3u);
}

TEST(ModelServer, SlowAndNeverComingReplies) {
  ModelServer server;
  server.script(ModelReply::text("slow").slow(200ms));
  const auto started = std::chrono::steady_clock::now();
  const Response slow = request(server, "POST", "/v1/messages", messages_body(true));
  ASSERT_FALSE(slow.byte_times.empty());
  EXPECT_EQ(events_of(slow.body).size(), 6u);
  // Six events, each after a pause of its own. Measured from the request, not
  // between the bytes read: a reader that runs late reads several at once.
  EXPECT_GE(slow.byte_times.back() - started, 5 * 200ms);

  server.script(ModelReply::never());
  const util::Socket s = open_to(server);
  ASSERT_TRUE(util::write_all(s, "POST /v1/messages HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 5s));
  // Two model requests, the slow one and this one, show the server has read this request before
  // the silence is checked.
  ASSERT_TRUE(server.wait_for_model_requests(2, 10s));
  EXPECT_FALSE(util::wait_readable(s, 500)) << "nothing is answered";
  // Stopping the server ends the held connection.
  std::thread stopper([&] { server.stop(); });
  const Response none = read_response(s, 10s);
  stopper.join();
  // The stopped server closes the connection without sending a byte, so the status stays 0 and the
  // head empty.
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.head.empty());
}

TEST(ModelServer, EndsByItselfAfterItsLifetime) {
  // A server built with a one-second lifetime accepts connections at first and must refuse them
  // within 20 seconds.
  ModelServer server(std::chrono::seconds(1));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(util::connect_to(address, 2s).has_value());
  EXPECT_TRUE(test::eventually(
      20s, [&] { return !util::connect_to(address, 2s).has_value(); }, 100ms))
      << "still accepting after its lifetime";
}

}  // namespace
}  // namespace vurn

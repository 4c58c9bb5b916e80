/*
 * Stands in for the model API in tests as a one-shot HTTP/1.1 server on a loopback port. The
 * constructor binds and starts an acceptor thread, which runs until stop() or the lifetime's end
 * and gives each connection a thread of its own. That thread reads one request, records it, and
 * answers a model request with the next scripted ModelReply, else the responder's, else a
 * placeholder text. The answer is one JSON message, or server-sent events when the request body
 * asks to stream, paced by the reply's delays. One mutex guards the reply queue, the recorded
 * requests, the message counter and the stop flag, and one condition variable wakes both the
 * request waiters and the pauses that must end on stop.
 */
#include "support/model_server.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/ascii_case.h"

namespace vurn::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Caps on one request: header bytes in total, the request line included, and body bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// kStall bounds how long each single read or write of a request or response may wait.
constexpr auto kStall = 10s;
/// How often waiting threads look whether the server is stopping.
constexpr int kTickMs = 100;

// Leading spaces and tabs go, trailing CR and LF go as well, so a raw line comes back bare: "
// Host: x \r\n" becomes "Host: x".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Reads up to and including the next "\n"; nothing on EOF, error or a line
// longer than `limit`.
std::optional<std::string> read_line(const util::Socket& s, std::size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time, so nothing past the newline is taken off the socket and the body stays
    // there for read_body.
    if (!util::read_exact(s, &c, 1, kStall)) return std::nullopt;
    line.push_back(c);
    if (c == '\n') return line;
    // The newline test comes first, so with limit 1024 a line of 1024 characters plus its newline
    // still returns.
    if (line.size() > limit) return std::nullopt;
  }
}

std::optional<std::string> read_body(const util::Socket& s, const RecordedRequest& req) {
  std::string body;
  // Chunked transfer encoding is chosen over any Content-Length; the value is lowered before the
  // search, so "Chunked" matches too.
  if (const auto te = req.header("transfer-encoding");
      te && util::ascii_lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      const auto size_line = read_line(s, 1024);
      if (!size_line) return std::nullopt;
      // The size line is hexadecimal, and stoul stops at the first byte that is not a digit, so
      // "1a;x\r\n" gives 26. A line with no digits throws, and read_request catches it.
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          const auto trailer = read_line(s, kMaxHeaderBytes);
          if (!trailer) return std::nullopt;
          // A blank line ends the trailers and with them the body.
          if (trim(*trailer).empty()) return body;
        }
      }
      // The total is checked before the resize, so no chunk grows the body past kMaxBodyBytes.
      if (body.size() + size > kMaxBodyBytes) return std::nullopt;
      const std::size_t at = body.size();
      body.resize(at + size);
      if (!util::read_exact(s, body.data() + at, size, kStall)) return std::nullopt;
      char crlf[2];
      // The two bytes that end each chunk's data are read off the socket without being looked at.
      if (!util::read_exact(s, crlf, 2, kStall)) return std::nullopt;
    }
  }
  const auto length = req.header("content-length");
  // Neither chunked nor given a length: the body is empty.
  if (!length) return body;
  const std::size_t size = std::stoul(*length);
  if (size > kMaxBodyBytes) return std::nullopt;
  body.resize(size);
  if (size > 0 && !util::read_exact(s, body.data(), size, kStall)) return std::nullopt;
  return body;
}

std::optional<RecordedRequest> read_request(const util::Socket& s) {
  RecordedRequest req;
  // The request line and every header line count against kMaxHeaderBytes together, so many small
  // headers fail just as one huge one does.
  const auto request_line = read_line(s, kMaxHeaderBytes);
  if (!request_line) return std::nullopt;
  const std::string line = trim(*request_line);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  // Needs two spaces: "POST /v1/messages?beta=true HTTP/1.1" gives method POST and target
  // "/v1/messages?beta=true".
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t total = request_line->size();
  for (;;) {
    const auto header = read_line(s, kMaxHeaderBytes);
    if (!header) return std::nullopt;
    total += header->size();
    if (total > kMaxHeaderBytes) return std::nullopt;
    const std::string h = trim(*header);
    if (h.empty()) break;
    const std::size_t colon = h.find(':');
    // A line without a colon is passed over and the headers go on.
    if (colon == std::string::npos) continue;
    // Names are stored lowercase so header() can match lowercase names; values are trimmed; a
    // repeated name is kept each time.
    req.headers.emplace_back(util::ascii_lower(h.substr(0, colon)),
                             trim(std::string_view(h).substr(colon + 1)));
  }
  try {
    auto body = read_body(s, req);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  } catch (const std::exception&) {
    return std::nullopt;  // a size that is not a number
  }
  return req;
}

// An unlisted status still gets a phrase, so the status line keeps its three parts.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

// Every response closes the connection, so one connection carries one request and one answer.
// Leaving out the length lets the connection's end end the body, as the slow stream does.
std::string head(int status, std::string_view content_type, std::optional<std::size_t> length,
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!content_type.empty()) h += "Content-Type: " + std::string(content_type) + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  for (const auto& [name, value] : extra) h += name + ": " + value + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

std::string json_response(int status, const json& body,
                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  const std::string text = body.dump();
  return head(status, "application/json", text.size(), extra) + text;
}

// The API's error envelope: an outer type "error" and an inner object with the error's type and
// message.
json error_body(std::string_view type, std::string_view message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Splits `text` into pieces of about `size` bytes (at most about 64 pieces
// for a long text) without cutting a UTF-8 sequence, so the client has to
// join several deltas.
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
  // Long texts get bigger pieces: 6400 bytes asked for in pieces of 24 come out as pieces of 100.
  size = std::max(size, text.size() / 64);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + size);
    // Steps back while the byte at `end` is a UTF-8 continuation byte (10xxxxxx), so no piece
    // starts inside a character. `end > at + 1` keeps each piece at least one byte long, so the
    // loop always moves on.
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  // An empty text still yields one empty piece, so its block still gets one delta.
  if (out.empty()) out.emplace_back();
  return out;
}

json tool_input(const ReplyBlock& block) {
  // Parsed without exceptions: scripted input that is not JSON becomes an empty object instead of
  // stopping the server.
  json input = json::parse(block.input_json, nullptr, false);
  return input.is_discarded() ? json::object() : input;
}

json content_of(const ReplyBlock& block) {
  if (block.kind == ReplyBlock::Kind::text) return {{"type", "text"}, {"text", block.text}};
  if (block.kind == ReplyBlock::Kind::thinking) {
    // The signature is fixed, the same one the streamed form sends as its own delta.
    return {{"type", "thinking"}, {"thinking", block.text}, {"signature", "bench-signature"}};
  }
  return {{"type", "tool_use"},
          {"id", block.tool_id},
          {"name", block.tool_name},
          {"input", tool_input(block)}};
}

// Fixed counts; in the streamed form, message_start reports 1 output token and message_delta
// reports 5.
json usage() { return {{"input_tokens", 10}, {"output_tokens", 5}}; }

// The events of one streamed message, each "event: ...\ndata: ...\n\n".
std::vector<std::string> stream_events(const ModelReply& reply, const std::string& id,
                                       const json& model) {
  std::vector<std::string> events;
  // Each event is framed for server-sent events: an event line, a data line with the JSON on one
  // line, and a blank line.
  auto add = [&](std::string_view type, const json& data) {
    events.push_back("event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n");
  };
  add("message_start", {{"type", "message_start"},
                        {"message",
                         {{"id", id},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  // A block's index is its position in reply.blocks. Each block is sent as its start, its deltas
  // and its stop, all between message_start and the closing message_delta and message_stop.
  for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
    const ReplyBlock& block = reply.blocks[i];
    if (block.kind == ReplyBlock::Kind::text) {
      add("content_block_start", {{"type", "content_block_start"},
                                  {"index", i},
                                  {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const std::string& piece : pieces(block.text, 24)) {
        add("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", i},
                                    {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      }
    } else if (block.kind == ReplyBlock::Kind::thinking) {
      add("content_block_start",
          {{"type", "content_block_start"},
           {"index", i},
           {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
      for (const std::string& piece : pieces(block.text, 24)) {
        add("content_block_delta", {{"type", "content_block_delta"},
                                    {"index", i},
                                    {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}});
      }
      // The thinking's signature follows its text as a delta of its own.
      add("content_block_delta",
          {{"type", "content_block_delta"},
           {"index", i},
           {"delta", {{"type", "signature_delta"}, {"signature", "bench-signature"}}}});
    } else {
      add("content_block_start", {{"type", "content_block_start"},
                                  {"index", i},
                                  {"content_block",
                                   {{"type", "tool_use"},
                                    {"id", block.tool_id},
                                    {"name", block.tool_name},
                                    {"input", json::object()}}}});
      // The deltas carry the input as reparsed and dumped again, so joined they equal
      // tool_input(block).dump() and may differ in spacing from the scripted text.
      for (const std::string& piece : pieces(tool_input(block).dump(), 24)) {
        add("content_block_delta",
            {{"type", "content_block_delta"},
             {"index", i},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
      }
    }
    add("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
  }
  // The stop reason first appears here at the end; message_start left it null.
  add("message_delta", {{"type", "message_delta"},
                        {"delta", {{"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", 5}}}});
  add("message_stop", {{"type", "message_stop"}});
  return events;
}

}  // namespace

ModelReply ModelReply::text(std::string text) {
  ModelReply r;
  // The fields go in the order kind, text, tool id, tool name, input JSON; a text block leaves the
  // last three empty.
  r.blocks.push_back({ReplyBlock::Kind::text, std::move(text), {}, {}, {}});
  return r;
}

// A thinking block and then a text block, at indices 0 and 1 when streamed.
ModelReply ModelReply::thought(std::string thinking, std::string text) {
  ModelReply r;
  r.blocks.push_back({ReplyBlock::Kind::thinking, std::move(thinking), {}, {}, {}});
  r.blocks.push_back({ReplyBlock::Kind::text, std::move(text), {}, {}, {}});
  return r;
}

ModelReply ModelReply::tool_use(std::string tool, std::string input_json, std::string id) {
  // One atomic counter for the whole process, so ids left unset stay distinct across threads and
  // servers: toolu_bench_1, toolu_bench_2, and so on.
  static std::atomic<int> counter{0};
  if (id.empty()) id = "toolu_bench_" + std::to_string(++counter);
  ModelReply r;
  r.blocks.push_back(
      {ReplyBlock::Kind::tool_use, {}, std::move(id), std::move(tool), std::move(input_json)});
  // The stop reason is sent both in the JSON message and in the streamed message_delta.
  r.stop_reason = "tool_use";
  return r;
}

ModelReply ModelReply::bash(const std::string& command) {
  return tool_use("Bash", json{{"command", command}, {"description", "bench command"}}.dump());
}

ModelReply ModelReply::http_error(int status, bool retry) {
  ModelReply r;
  r.kind = Kind::http_error;
  r.status = status;
  r.retry = retry;
  // The error type follows the status: 500 gives api_error, 529 gives overloaded_error, and any
  // other status, 429 and 404 among them, gives invalid_request_error.
  r.error_type = status == 500   ? "api_error"
                 : status == 529 ? "overloaded_error"
                                 : "invalid_request_error";
  r.error_message = "scripted " + std::to_string(status);
  return r;
}

ModelReply ModelReply::never() {
  ModelReply r;
  r.kind = Kind::never;
  return r;
}

// Works only on a temporary, so it chains onto a factory: ModelReply::text("hi").slow(200ms) waits
// 200 ms before answering and, when streamed, 200 ms between events.
ModelReply ModelReply::slow(std::chrono::milliseconds pause) && {
  delay_before = pause;
  delay_between = pause;
  return std::move(*this);
}

// The target without its query: "/v1/messages?beta=true" gives "/v1/messages".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Names are compared exactly, and read_request stores them lowercase, so callers pass lowercase
// names; the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

bool RecordedRequest::is_model_request() const {
  return method == "POST" && path() == "/v1/messages";
}

// The port is bound before the thread starts, so base_url() already works when the constructor
// returns. The lifetime becomes a fixed deadline for the acceptor.
ModelServer::ModelServer(std::chrono::seconds lifetime) {
  auto listener = util::bind_loopback_listener();
  if (!listener) throw std::runtime_error("model server: cannot bind: " + listener.error().message);
  auto port = util::local_port(*listener);
  if (!port) throw std::runtime_error("model server: no port: " + port.error().message);
  listener_ = std::move(*listener);
  port_ = *port;
  const auto end = std::chrono::steady_clock::now() + lifetime;
  acceptor_ = std::thread([this, end] { accept_loop(end); });
}

ModelServer::~ModelServer() { stop(); }

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replies are taken first in, first out, one for each model request.
void ModelServer::script(ModelReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// The responder only answers model requests that find the reply queue empty.
void ModelServer::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::size_t ModelServer::unanswered() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

std::vector<RecordedRequest> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// requests() returns a copy taken under the lock, so the filtering runs unlocked.
std::vector<RecordedRequest> ModelServer::model_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.is_model_request()) out.push_back(std::move(r));
  }
  return out;
}

// Counts model requests under the same lock that serve_connection records them under, and the
// notify after each recording wakes this wait. False when the timeout passes first.
bool ModelServer::wait_for_model_requests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [](const auto& r) { return r.is_model_request(); })) >= count;
  });
}

// The flag is set under the lock and then announced, so pauses and waiters wake. The acceptor is
// joined before the connection threads because only it adds to connections_.
void ModelServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  connections_.clear();
  listener_.close();
}

bool ModelServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// The stop flag and the deadline are looked at once per tick at least, since wait_readable gives
// up after kTickMs without a connection.
void ModelServer::accept_loop(std::chrono::steady_clock::time_point end) {
  while (!stopping()) {
    if (std::chrono::steady_clock::now() >= end) {
      // Lifetime over: no test may keep a server running past its bound.
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      break;
    }
    if (!util::wait_readable(listener_, kTickMs)) continue;
    auto connection = util::accept_connection(listener_);
    if (!connection) continue;
    // Each connection gets a thread of its own; stop() joins them all.
    connections_.emplace_back(
        [this, c = std::move(*connection)]() mutable { serve_connection(std::move(c)); });
  }
  listener_.close();
}

void ModelServer::serve_connection(util::Socket connection) {
  // Wait for the first byte of a request while the server runs.
  for (int idle = 0;; ++idle) {
    if (stopping() || idle * kTickMs > 30'000) return;
    if (util::wait_readable(connection, kTickMs)) break;
  }
  auto request = read_request(connection);
  // A malformed or oversized request gets no answer and is not recorded.
  if (!request) return;

  std::optional<ModelReply> reply;
  Responder responder;
  int number = 0;
  {
    // Recording, numbering and taking a reply happen in one locked step, so two model requests at
    // once get distinct numbers and distinct replies. Other requests take neither.
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    if (request->is_model_request()) {
      number = ++message_counter_;
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        // The responder is copied here and called after the lock is released, so it may call
        // script() or other members that take the lock.
        responder = responder_;
      }
    }
  }
  changed_.notify_all();
  if (responder) reply = responder(*request);

  auto send = [&](std::string_view data) {
    return util::write_all(connection, data, kStall).has_value();
  };
  // Sleeps for `pause` unless the server stops first; false when it stops.
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns true once stop_ is set, so the result is inverted: true
    // means the whole pause passed.
    return !changed_.wait_for(lock, d, [&] { return stop_; });
  };

  // HEAD requests get an empty 200; since they are not model requests, they took no reply and no
  // number.
  if (request->method == "HEAD") {
    send(head(200, "", 0));
    return;
  }
  // Token counting always answers 100 input tokens. Its path is not /v1/messages, so it took no
  // scripted reply.
  if (request->method == "POST" && request->path() == "/v1/messages/count_tokens") {
    send(json_response(200, {{"input_tokens", 100}}));
    return;
  }
  if (!request->is_model_request()) {
    send(json_response(404, error_body("not_found_error", "no such endpoint on the bench server")));
    return;
  }

  // With neither a scripted reply nor one from the responder, the request still gets a well-formed
  // text answer.
  if (!reply) reply = ModelReply::text("(no scripted reply)");
  if (reply->delay_before.count() > 0 && !pause(reply->delay_before)) return;

  if (reply->kind == ModelReply::Kind::never) {
    // Hold the connection until the client gives up or the server stops.
    while (!stopping()) {
      if (!util::wait_readable(connection, kTickMs)) continue;
      char c;
      if (!util::read_exact(connection, &c, 1, 1s)) return;
    }
    return;
  }
  if (reply->kind == ModelReply::Kind::http_error) {
    // The scripted wish to retry goes out in the x-should-retry header, beside the error body.
    send(json_response(reply->status, error_body(reply->error_type, reply->error_message),
                       {{"x-should-retry", reply->retry ? "true" : "false"}}));
    return;
  }

  // Parsed without exceptions. A body that is not a JSON object gets a non-streamed answer, and
  // its model shows as "bench-model".
  const json parsed = json::parse(request->body, nullptr, false);
  const bool stream = parsed.is_object() && parsed.value("stream", false);
  const json model =
      parsed.is_object() && parsed.contains("model") ? parsed["model"] : json("bench-model");
  // The id carries the model request's number: the third model request gets msg_bench_3.
  const std::string id = "msg_bench_" + std::to_string(number);
  if (!stream) {
    json content = json::array();
    for (const auto& block : reply->blocks) content.push_back(content_of(block));
    send(json_response(200, {{"id", id},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"model", model},
                             {"content", content},
                             {"stop_reason", reply->stop_reason},
                             {"stop_sequence", nullptr},
                             {"usage", usage()}}));
    return;
  }
  const std::vector<std::string> events = stream_events(*reply, id, model);
  // With no pause between events, the whole stream goes out in one write with its Content-Length.
  if (reply->delay_between.count() == 0) {
    std::string all;
    for (const auto& e : events) all += e;
    send(head(200, "text/event-stream", all.size(), {{"Cache-Control", "no-cache"}}) + all);
    return;
  }
  // A slow stream: no length, events one by one, the end of the connection
  // ends the body.
  if (!send(head(200, "text/event-stream", std::nullopt, {{"Cache-Control", "no-cache"}}))) return;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The pause goes only between events, since delay_before already waited before the first; a
    // stop during a pause ends the response there.
    if (i > 0 && !pause(reply->delay_between)) return;
    if (!send(events[i])) return;
  }
}

}  // namespace vurn::test

#pragma once
/// A scripted stand-in for the model API that Claude Code talks to: an HTTP
/// server on 127.0.0.1 (a free port the system picks) that answers each
/// `POST /v1/messages` with the next reply a test scripted, as server-sent
/// events when the client asks for a stream, and records every request it
/// gets. Other requests (count_tokens, HEAD probes, anything else) get a
/// harmless answer. The server stops when it goes away or when its lifetime
/// ends, whichever comes first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/net.h"

namespace vurn::test {

/// One content block of a scripted message.
struct ReplyBlock {
  enum class Kind { text, thinking, tool_use };
  Kind kind = Kind::text;
  std::string text;        ///< the text of a text block, the thinking of a thinking block
  std::string tool_id;     ///< tool_use: the block's id
  std::string tool_name;   ///< tool_use: the tool, e.g. "Bash"
  std::string input_json;  ///< tool_use: the tool's input, one JSON object
};

/// What the server answers one model request with.
struct ModelReply {
  enum class Kind {
    message,     ///< a complete assistant message
    http_error,  ///< an error status with the API's error body
    never,       ///< read the request and never answer (until the client or server gives up)
  };
  Kind kind = Kind::message;
  std::vector<ReplyBlock> blocks;
  std::string stop_reason = "end_turn";
  int status = 200;
  std::string error_type;
  std::string error_message;
  /// http_error: whether the client may retry (the `x-should-retry` header).
  bool retry = false;
  /// Pause before the answer starts, and between two events of a stream.
  std::chrono::milliseconds delay_before{0};
  std::chrono::milliseconds delay_between{0};

  /// A message of one text block; its text goes out in several deltas.
  static ModelReply text(std::string text);
  /// A message of one thinking block and one text block.
  static ModelReply thought(std::string thinking, std::string text);
  /// A message whose only block calls `tool` with `input_json`.
  static ModelReply tool_use(std::string tool, std::string input_json, std::string id = {});
  /// A message that asks Claude Code to run `command` with its Bash tool.
  static ModelReply bash(const std::string& command);
  /// An error answer: 500 gives "api_error", 529 "overloaded_error", others
  /// "invalid_request_error".
  static ModelReply http_error(int status, bool retry = false);
  static ModelReply never();
  /// This reply, streamed with `pause` before it and between its events.
  ModelReply slow(std::chrono::milliseconds pause) &&;
};

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;                                        ///< path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  ///< names in lower case
  std::string body;
  /// The target without its query.
  std::string path() const;
  /// The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
  /// A model request: POST to /v1/messages itself (not count_tokens).
  bool is_model_request() const;
};

class ModelServer {
 public:
  /// Binds 127.0.0.1 on a free port and starts serving; it shuts itself down
  /// after `lifetime`. Throws std::runtime_error when it cannot bind.
  explicit ModelServer(std::chrono::seconds lifetime = std::chrono::seconds(600));
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  /// Stops serving, ends every open connection and joins every thread.
  ~ModelServer();

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>", the value for ANTHROPIC_BASE_URL.
  std::string base_url() const;

  /// Queues a reply; model requests take the queued replies in order. With
  /// none left, a model request gets the text "(no scripted reply)".
  void script(ModelReply reply);
  /// Model replies still queued.
  std::size_t unanswered() const;

  /// What answers a model request when no reply is queued: the request as
  /// received, to an answer. For a conversation whose turns come in an order
  /// that timing decides (notifications of background tasks). Called on the
  /// connection's thread, without the server's lock.
  using Responder = std::function<ModelReply(const RecordedRequest&)>;
  void respond_with(Responder responder);

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// Only the model requests.
  std::vector<RecordedRequest> model_requests() const;
  /// Waits until at least `count` model requests have arrived; false when
  /// `timeout` passes first.
  bool wait_for_model_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  /// Stops serving now (the destructor does this too).
  void stop();

 private:
  void accept_loop(std::chrono::steady_clock::time_point end);
  void serve_connection(util::Socket connection);
  bool stopping() const;

  util::Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ModelReply> replies_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  bool stop_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
  int message_counter_ = 0;
};

}  // namespace vurn::test

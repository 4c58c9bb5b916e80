// The transcript excerpt on a 200 MB transcript of the shapes Claude Code
// writes, against the floor of a plain scanner over the same file: each
// line read, its UTF-8 and JSON syntax checked a byte at a time, and the
// members the keep rule needs read (names as written), with nothing
// allocated per line. A bare read of the file line by line (std::getline,
// nothing else) gives the scale. All run in one process, the floors first;
// each reports its median time and the most heap memory it held at once
// (every operator new of the process is counted), and the excerpt its ratio
// to the scanner's floor (ratio). The excerpt's memory must stay flat: the
// kept lines within the cap and the read buffer that holds the line being
// judged, whatever the size of the file.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "echo/echo_commune.h"
#include "echo/excerpt.h"
#include "store/time.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace vurn;
using bench::median;
using bench::time_ns;

constexpr std::uint64_t kTranscriptBytes = 200ull * 1024 * 1024;
constexpr std::int64_t kStart = 1765000000;

/// Bytes the program holds through operator new right now, and the most it
/// held since the last `reset_peak`: every allocation of the call measured
/// (its lines, its containers, the JSON of each line) goes through it.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void reset_peak() { peak_bytes = live_bytes.load(); }
std::int64_t peak_added(std::int64_t before) { return peak_bytes.load() - before; }

/// One turn as Claude Code writes it: the prompt, the thinking and the text
/// of the answer on lines of their own, a tool call, its (long) result, and
/// the client's own progress and bookkeeping lines.
void write_turn(std::ofstream& out, int turn, std::int64_t second) {
  const std::string stamp = common::utc_iso(second);
  const auto line = [&](json j) {
    j["timestamp"] = stamp;
    out << j.dump() << '\n';
  };
  const std::string n = std::to_string(turn);
  line(
      {{"type", "user"},
       {"message", {{"role", "user"}, {"content", "Prompt " + n + ": " + std::string(200, 'p')}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content",
           json::array({{{"type", "thinking"}, {"thinking", std::string(2000, 't')}}})}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content", json::array({{{"type", "text"}, {"text", std::string(3000, 'x')}}})}}}});
  line({{"type", "assistant"},
        {"message",
         {{"role", "assistant"},
          {"content", json::array({{{"type", "tool_use"},
                                    {"id", "toolu_" + n},
                                    {"name", "Bash"},
                                    {"input", {{"command", std::string(300, 'c')}}}}})}}}});
  line({{"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"},
                                    {"tool_use_id", "toolu_" + n},
                                    {"content", std::string(20000, 'r')}}})}}}});
  line({{"type", "progress"}, {"data", {{"type", "hook_progress"}, {"hookEvent", "PreToolUse"}}}});
  line({{"type", "system"}, {"message", json::object()}});
}

bool made_transcript = false;

const fs::path& transcript() {
  static const fs::path path = [] {
    made_transcript = true;
    const fs::path dir = bench::fresh_home("vurn-excerpt-bench-");
    const fs::path p = dir / "transcript.jsonl";
    std::ofstream out(p, std::ios::binary);
    for (int turn = 0; static_cast<std::uint64_t>(out.tellp()) < kTranscriptBytes; ++turn) {
      write_turn(out, turn, kStart + turn);
    }
    return p;
  }();
  return path;
}

/// The floor's scanner of one line: a plain recursive descent a byte at a
/// time that checks the UTF-8 and the JSON syntax (no tree, nothing copied)
/// and reads the members the keep rule needs, comparing names as written.
class PlainLine {
 public:
  explicit PlainLine(std::int64_t cutoff) : cutoff_(cutoff) {}

  /// Whether the line is JSON the rule keeps; false for anything else.
  bool keep(std::string_view line) {
    at_ = line.data();
    end_ = line.data() + line.size();
    type_ = {};
    stamp_after_ = false;
    content_ = Content{};
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;
    space();
    if (at_ == end_ || *at_ != '{') return false;
    if (!object(1, [&](std::string_view name) { return top_member(name); })) return false;
    space();
    if (at_ != end_) return false;
    if (!stamp_after_) return false;
    if (type_ == "user")
      return content_.kind == 's' || content_.kind == 'o' ||
             (content_.kind == 'a' && !content_.tool_result);
    return type_ == "assistant" && content_.kind == 'a' && content_.text;
  }

 private:
  struct Content {
    char kind = 0;  // 's'tring, 'o'bject, 'a'rray, 'x' other, 0 none
    bool tool_result = false;
    bool text = false;
  };

  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool eat(char c) {
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  static bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  /// A string at `at_`; `raw` gets what stands between its quotes.
  bool string(std::string_view* raw) {
    const char* start = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        if (raw != nullptr) *raw = {start, static_cast<std::size_t>(at_ - start)};
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ == end_) return false;
        if (*at_ == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++at_ == end_ || !hex(*at_)) return false;
          }
        } else if (*at_ == '\0' || std::strchr("\"\\/bfnrt", *at_) == nullptr) {
          return false;
        }
        ++at_;
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      // A UTF-8 sequence: its length, the range of its second byte, the rest.
      int more = 0;
      unsigned lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      for (int i = 0; i < more; ++i) {
        if (++at_ == end_) return false;
        const auto b = static_cast<unsigned char>(*at_);
        if (b < (i == 0 ? lo : 0x80) || b > (i == 0 ? hi : 0xBF)) return false;
      }
      ++at_;
    }
    return false;
  }
  bool number() {
    if (*at_ == '-') ++at_;
    const auto digits = [&] {
      const char* start = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ != start;
    };
    if (at_ != end_ && *at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ != end_ && *at_ == '.' && (++at_, !digits())) return false;
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  /// Any value at `at_` (white space before it skipped), checked and passed over.
  bool value(int depth) {
    space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(depth + 1, [&](std::string_view) { return value(depth + 1); });
      case '[': return array(depth + 1, [&] { return value(depth + 1); });
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::memcmp(at_, w.data(), w.size()))
      return false;
    at_ += w.size();
    return true;
  }
  /// An object at `at_`, each member's value left to `member(name)`.
  template <class Member>
  bool object(int depth, Member member) {
    if (depth > 64) return false;
    ++at_;
    space();
    if (at_ != end_ && *at_ == '}') return ++at_, true;
    for (;;) {
      std::string_view name;
      space();
      if (at_ == end_ || *at_ != '"' || !string(&name) || !eat(':') || !member(name)) return false;
      space();
      if (at_ != end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      return eat('}');
    }
  }
  template <class Element>
  bool array(int depth, Element element) {
    if (depth > 64) return false;
    ++at_;
    space();
    if (at_ != end_ && *at_ == ']') return ++at_, true;
    for (;;) {
      if (!element()) return false;
      space();
      if (at_ != end_ && *at_ == ',') {
        ++at_;
        continue;
      }
      return eat(']');
    }
  }
  /// The value at `at_` in a container `depth` deep; `text` gets it when it
  /// is a string.
  bool string_value(int depth, std::string_view* text, bool* is_string) {
    space();
    *is_string = at_ != end_ && *at_ == '"';
    return *is_string ? string(text) : value(depth);
  }
  bool top_member(std::string_view name) {
    bool is_string = false;
    std::string_view text;
    if (name == "type") {
      if (!string_value(1, &text, &is_string)) return false;
      type_ = is_string ? text : std::string_view();
      return true;
    }
    if (name == "timestamp") {
      if (!string_value(1, &text, &is_string)) return false;
      stamp_.assign(text);
      const auto seconds = is_string ? common::parse_rfc3339(stamp_) : std::nullopt;
      stamp_after_ = seconds && *seconds > cutoff_;
      return true;
    }
    if (name != "message") return value(1);
    space();
    content_ = Content{};
    if (at_ == end_ || *at_ != '{') return value(1);
    return object(2, [&](std::string_view key) { return key == "content" ? content() : value(2); });
  }
  bool content() {
    space();
    if (at_ == end_) return false;
    content_ = Content{*at_ == '"' ? 's' : *at_ == '{' ? 'o' : *at_ == '[' ? 'a' : 'x'};
    if (content_.kind != 'a') return value(2);
    return array(3, [&] {
      space();
      if (at_ == end_ || *at_ != '{') return value(3);
      std::string_view type;
      bool typed = false;
      const bool ok = object(4, [&](std::string_view key) {
        if (key != "type") return value(4);
        bool is_string = false;
        if (!string_value(4, &type, &is_string)) return false;
        typed = is_string;
        return true;
      });
      if (typed && type == "tool_result") content_.tool_result = true;
      if (typed && (type == "text" || type == "thinking")) content_.text = true;
      return ok;
    });
  }

  std::int64_t cutoff_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::string_view type_;
  bool stamp_after_ = false;
  Content content_;
  std::string stamp_;
};

/// The floor: the transcript read 64 KiB at a time and each line handed to
/// `PlainLine`; a line that two reads share is put together in one string
/// kept from line to line.
std::uint64_t plain_scan(const fs::path& source, std::int64_t cutoff) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) return 0;
  PlainLine plain(cutoff);
  std::vector<char> buffer(1 << 16);
  std::string carried;
  std::uint64_t kept = 0;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    std::string_view rest(buffer.data(), n);
    for (std::size_t feed; (feed = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, feed);
      if (!carried.empty()) {
        carried.append(line);
        line = carried;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      kept += plain.keep(line);
      carried.clear();
      rest.remove_prefix(feed + 1);
    }
    carried.append(rest);
  }
  if (!carried.empty()) kept += plain.keep(carried);
  std::fclose(in);
  return kept;
}

/// The scanner floor's median for each cut-off, all kept (0) and none (1).
double floor_median_ns[2] = {0, 0};

void report(benchmark::State& state, const std::vector<double>& times, std::int64_t added) {
  state.counters["median_ms"] = median(times) / 1e6;
  state.counters["peak_added_kib"] = static_cast<double>(added) / 1024.0;
  state.counters["file_mib"] = static_cast<double>(fs::file_size(transcript())) / (1024.0 * 1024.0);
}

/// The times of a benchmark's runs and the most heap memory one of them added.
struct Measured {
  std::vector<double> times;
  std::int64_t added = 0;
};

/// Runs `run` once for each iteration of `state`, timed, and reports it.
template <class Run>
Measured measure(benchmark::State& state, Run run) {
  Measured m;
  for (auto _ : state) {
    const std::int64_t before = live_bytes.load();
    reset_peak();
    m.times.push_back(time_ns(run));
    m.added = std::max(m.added, peak_added(before));
  }
  report(state, m.times, m.added);
  return m;
}

/// For scale: the file read line by line and nothing else.
void BM_BareLineLoop(benchmark::State& state) {
  const fs::path& source = transcript();
  std::uint64_t lines = 0;
  measure(state, [&] {
    std::ifstream in(source, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) ++lines;
  });
  benchmark::DoNotOptimize(lines);
}

std::int64_t cutoff_of(const benchmark::State& state) {
  return state.range(0) == 0 ? 0 : kStart + 1000000;  // all, or none after
}

/// The floor the excerpt is held to, with the same cut-off.
void BM_PlainScanner(benchmark::State& state) {
  const fs::path& source = transcript();
  std::uint64_t kept = 0;
  const Measured m = measure(state, [&] { kept = plain_scan(source, cutoff_of(state)); });
  state.counters["lines_kept"] = static_cast<double>(kept);
  floor_median_ns[state.range(0)] = median(m.times);
}

void BM_ExtractExcerpt(benchmark::State& state) {
  const fs::path& source = transcript();
  const fs::path destination = source.parent_path() / "echo-input-1.jsonl";
  std::expected<echo::ExcerptCounts, std::error_code> counts;
  bool failed = false;
  const Measured m = measure(state, [&] {
    counts = echo::extract_excerpt(source, destination, cutoff_of(state), echo::EXCERPT_CAP_BYTES);
    failed = failed || !counts;
  });
  if (failed) {
    state.SkipWithError("extract_excerpt failed");
    return;
  }
  state.counters["lines_written"] = static_cast<double>(counts->lines_written);
  if (floor_median_ns[state.range(0)] > 0) {
    state.counters["ratio"] = median(m.times) / floor_median_ns[state.range(0)];
  }
  // Flat: the cap, a line and buffers; far below the file.
  if (m.added > 8 * static_cast<std::int64_t>(echo::EXCERPT_CAP_BYTES) + (1 << 20)) {
    state.SkipWithError("extract_excerpt's memory grew with the transcript");
  }
}

}  // namespace

// Counted by the usable size of each block; kept out of line so the
// compiler sees no mismatch between the replaced operators and malloc.
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  for (std::int64_t peak = peak_bytes.load();
       now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK(BM_BareLineLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainScanner)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExtractExcerpt)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The transcript's 200 MB go with the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made_transcript) {
    std::error_code ec;
    fs::remove_all(transcript().parent_path(), ec);
  }
  return 0;
}

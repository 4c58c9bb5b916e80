#pragma once
/// Whether a write to a stream would wait for whoever reads it: a pipe or a
/// socket whose reader is slow fills up, and the next write blocks until the
/// reader takes something.
#include <cstddef>
#include <cstdio>

namespace vurn::util {

/// True when writing `bytes` to `stream` now goes through without waiting:
/// the stream is no pipe or socket (a file or a terminal), or it is one with
/// room for them. Only writes of up to `PIPE_BUF` bytes are told apart; a
/// longer one may wait on any pipe, so for it a pipe always reads as full.
/// On Windows, where a pipe cannot be asked how much room it has, always
/// true.
bool stream_has_room(std::FILE* stream, std::size_t bytes);

}  // namespace vurn::util

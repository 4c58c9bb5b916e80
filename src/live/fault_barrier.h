#pragma once
/// The fault barrier around deliveries that must not end a command.

namespace vurn::live {

/// Runs `f`, containing any exception it throws: a delivery behind it can
/// fail without ending the command that made it.
template <class F>
void fault_barrier(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace vurn::live

#pragma once
/// Binding of command-table entries to typed records (used by table.cpp
/// only). A command is declared with its argument list and the record fields
/// those arguments fill, in the same order; compile-time checks make sure
/// each field's type fits its argument and that the lists agree.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/parser.h"
#include "cli/table.h"
#include "cli/values.h"

namespace vurn::cli::detail {

inline std::string missing_field(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

inline bool take(std::string& out, const ArgSpec& a, const ArgMatch& m, std::string& error) {
  if (!m.present || m.values.empty()) {
    error = missing_field(a.id);
    return false;
  }
  out = m.values.front();
  return true;
}

inline bool take(std::optional<std::string>& out, const ArgSpec&, const ArgMatch& m, std::string&) {
  if (m.present && !m.values.empty()) out = m.values.front();
  return true;
}

inline bool take(bool& out, const ArgSpec&, const ArgMatch& m, std::string&) {
  out = m.present;
  return true;
}

inline bool take(std::vector<std::string>& out, const ArgSpec&, const ArgMatch& m, std::string&) {
  out = m.values;
  return true;
}

template <class N>
  requires std::is_unsigned_v<N>
bool take(N& out, const ArgSpec& a, const ArgMatch& m, std::string& error) {
  if (!m.present || m.values.empty()) {
    error = missing_field(a.id);
    return false;
  }
  const auto n = parse_decimal(m.values.front(), max_value(a.type));
  if (!n) {
    error = "invalid value '" + m.values.front() + "' for '" + std::string(a.id) + "'";
    return false;
  }
  out = static_cast<N>(*n);
  return true;
}

inline bool take(std::optional<std::uint64_t>& out, const ArgSpec& a, const ArgMatch& m,
                 std::string& error) {
  if (!m.present || m.values.empty()) return true;
  std::uint64_t n = 0;
  if (!take(n, a, m, error)) return false;
  out = n;
  return true;
}

/// True when a record field of type `F` can hold argument `a`.
template <class F>
constexpr bool fits(const ArgSpec& a) {
  const bool single = a.form == ArgForm::Positional || a.form == ArgForm::Option;
  const bool always_valued = a.required || a.has_default;
  if constexpr (std::is_same_v<F, bool>) {
    return a.form == ArgForm::Flag && !a.required && !a.has_default;
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    return a.form == ArgForm::TrailingList && a.type == ValueType::Text && !a.has_default;
  } else if constexpr (std::is_same_v<F, std::string>) {
    return single && a.type == ValueType::Text && always_valued;
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    return single && (a.type == ValueType::Text || a.type == ValueType::FilePath) && !always_valued;
  } else if constexpr (std::is_same_v<F, std::uint64_t>) {
    return single && a.type == ValueType::U64 && always_valued;
  } else if constexpr (std::is_same_v<F, std::uint32_t>) {
    return single && a.type == ValueType::U32 && always_valued;
  } else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) {
    return single && a.type == ValueType::U64 && !always_valued;
  } else {
    return false;
  }
}

/// True when the argument list obeys the positional rules: required
/// positionals first, at most one trailing list and only as the last
/// positional, and every option or flag with a long name.
template <std::size_t N>
constexpr bool well_formed(const std::array<ArgSpec, N>& args) {
  bool seen_optional = false;
  bool seen_list = false;
  for (const ArgSpec& a : args) {
    if (a.is_positional()) {
      if (seen_list) return false;
      if (a.required && seen_optional) return false;
      if (!a.required) seen_optional = true;
      if (a.form == ArgForm::TrailingList) seen_list = true;
      if (a.value_name.empty() || !a.long_name.empty()) return false;
    } else {
      if (a.long_name.size() < 3 || a.long_name.substr(0, 2) != "--") return false;
      if (a.takes_value() == a.value_name.empty()) return false;
    }
  }
  return true;
}

template <class T, class M>
struct member_of : std::false_type {};
template <class T, class F>
struct member_of<T, F T::*> : std::true_type {
  using field = F;
};

template <class T, const auto& Args, auto... Fields>
constexpr bool fields_fit() {
  if constexpr (sizeof...(Fields) != std::tuple_size_v<std::remove_cvref_t<decltype(Args)>>) {
    return false;
  } else if constexpr (!(member_of<T, decltype(Fields)>::value && ...)) {
    return false;
  } else {
    std::size_t i = 0;
    bool ok = true;
    ((ok = ok && fits<typename member_of<T, decltype(Fields)>::field>(Args[i]), ++i), ...);
    return ok && well_formed(Args);
  }
}

template <class Union, class T, const auto& Args, auto... Fields>
[[nodiscard]] std::expected<Union, std::string> convert(const Match& m) {
  static_assert(fields_fit<T, Args, Fields...>(),
                "the record fields do not match the command's argument list");
  T out{};
  std::string error;
  bool ok = true;
  std::size_t i = 0;
  ((ok = ok && take(out.*Fields, m.spec->args[i], m.args[i], error), ++i), ...);
  (void)i;
  if (!ok) return std::unexpected(std::move(error));
  return Union{std::move(out)};
}

/// A table entry for record `T` filled from `Args` through `Fields`.
template <class Union, class T, const auto& Args, auto... Fields>
constexpr CommandSpec bind(std::string_view name, std::string_view about) {
  CommandSpec c;
  c.name = name;
  c.about = about;
  c.args = Args;
  c.variant_index = alternative_index_v<T, Union>;
  if constexpr (std::is_same_v<Union, Commands>) {
    c.to_command = &convert<Commands, T, Args, Fields...>;
  } else {
    c.to_live_command = &convert<LiveCommands, T, Args, Fields...>;
  }
  return c;
}

/// True when entry i of `commands` builds alternative i of its variant.
template <std::size_t N>
constexpr bool in_variant_order(const std::array<CommandSpec, N>& commands) {
  for (std::size_t i = 0; i < N; ++i) {
    if (commands[i].variant_index != i) return false;
  }
  return true;
}

}  // namespace vurn::cli::detail

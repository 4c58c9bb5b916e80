#include <windows.h>

#include <cstdlib>

#include "util/env.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace vurn::util {

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring wname = wide_units(utf8_to_utf16(name));
  std::wstring value(64, L'\0');
  for (;;) {
    // A successful call leaves the last error alone: clear it first, so an
    // empty value (result 0, no error) is told apart from an unset one.
    SetLastError(ERROR_SUCCESS);
    const DWORD got =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return narrow_strict(value);
    }
    value.resize(got);  // too small: `got` is the size needed, with the terminator
  }
}

bool env_present(const char* name) {
  const std::wstring wname = wide_units(utf8_to_utf16(name));
  // An empty variable reports a needed size of 1 (its terminator); only a
  // missing one fails with ERROR_ENVVAR_NOT_FOUND.
  SetLastError(ERROR_SUCCESS);
  if (GetEnvironmentVariableW(wname.c_str(), nullptr, 0) != 0) return true;
  return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  const std::wstring wname = wide_units(utf8_to_utf16(name));
  // The C runtime keeps its own copy (getenv, and TZ for the time functions).
  // It cannot hold an empty value: "_wputenv_s(name, L"")" removes the
  // variable from both copies, so an empty value is then set in the Win32
  // block alone, where GetEnvironmentVariableW and child processes see it.
  if (value) {
    const std::wstring wvalue = wide_units(utf8_to_utf16(*value));
    _wputenv_s(wname.c_str(), wvalue.c_str());
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  } else {
    _wputenv_s(wname.c_str(), L"");
    SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

// The system's own rule for variable names: ordinal, ignoring case.
bool env_key_eq(std::string_view a, std::string_view b) {
  const std::wstring wa = wide_units(utf8_to_utf16(a));
  const std::wstring wb = wide_units(utf8_to_utf16(b));
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

EnvList current_environment() {
  EnvList env;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // Names may start with "=" (the per-drive current directories).
    const std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) {
      env.emplace_back(narrow(entry), "");
    } else {
      env.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
    }
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace vurn::util

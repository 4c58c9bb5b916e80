#include <windows.h>

#include "util/env.h"
#include "util/wide.h"

namespace vurn::util {

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring wname = widen(name);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    // Unset, or set to the empty text.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(got);
  return narrow_strict(value);
}

bool env_present(const char* name) {
  const std::wstring wname = widen(name);
  // An empty variable reports a needed size of 1 (its terminator); only a
  // missing one fails with ERROR_ENVVAR_NOT_FOUND.
  SetLastError(ERROR_SUCCESS);
  if (GetEnvironmentVariableW(wname.c_str(), nullptr, 0) != 0) return true;
  return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  const std::wstring wname = widen(name);
  if (value) {
    const std::wstring wvalue = widen(*value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    _wputenv_s(wname.c_str(), wvalue.c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
  }
}

}  // namespace vurn::util

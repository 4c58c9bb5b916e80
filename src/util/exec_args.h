#pragma once
/// What a POSIX child start needs before it forks: the argument and
/// environment arrays execve takes, and the program looked up on PATH.
/// Included only by POSIX code.
#include <filesystem>
#include <string>
#include <vector>

#include "util/env.h"

namespace vurn::util {

/// NUL-terminated texts and the pointer array execve wants, built before any
/// fork so the child allocates nothing.
class CStrings {
 public:
  void add(std::string s) { store_.push_back(std::move(s)); }
  char** array() {
    ptrs_.clear();
    for (std::string& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

/// The environment array of a child: `env` as "name=value" texts, or the
/// caller's own environment when `env` is empty.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const EnvList& env);
  char** array();

 private:
  CStrings strings_;
  bool own_ = false;
};

/// A name without a slash is looked up on PATH, as the Windows loader looks a
/// bare program name up; anything else is used as it is.
std::string resolve_program(const std::filesystem::path& program);

}  // namespace vurn::util

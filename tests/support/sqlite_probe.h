#pragma once
/// Reading one value out of a database a test holds open.
#include <string>

#include "util/sqlite.h"

namespace vurn::test {

/// The text in the first column of the first row `query` gives on `db`.
/// A failed query or one without a row fails the test and gives "".
std::string first_text(util::sqlite::Connection& db, const char* query);

}  // namespace vurn::test

/*
 * Runs a query for one text value, and turns a failed query or an empty result into a recorded
 * test failure that shows the query, giving an empty string.
 */
#include "support/sqlite_probe.h"

#include <gtest/gtest.h>

namespace vurn::test {

std::string first_text(util::sqlite::Connection& db, const char* query) {
  namespace sql = util::sqlite;
  const auto row = db.query_row(query, {}, [](const sql::Statement& s) {
    return sql::Result<std::string>(s.column_text(0));
  });
  if (!row) {
    ADD_FAILURE() << query << ": " << row.error().message;
    return "";
  }
  if (!*row) {
    ADD_FAILURE() << query << ": no row";
    return "";
  }
  return **row;
}

}  // namespace vurn::test

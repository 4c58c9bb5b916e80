#pragma once
/// Random JSON texts, whole and broken, for the tests that hold a reader of
/// JSON to nlohmann's parser. Drawn from a seeded generator, so a run sees
/// the same texts every time.
#include <random>
#include <string>

namespace vurn::test {

/// One random JSON value nested at most `depth` levels more: strings with
/// escapes, surrogates and UTF-8 in them, numbers at the edges of the
/// grammar and of the double range, literals, objects and arrays, with
/// every kind of JSON white space between.
std::string random_json(std::mt19937& rng, int depth);

/// `text` broken in one to three places: a byte replaced by one JSON or
/// UTF-8 treats apart, such a piece put in, a run cut out, the end cut off.
std::string mutated(std::string text, std::mt19937& rng);

}  // namespace vurn::test

// A generated store whose texts are hard on a JSON writer and reader: every
// escape the writer makes (quotes, backslashes, controls, U+2028 and
// U+2029), characters beyond the Basic Multilingual Plane, "<>&", values of
// 70,000 bytes, upper-case digests, shared import times; with retention files
// and local signature cards on some revisions. Shared by the archive and the
// storage tests.
#pragma once

#include <string>
#include <vector>

namespace molvex::archive::test {

// Writes n valid revisions under root (deterministic for a seed); their IDs.
std::vector<std::string> putHostileStore(const std::string& root, int n, unsigned seed);

}  // namespace molvex::archive::test

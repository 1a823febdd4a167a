// Package fixtures of the import and projection tests, made once by
// make_import_package.py into the build tree and shared by every test
// process (one Python start costs a second or two).
#pragma once

#include <string>

namespace molvex::archive::test {

// The path of KIND.zip (see make_import_package.py). Tests copy a fixture
// before changing it.
std::string importFixture(const std::string& kind);

}  // namespace molvex::archive::test

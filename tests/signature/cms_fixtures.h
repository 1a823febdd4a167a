// The detached CMS fixtures of make_cms_fixtures.py, made once per test
// program in a private folder.
#pragma once

#include <string>

namespace molvex::signature::test {

const std::string& cmsFixtureDir();
// The bytes of one fixture file.
std::string cmsFixture(const std::string& name);

}  // namespace molvex::signature::test

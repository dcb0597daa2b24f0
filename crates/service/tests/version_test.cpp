// The version macros of <service/version.hpp> are the project's version,
// which CMake passes to this file alone as SERVICE_TEST_VERSION*.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service.hpp"

// Programs compare versions in the preprocessor.
#if !(SERVICE_VERSION_MAJOR >= 0 && SERVICE_VERSION_MINOR >= 0 && \
      SERVICE_VERSION_PATCH >= 0)
#error "the version macros are not numbers the preprocessor can compare"
#endif

namespace {

TEST(VersionTest, MacrosAreTheProjectVersion) {
  EXPECT_EQ(SERVICE_VERSION_MAJOR, SERVICE_TEST_VERSION_MAJOR);
  EXPECT_EQ(SERVICE_VERSION_MINOR, SERVICE_TEST_VERSION_MINOR);
  EXPECT_EQ(SERVICE_VERSION_PATCH, SERVICE_TEST_VERSION_PATCH);
  EXPECT_EQ(std::string(SERVICE_VERSION), SERVICE_TEST_VERSION);
  std::ostringstream joined;
  joined << SERVICE_VERSION_MAJOR << '.' << SERVICE_VERSION_MINOR << '.'
         << SERVICE_VERSION_PATCH;
  EXPECT_EQ(joined.str(), SERVICE_VERSION);
}

}  // namespace

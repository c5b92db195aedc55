/*
 * Checks the version string compiled into the program against a literal and the bytes of the
 * VERSION file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/zenfa/version.h"

namespace {

TEST(Version, IsTheVersionFileByteForByte) {
  EXPECT_EQ(zenfa_build::version, "v1.6.1-3");
  EXPECT_EQ(zenfa_build::version.size(), 8u);

  // The comparison is exact, so a trailing newline in the file would fail it.
  std::ifstream file(ZENFA_SOURCE_DIR "/VERSION", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(zenfa_build::version, content.str());
}

}  // namespace

/*
 * Checks that an error renders as Python shows it, kind name then text, with a KeyError's key in
 * quotes, and that a typed error caught as its base keeps its kind.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>

namespace tolvane {

TEST(Errors, DescribeUsesPythonKindAndText) {
  EXPECT_EQ(describe_error(ValueError("Unknown V17 model: x")), "ValueError: Unknown V17 model: x");
  EXPECT_EQ(describe_error(KeyError("x")), "KeyError: 'x'");
  EXPECT_EQ(describe_error(std::runtime_error("boom")), "RuntimeError: boom");
}

TEST(Errors, CatchableAsBaseWithKind) {
  try {
    throw TypeError("bad");
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::TypeError);
    EXPECT_STREQ(error.kind_name(), "TypeError");
  }
}

}  // namespace tolvane

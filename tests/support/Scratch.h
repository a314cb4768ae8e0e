// A scratch folder name for the running test: its name, with the '/' of a parameterised test's
// "Name/Case" turned into '-', so that the folder is one level and removing it leaves nothing.
#pragma once
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace dxetest {

inline std::string ScratchName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

}  // namespace dxetest

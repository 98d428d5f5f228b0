#include "tests/support/deviceprofile.h"

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace orvi::test {

using platform::RegKey;
using platform::RootKey;

void SetProfileDword(const std::string& key, const char* name, uint32_t value) {
  RegKey reg;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, key, &reg), 0);
  ASSERT_EQ(reg.SetDword(name, value), 0);
}

void SetProfileString(const std::string& key, const char* name, const std::string& value) {
  RegKey reg;
  ASSERT_EQ(RegKey::Create(RootKey::kLocalMachine, key, &reg), 0);
  ASSERT_EQ(reg.SetString(name, value), 0);
}

}  // namespace orvi::test

#include "core/util/temp_name.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/pid_name.h"

namespace core_util_temp_name_test {

// The clean-ups read the pid back and spare what a running process owns.
TEST(TempNameTest, OwnedNamesCarryThisProcessAndTheirSuffix) {
  const std::string name = util::temp_name::owned(".tlbackup-snapshot-", ".db");
  EXPECT_TRUE(name.ends_with(".db")) << name;
  EXPECT_EQ(util::pid_name::owner_of(name, ".tlbackup-snapshot-"),
            util::pid_name::Owner::kThisProcess);
  const std::string stamped = util::temp_name::stamped(".tlbackup-restore-");
  const std::string rest = stamped.substr(std::string(".tlbackup-restore-").size());
  EXPECT_FALSE(rest.empty());
  EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << stamped;
}

}  // namespace core_util_temp_name_test

#pragma once
// A test file's gtest environment in a program made of its whole folder. ctest runs each test in a process
// of its own; the environments of every file of the folder are registered in that process, and each sets
// up only when the run selects a test of its own file, so files that need different sessions (or none)
// share one program.

#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <string_view>

namespace halvenor::testing {

// True when this run selects a test defined in `file` (as __FILE__ or std::source_location name it there).
inline bool runs_tests_of(std::string_view file) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (test.should_run() && file == test.file()) return true;
    }
  }
  return false;
}

// Registers `environment` for the tests of the file that calls this:
//   [[maybe_unused]] const auto* const kBus = testing::add_file_environment(new NoSessionBus);
class FileEnvironment : public ::testing::Environment {
 public:
  FileEnvironment(::testing::Environment* environment, std::string_view file)
      : environment_(environment), file_(file) {}
  void SetUp() override {
    active_ = runs_tests_of(file_);
    if (active_) environment_->SetUp();
  }
  void TearDown() override {
    if (active_) environment_->TearDown();
  }

 private:
  std::unique_ptr<::testing::Environment> environment_;
  std::string_view file_;
  bool active_ = false;
};

inline ::testing::Environment* add_file_environment(::testing::Environment* environment,
                                                    std::source_location where = std::source_location::current()) {
  return ::testing::AddGlobalTestEnvironment(new FileEnvironment(environment, where.file_name()));
}

}  // namespace halvenor::testing

#pragma once
// Test fixture: standard error captured and the log installed as the program installs it for
// text lines, at "info" unless the test picks another filter; the default log is put back
// after the test.
#include <gtest/gtest.h>

#include "common/output_format.h"
#include "log/log.h"
#include "stderr_capture.h"

namespace echovane::testing {

class LogCapture : public ::testing::Test {
 protected:
  void install(const char* filter) {
    log::Filter f;
    ASSERT_TRUE(log::parse_filter(filter, f));
    log::install(f, OutputFormat::Pretty, false);
  }
  void SetUp() override {
    ASSERT_TRUE(cap_.ok());
    install("info");
  }
  void TearDown() override { log::install(log::Filter{}, OutputFormat::Pretty, false); }

  StderrCapture cap_;
};

}  // namespace echovane::testing

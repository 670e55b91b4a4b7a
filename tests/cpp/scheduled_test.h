// Kernel tests on the emulated device whose cases carry the schedule (thread
// order and scheduling policy) to run under: a missing barrier only shows
// under an interleaving that lets the reader overtake the writer.
#pragma once

#include <gtest/gtest.h>

#include "emudev/runtime.h"

// Param is a case record with a member `emudev::Schedule schedule`.
template <class Param>
class ScheduledKernelTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    emudev::reset();
    emudev::set_schedule(this->GetParam().schedule);
  }
  void TearDown() override { emudev::set_schedule({}); }
};

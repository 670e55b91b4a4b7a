// The process-wide accuracy mode (runtime.h), for the subsystems whose
// arithmetic depends on it: the approximate transcendentals and the
// warpgroup MMA.
#pragma once

namespace emudev::detail {

// True in AccuracyMode::Hardware.
bool hardware_accuracy();

}  // namespace emudev::detail

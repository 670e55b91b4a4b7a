/*
 * Flat C entry points over the C++ runtime's process-wide state; out-of-range arguments are
 * filtered here because the runtime setters throw on them.
 */
#include "emudev/c_api.h"

#include "emudev/runtime.h"

extern "C" {

int emudev_device_synchronize(void) { return emudev::device_synchronize(); }
int emudev_get_last_error(void) { return emudev::get_last_error(); }
const char* emudev_error_string(int status) {
  return emudev::error_string(static_cast<emudev::Status>(status));
}
// Points into the runtime's own string, which a later failing launch or a reset rewrites, so copy
// the text to keep it.
const char* emudev_last_diagnostic(void) { return emudev::last_diagnostic().c_str(); }
void emudev_reset(void) { emudev::reset(); }
void emudev_set_device_count(int n) {
  if (n >= 1) emudev::set_device_count(n);
}
int emudev_set_device(int dev) { return emudev::set_device(dev); }
int emudev_get_device(void) { return emudev::get_device(); }
void emudev_set_device_properties(int dev, int major, int minor, int multiprocessor_count) {
  // An unknown device is ignored, since device_properties would throw out_of_range.
  if (dev < 0 || dev >= emudev::device_count()) return;
  emudev::DeviceProperties& p = emudev::device_properties(dev);
  p.major = major;
  p.minor = minor;
  p.multiProcessorCount = multiprocessor_count;
}
void emudev_set_accuracy_mode(int hardware) {
  emudev::set_accuracy_mode(hardware ? emudev::AccuracyMode::Hardware : emudev::AccuracyMode::Exact);
}
int emudev_accuracy_mode(void) { return emudev::accuracy_mode() == emudev::AccuracyMode::Hardware ? 1 : 0; }
int emudev_set_dynamic_shared_offset(long bytes) {
  // Mirrors the runtime's own check, which throws: 1040 is accepted, 1032 returns 0 and leaves the
  // offset unchanged.
  if (bytes < 1024 || bytes % 16 != 0) return 0;
  emudev::set_dynamic_shared_offset(static_cast<std::size_t>(bytes));
  return 1;
}
}

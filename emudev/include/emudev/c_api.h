// C entry points of the emulated device, for tests that reach it through
// ctypes on the emulated extension module. Statuses are emudev::Status
// values as ints.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define EMUDEV_C_API __attribute__((visibility("default")))

EMUDEV_C_API int emudev_device_synchronize(void);
EMUDEV_C_API int emudev_get_last_error(void);
EMUDEV_C_API const char* emudev_error_string(int status);
// The text of the latest kernel execution failure ("" when none); valid
// until the next launch or emudev_reset().
EMUDEV_C_API const char* emudev_last_diagnostic(void);
EMUDEV_C_API void emudev_reset(void);
// Values below 1 are ignored.
EMUDEV_C_API void emudev_set_device_count(int n);
EMUDEV_C_API int emudev_set_device(int dev);
EMUDEV_C_API int emudev_get_device(void);
// Ignored for a device that does not exist.
EMUDEV_C_API void emudev_set_device_properties(int dev, int major, int minor,
                                               int multiprocessor_count);
// Accuracy mode (emudev::AccuracyMode): 0 exact, 1 hardware; set takes any
// non-zero value as hardware.
EMUDEV_C_API void emudev_set_accuracy_mode(int hardware);
EMUDEV_C_API int emudev_accuracy_mode(void);
// emudev::set_dynamic_shared_offset; returns 0 (and changes nothing) for
// an offset below 1024 or not a multiple of 16, else 1.
EMUDEV_C_API int emudev_set_dynamic_shared_offset(long bytes);

#ifdef __cplusplus
}
#endif

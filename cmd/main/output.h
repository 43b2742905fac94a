#pragma once

#include <string_view>

#include "base/error.h"

namespace geotrace {

/// Writes all of `text` to `fd`, in one write unless the kernel takes less.
/// Write failures are not reported.
void WriteWhole(int fd, std::string_view text);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no socket or file opened later takes one of them and receives what is
/// meant for a standard stream. Must run before anything else opens a
/// descriptor.
Error OpenClosedStandardDescriptors();

/// Ends the process with `status` without running exit handlers or
/// destructors: the program writes only through WriteWhole, so no stream
/// holds output, and the handlers (the TLS library's cleanup alone takes
/// about a millisecond) only give back memory that the kernel takes anyway.
/// Sanitizer builds exit normally, so that their leak check runs.
[[noreturn]] void EndProcess(int status);

}  // namespace geotrace

// Feeds arbitrary bytes to the ICMP answer parser: no input may read out of
// bounds, and whatever it accepts must match the probe it describes and carry
// its right checksum.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tracer/internal/icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto quoted = geotrace::parseQuotedDatagram(bytes);
  const geotrace::ProbeIdentity fixed{{203, 0, 113, 9}, 33434, 40000};
  const bool fixed_answer = geotrace::isAnswerToProbe(bytes, fixed);
  if (!quoted) {
    if (fixed_answer) std::abort();
    return 0;
  }
  if (quoted->type != 3 && quoted->type != 11) std::abort();
  if (size < 52) std::abort();  // no accepted packet is shorter than minimal headers
  const geotrace::ProbeIdentity described{quoted->destination, quoted->destinationPort,
                                          quoted->sourcePort};
  if (geotrace::isAnswerToProbe(bytes, described) !=
      (quoted->protocol == 17 && geotrace::icmpChecksumIsValid(bytes))) {
    std::abort();
  }
  return 0;
}

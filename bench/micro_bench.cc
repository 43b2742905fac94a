// Microbenchmarks for the functions that run once per hop on the hot path:
// reading a geolocation answer, matching an ICMP answer to its probe, and the
// text form of an elapsed time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/main/json/response.h"
#include "cmd/main/report.h"
#include "tracer/internal/icmp.h"

namespace {

// A typical answer of the service: every location field filled, a few
// multi-byte characters, keys in the service's own spelling.
constexpr std::string_view kTypicalAnswer = R"({
  "error": 0,
  "error_message": "",
  "data": {
    "continent": "Europe",
    "country": "Deutschland",
    "owner": "Beispiel Netz GmbH",
    "isp": "Beispiel Netz GmbH",
    "zipcode": "60313",
    "timezone": "Europe/Berlin",
    "areaCode": "069",
    "asNumber": "64500",
    "prov": "Hessen",
    "city": "Frankfurt am Main \u00e9\u00e8"
  }
})";

// An answer for an address the service knows nothing about.
constexpr std::string_view kEmptyAnswer = R"({"error":1,"error_message":"not found","data":null})";

void readResponseBody(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    geotrace::Response response;
    geotrace::Error error = geotrace::ReadResponse(body, response);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(response);
    if (error) {
      state.SkipWithError("ReadResponse failed on a well-formed answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_ReadResponseTypical(benchmark::State& state) { readResponseBody(state, kTypicalAnswer); }
void BM_ReadResponseNotFound(benchmark::State& state) { readResponseBody(state, kEmptyAnswer); }
BENCHMARK(BM_ReadResponseTypical);
BENCHMARK(BM_ReadResponseNotFound);

// Time-exceeded from 198.51.100.1 quoting a probe 192.0.2.2:40000 ->
// 203.0.113.9:33434 with 8 bytes of UDP header: 56 bytes, what a Linux router
// sends (the receive buffer may cut it to the packet size).
std::vector<uint8_t> timeExceededPacket() {
  std::vector<uint8_t> packet(56, 0);
  auto ipHeader = [&](size_t at, uint8_t protocol, std::array<uint8_t, 4> source,
                      std::array<uint8_t, 4> destination) {
    packet[at] = 0x45;
    packet[at + 8] = 64;
    packet[at + 9] = protocol;
    for (size_t i = 0; i < 4; ++i) {
      packet[at + 12 + i] = source[i];
      packet[at + 16 + i] = destination[i];
    }
  };
  ipHeader(0, 1, {198, 51, 100, 1}, {192, 0, 2, 2});
  packet[20] = 11;  // time exceeded, code 0
  ipHeader(28, 17, {192, 0, 2, 2}, {203, 0, 113, 9});
  const uint8_t udp[8] = {0x9c, 0x40, 0x82, 0x9a, 0, 9, 0, 0};  // 40000 -> 33434
  for (size_t i = 0; i < 8; ++i) packet[48 + i] = udp[i];
  const uint16_t checksum =
      geotrace::internetChecksum(std::span<const uint8_t>(packet).subspan(20));
  packet[22] = static_cast<uint8_t>(checksum >> 8);
  packet[23] = static_cast<uint8_t>(checksum);
  return packet;
}

void BM_ParseQuotedDatagram(benchmark::State& state) {
  const std::vector<uint8_t> packet = timeExceededPacket();
  for (auto _ : state) {
    auto parsed = geotrace::parseQuotedDatagram(packet);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) {
      state.SkipWithError("the time-exceeded packet did not parse");
      break;
    }
  }
}
BENCHMARK(BM_ParseQuotedDatagram);

void BM_IsAnswerToProbe(benchmark::State& state) {
  const std::vector<uint8_t> packet = timeExceededPacket();
  const geotrace::ProbeIdentity probe{{203, 0, 113, 9}, 33434, 40000};
  for (auto _ : state) {
    bool matches = geotrace::isAnswerToProbe(packet, probe);
    benchmark::DoNotOptimize(matches);
    if (!matches) {
      state.SkipWithError("the packet was not taken as the probe's answer");
      break;
    }
  }
}
BENCHMARK(BM_IsAnswerToProbe);

// A round-trip time as the lab shows it (12.345678ms), a sub-millisecond one,
// and one with all three groups.
void BM_DurationString(benchmark::State& state) {
  const int64_t nanoseconds = state.range(0);
  for (auto _ : state) {
    std::string text = geotrace::durationString(nanoseconds);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DurationString)->Arg(12345678)->Arg(456789)->Arg(3723500000000);

}  // namespace

BENCHMARK_MAIN();

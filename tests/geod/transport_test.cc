// What both protocols send for an answer: the Responder's framing.
#include "cmd/geod/transport.h"

#include <gtest/gtest.h>

#include <string>

namespace geod {
namespace {

TEST(ResponderTest, GzipFromTheThresholdOnWhereAskedAndCompressible) {
  struct Case {
    std::size_t bodyBytes;
    bool acceptsGzip;
    bool compressible;
    int status;
    bool gzipped;
  };
  // The second row meets every condition and is compressed. Each other row changes just one of
  // them: a byte below the threshold, a client without gzip, a reply marked not compressible, or a
  // status of 404.
  const Case cases[] = {
      {kMinGzipBodyBytes - 1, true, true, 200, false}, {kMinGzipBodyBytes, true, true, 200, true},
      {kMinGzipBodyBytes, false, true, 200, false},    {kMinGzipBodyBytes, true, false, 200, false},
      {kMinGzipBodyBytes, true, true, 404, false},
  };
  for (const Case& c : cases) {
    Responder responder(
        [&c](const Request&) {
          return Reply{c.status, std::string(c.bodyBytes, 'j'), c.compressible};
        },
        {});
    Answer answer = responder.Respond({HttpVersion::kHttp2, "GET", "/ip/192.0.2.1", c.acceptsGzip});
    EXPECT_EQ(answer.gzipped, c.gzipped) << c.bodyBytes << " bytes, status " << c.status;
    EXPECT_EQ(answer.contentLength, answer.body.size());
    // Checks both directions at once: a gzipped body must be shorter than the original, and a
    // plain one must not be.
    EXPECT_EQ(answer.body.size() < c.bodyBytes, c.gzipped);
  }
}

}  // namespace
}  // namespace geod

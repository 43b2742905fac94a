#include "cmd/main/driver.h"

int main(int argc, char** argv) { return geotrace::GeotraceMain(argc, argv); }

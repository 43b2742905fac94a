/*
 * Hands the command line to GeotraceMain and ends the process with its result.
 */
#include "cmd/main/driver.h"
#include "cmd/main/output.h"

int main(int argc, char** argv) { geotrace::EndProcess(geotrace::GeotraceMain(argc, argv)); }

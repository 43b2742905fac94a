"""libcurl is loaded at run time, never linked.

  test_curl_loading.py GEOTRACE GEO_LOOKUP_TOOL CURL_LOAD_TOOL

The program and the lookup tool must not name libcurl among the shared
objects the loader maps before main, and a library that cannot be loaded, or
lacks an entry point, turns every lookup into a failure text naming the
loader's error instead of a crash.
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from geoservice import SERVICE_BASE  # noqa: E402

GEOTRACE = GEO_LOOKUP_TOOL = CURL_LOAD_TOOL = None
URL = f"{SERVICE_BASE}/ip/"


def needed(binary):
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]


class LinkTimeDependencyTest(unittest.TestCase):
    def test_no_libcurl_before_main(self):
        for binary in (GEOTRACE, GEO_LOOKUP_TOOL):
            libraries = needed(binary)
            self.assertIn("libc.so.6", libraries, binary)  # the listing itself was read
            self.assertFalse([name for name in libraries if "curl" in name], f"{binary}: {libraries}")


class LoadFailureTest(unittest.TestCase):
    def run_tool(self, library, addresses):
        result = subprocess.run([CURL_LOAD_TOOL, library, *addresses], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_every_lookup_names_the_loader_error(self):
        with tempfile.TemporaryDirectory() as directory:
            missing = os.path.join(directory, "libcurl.so.4")
            not_elf = os.path.join(directory, "garbage.so")
            with open(not_elf, "w") as f:
                f.write("not a shared object\n" * 100)
            cases = [
                (missing, f"{missing}: cannot open shared object file: No such file or directory"),
                (not_elf, f"{not_elf}: invalid ELF header"),
                # A real library without libcurl's entry points.
                ("libz.so.1", "undefined symbol: curl_global_init"),
            ]
            addresses = ["192.0.2.1", "198.51.100.7"]
            for library, loader_error in cases:
                lines = self.run_tool(library, addresses)
                self.assertEqual(len(lines), len(addresses), lines)
                for address, line in zip(addresses, lines):
                    prefix = f'Get "{URL}{address}": cannot load the HTTP library: '
                    self.assertTrue(line.startswith(prefix), line)
                    self.assertIn(loader_error, line)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: test_curl_loading.py GEOTRACE GEO_LOOKUP_TOOL CURL_LOAD_TOOL [unittest arguments]")
    GEOTRACE, GEO_LOOKUP_TOOL, CURL_LOAD_TOOL = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)

"""The geotrace binary seen from outside: argv[0], streams, exit statuses.

usage: cli_test.py GEOTRACE {args|netns}

"args" runs the command-line cases, which end before any network access.
"netns" runs the banner and error-line cases inside a fresh network
namespace with no routes and its own hosts file (needs root).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import netns  # noqa: E402

USAGE_BODY = (
    "  -f int\n"
    "    \tSet the first used time-to-live, default 1 (default 1)\n"
    "  -m int\n"
    "    \tSet the max time-to-live (max number of hops) used in outgoing probe packets, default 30 (default 30)\n"
    "  -q int\n"
    "    \tSet the number of probes per \"ttl\" to nqueries, default 1 (default 1)\n"
    "  -w int\n"
    "    \tSet the query timeout(ms), default 500 (default 500)\n"
)

failures = []
checks = 0


def check(what, got, want):
    global checks
    checks += 1
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


def run(argv, executable, timeout=60):
    """Runs `executable` with argv[0] exactly as given; returns (status, stdout, stderr) as bytes."""
    proc = subprocess.run(argv, executable=executable, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def args_cases(binary):
    odd_name = "./some dir/geo trace"
    cases = [
        # argv, status, message line before the usage (None for help)
        (["-x", "192.0.2.1"], 2, "flag provided but not defined: -x"),
        (["-m", "five"], 2, 'invalid value "five" for flag -m: parse error'),
        (["-w", "08"], 2, 'invalid value "08" for flag -w: parse error'),
        (["-f", "9223372036854775808"], 2, 'invalid value "9223372036854775808" for flag -f: value out of range'),
        (["---m", "1"], 2, "bad flag syntax: ---m"),
        (["-q"], 2, "flag needs an argument: -q"),
        (["-h"], 0, None),
        (["--help"], 0, None),
        (["-help=1", "192.0.2.1"], 0, None),
    ]
    for args, status, message in cases:
        for argv0 in (binary, odd_name):
            got_status, out, err = run([argv0] + args, binary)
            usage = f"Usage of {argv0}:\n" + USAGE_BODY
            want_err = usage if message is None else message + "\n" + usage
            label = f"{argv0!r} {args}"
            check(f"{label} status", got_status, status)
            check(f"{label} stdout", out, b"")
            check(f"{label} stderr", err.decode("utf-8", "replace"), want_err)


def closed_pipe_case(binary):
    """A write to a pipe without reader ends the process by SIGPIPE, also when
    the parent ignores the signal (Python does; restore_signals=False passes
    that on). The empty destination needs no lookup: the banner is the first
    write."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([binary, ""], stdout=write_end, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, restore_signals=False, timeout=60)
    finally:
        os.close(write_end)
    check("closed stdout pipe ends the process by SIGPIPE", proc.returncode, -13)


def netns_cases(binary):
    netns.require_root_or_skip()
    hosts = [("2001:db8::5", "dual.test"), ("192.0.2.7", "dual.test"), ("2001:db8::6", "v6only.test")]
    no_route = "Error: You do not appear to be connected to the Internet"
    with netns.Namespace("drvcli", hosts) as ns:
        def in_ns(args):
            cmd = ns.argv([binary] + args)
            return run(cmd, cmd[0])

        cases = [
            # args, exact stdout, or (first line, None) when only the banner is fixed
            (["-m", "5", "-w", "1", "-q", "1", "192.0.2.1"],
             "traceroute to 192.0.2.1 (192.0.2.1), 6 hops max, 52 byte packets\n" + no_route),
            (["192.0.2.1"], "traceroute to 192.0.2.1 (192.0.2.1), 31 hops max, 52 byte packets\n" + no_route),
            (["-m", "-1", "192.0.2.1"],
             "traceroute to 192.0.2.1 (192.0.2.1), 64 hops max, 52 byte packets\n" + no_route),
            (["192.0.2.1", "-m", "5"],
             "traceroute to 192.0.2.1 (192.0.2.1), 31 hops max, 52 byte packets\n" + no_route),
            ([], "traceroute to  (), 31 hops max, 52 byte packets\nError: lookup : no such host"),
            (["nosuch.invalid"], "Error: lookup nosuch.invalid: no such host"),
            (["dual.test"], ("traceroute to dual.test (192.0.2.7), 31 hops max, 52 byte packets\n", None)),
            # The banner shows an IPv6 address; the trace, which needs IPv4, then fails.
            (["v6only.test"], "traceroute to v6only.test (2001:db8::6), 31 hops max, 52 byte packets\n"
                              "Error: lookup v6only.test: no IPv4 address"),
            (["2001:DB8:0:0::5"], "traceroute to 2001:DB8:0:0::5 (2001:db8::5), 31 hops max, 52 byte packets\n"
                                  "Error: lookup 2001:DB8:0:0::5: no IPv4 address"),
            (["fe80::1%lo"], "traceroute to fe80::1%lo (fe80::1%lo), 31 hops max, 52 byte packets\n"
                             "Error: lookup fe80::1%lo: no IPv4 address"),
        ]
        for args, want in cases:
            status, out, err = in_ns(args)
            text = out.decode("utf-8", "replace")
            label = f"in namespace {args}"
            check(f"{label} status", status, 1)
            check(f"{label} stderr", err, b"")
            if isinstance(want, tuple):
                banner = want[0]
                check(f"{label} banner", text[:len(banner)], banner)
                check(f"{label} error line", text[len(banner):].startswith("Error: ") and "\n" not in
                      text[len(banner):], True)
            else:
                check(f"{label} stdout", text, want)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("args", "netns"):
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "args":
        args_cases(binary)
        closed_pipe_case(binary)
    else:
        netns_cases(binary)
    for failure in failures:
        print("FAIL", failure)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

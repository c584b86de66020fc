#!/usr/bin/env python3
"""Makes the manual page of a zivida program from its --help text.

The help text is the one source: the page holds it verbatim (so the two
never disagree) between a NAME line and the sections a manual reader looks
for. Usage: manpage.py PROGRAM VERSION OUT --run EXE [ARG...]
"""
import subprocess
import sys

PAGES = {
    "zivida-dacq": (
        "data acquisition of up to eight digitiser boards under an outside run control",
        ["zivida-ctl", "zivida-tsrecv", "zivida-drivercheck"],
    ),
    "zivida-ctl": (
        "run control of zivida-dacq: NetVars, settings, actions, spectra, statistics",
        ["zivida-dacq", "zivida-tsrecv", "zivida-drivercheck"],
    ),
    "zivida-tsrecv": (
        "transport-stream server of zivida-dacq for tests, demos and benchmarks",
        ["zivida-dacq", "zivida-ctl", "zivida-drivercheck"],
    ),
    "zivida-drivercheck": (
        "conformance check of a board driver plugin of zivida-dacq",
        ["zivida-dacq", "zivida-ctl", "zivida-tsrecv"],
    ),
}

HOME = (
    "ZIVIDA_HOME",
    "The run directory: NetVar store, signal events, spectra and message log "
    "(default $XDG_RUNTIME_DIR/zivida, else /dev/shm/zivida-<uid>).",
)
# The environment each page lists (zivida-dacq's --help says more of each).
ENVIRONMENT = {
    "zivida-dacq": [
        HOME,
        ("ZIVIDA_DRIVER", "The file of a board driver plugin; unset or empty: ZIVIDA_SIM "
                          "decides."),
        ("ZIVIDA_SIM", "The simulated crate, comma-separated KEY=VALUE (see DESCRIPTION); "
                       "neither set: no board."),
    ],
    "zivida-ctl": [HOME],
    "zivida-tsrecv": [],
    "zivida-drivercheck": [
        ("ZIVIDA_SIM", "The crate of the simulated plugin zivida-sim-driver.so."),
    ],
}


def roff_line(line):
    line = line.replace("\\", "\\e")
    if line.startswith(".") or line.startswith("'"):
        line = "\\&" + line
    return line


def main(argv):
    if len(argv) < 6:
        sys.exit(__doc__)
    program, version, out, how = argv[1], argv[2], argv[3], argv[4]
    if how == "--run":
        text = subprocess.run(argv[5:], check=True, capture_output=True, text=True,
                              env={"COLUMNS": "80", "PATH": "/usr/bin:/bin"}).stdout
    else:
        sys.exit(__doc__)
    summary, see_also = PAGES[program]
    page = [
        '.TH "%s" 1 "" "zivida-dacq %s" "zivida-dacq manual"' % (program.upper(), version),
        ".SH NAME",
        "%s \\- %s" % (program, summary),
        ".SH DESCRIPTION",
        "The text that",
        ".B %s --help" % program,
        "prints:",
        ".PP",
        ".nf",
    ]
    page += [roff_line(line) for line in text.rstrip("\n").split("\n")]
    page.append(".fi")
    if ENVIRONMENT[program]:
        page.append(".SH ENVIRONMENT")
        for name, what in ENVIRONMENT[program]:
            page += [".TP", ".B %s" % name, what]
    page += [
        ".SH SEE ALSO",
        ", ".join("\\fB%s\\fR(1)" % p for p in see_also),
    ]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main(sys.argv)

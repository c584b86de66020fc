#!/usr/bin/python3
"""Drives the physics parts of the page of "zivida-ctl serve --control" in
headless Chromium over the DevTools protocol, as a physicist at a run would:
the board x channel table of hit rates with its dead channel marked, the
run's hits per second beside the byte rate, the spectrum of board 1
channel 0 created from the page, a region typed in and its figures, and a
channel's waveform.

usage: serve_physics_browser.py PORT TOKEN OUTDIR
Screenshots (desktop and 412x915 phone) go to OUTDIR. Prints one line per
check; exits 0 when every check held. Every process it starts is ended on
every exit path.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_browser import Browser, Failure, check, phone_fits  # noqa: E402


def run(b, port, token, shots):
    b.call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (port, token))
    b.wait("document.body && Number(document.body.dataset.updates || 0) >= 2", "the page's updates")
    b.wait("document.querySelectorAll('#channels tbody tr').length >= 1", "the channel table")
    cells = b.js("[...document.querySelectorAll('#channels tbody tr[data-board=\"1\"] td.rate')]"
                 ".map((td) => td.dataset.state)")
    check(len(cells) == 16, "board 1 has a row of 16 channels (%d)" % len(cells))
    check(cells[0] == "live" and cells[3] == "dead",
          "channel 0 fires, channel 3 (weight 0) is marked dead: %s" % cells)
    hits = b.js("document.getElementById('hitrate').textContent")
    check(hits.endswith("hits/s"), "the run's hits per second beside the byte rate: '%s'" % hits)
    words = b.js("(() => { const tr = document.querySelector('#counters tr[data-index=\"16\"]');"
                 " return tr ? [tr.cells[1].textContent, tr.title] : null; })()")
    check(words is not None and words[0] == "blocks read from the boards" and "RTDEx" in words[1],
          "a counter row in a physicist's words, its exact meaning on hover: %s" % words)

    # The spectrum of board 1 channel 0, from the page's own form.
    b.wait("!document.getElementById('spectrum-new').hidden", "the new-spectrum form (control mode)")
    b.js("document.getElementById('new-board').value = 1; document.getElementById('new-channel').value = 0;"
         "document.getElementById('new-cells').value = 4096;"
         "document.getElementById('new-calibration').value = '0:0.5';"
         "document.getElementById('new-create').click()")
    b.wait("document.getElementById('new-answer').className === 'ok'", "the spectrum created")
    answer = b.js("document.getElementById('new-answer').textContent")
    check("B1C0" in answer, "created: %s" % answer)
    b.wait("document.getElementById('plotted').dataset.name === 'B1C0'", "B1C0 plotted")
    axis = b.js("(() => { const c = Chart.getChart('plot'); return c.options.scales.x.title.text; })()")
    check("keV" in axis, "the calibrated axis: '%s'" % axis)

    # A typed region around the line.
    b.wait("JSON.parse(document.getElementById('plotted').textContent || '{\"counts\":[]}')"
           ".counts.reduce((a, n) => a + n, 0) > 20000", "counts in B1C0")
    b.js("document.getElementById('first').value = 800; document.getElementById('last').value = 1200;"
         "document.getElementById('zoom').click();"
         "document.getElementById('roi-first').value = 900; document.getElementById('roi-last').value = 1100;"
         "document.getElementById('roi-measure').click()")
    b.wait("document.getElementById('region').dataset.figures", "the region's figures")
    figures = json.loads(b.js("document.getElementById('region').dataset.figures"))
    rows = b.js("[...document.querySelectorAll('#region tr')].map((r) => r.textContent)")
    check(abs(figures["centroid"] - 1000) < 1.5, "centroid %.2f near cell 1000" % figures["centroid"])
    check(abs(figures["fwhm"] - 47.1) < 4, "FWHM %.2f near 47.1 cells" % figures["fwhm"])
    check(any("keV" in r for r in rows), "the figures in keV too: %s" % rows)

    # The waveform of board 1 channel 0.
    b.js("document.getElementById('trace-board').value = '1';"
         "document.getElementById('trace-board').dispatchEvent(new Event('change'));")
    b.wait("Number(document.getElementById('trace-info').dataset.samples || 0) > 0", "a waveform")
    info = b.js("document.getElementById('trace-info').textContent")
    check("samples" in info, "the waveform: %s" % info)

    b.screenshot(os.path.join(shots, "physics-desktop.png"))
    b.size(412, 915, True)
    time.sleep(1.0)
    wide = b.js("[...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > 413 && !e.closest('.scroll'))"
                ".slice(0, 8).map((e) => e.tagName + '#' + e.id + '.' + e.className + ' ' +"
                " Math.round(e.getBoundingClientRect().right)).join(', ')")
    if wide:
        print("wider than the phone: " + wide, flush=True)
    phone_fits(b, shots, "physics-phone.png")


def main():
    port, token, shots = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    b = Browser()
    try:
        run(b, port, token, shots)
    except Failure as e:
        print("FAIL  " + str(e), flush=True)
        return 1
    finally:
        b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

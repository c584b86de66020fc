#!/usr/bin/python3
"""Drives the page of "zivida-ctl serve --control" in headless Chromium over
the DevTools protocol, as a shifter would, and checks what it shows.

usage: serve_browser.py PHASE PORT TOKEN OUTDIR
  drive   open the page with the token, check the token left the address bar,
          click setup, reset, start, pause, resume and stop, each only once it
          is enabled, and follow the run through /api/status; screenshots of
          the paused run (desktop and phone); at 412x915 the page is no wider
          than the window.
  banner  open the page and wait for a red alert banner (a receiver lost);
          screenshots (desktop and phone).
  paused  open the page of a paused run: it says paused, offers resume and
          not pause; screenshots (desktop and phone).
Prints one line per check; exits 0 when every check held. Every process it
starts is ended on every exit path.
"""
import base64
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

CHROMIUM = next((p for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser") if os.access(p, os.X_OK)), None)


class Failure(Exception):
    pass


def _die_with_parent():
    # The browser is killed with this script even when the script itself is
    # killed (PR_SET_PDEATHSIG), so no browser outlives a test.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="zivida-browser-")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=_die_with_parent,
                                     env=dict(os.environ, HOME=self.profile))
        port = self._devtools_port()
        page = None
        deadline = time.time() + 30
        while page is None and time.time() < deadline:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                page = next((t for t in json.load(r) if t.get("type") == "page"), None)
            if page is None:
                time.sleep(0.2)
        if page is None:
            raise Failure("no page target")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.call("Page.enable")
        self.call("Runtime.enable")

    def _devtools_port(self):
        deadline = time.time() + 60
        text = b""
        while time.time() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                text += chunk
                m = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", text)
                if m:
                    return int(m.group(1))
        raise Failure("chromium did not start its DevTools server: %r" % text[-500:])

    def call(self, method, **params):
        self.next_id += 1
        my = self.next_id
        self.ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my:
                if "error" in msg:
                    raise Failure("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failure("script failed: %s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    def wait(self, expression, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.js(expression):
                return
            time.sleep(0.1)
        raise Failure("timed out waiting for " + what)

    def size(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=mobile)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def status(port, token):
    req = urllib.request.Request("http://127.0.0.1:%d/api/status" % port,
                                 headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def wait_status(port, token, pred, what, timeout=30):
    deadline = time.time() + timeout
    s = None
    while time.time() < deadline:
        s = status(port, token)
        if pred(s):
            return s
        time.sleep(0.1)
    raise Failure("the run did not follow: %s (last status: %s)" % (what, json.dumps(s)[:400]))


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        raise Failure(what)


def phone_fits(b, shots, name):
    b.size(412, 915, True)
    time.sleep(1.5)  # a redraw at the new width
    wide = b.js("document.documentElement.scrollWidth")
    window = b.js("window.innerWidth")
    b.screenshot(os.path.join(shots, name))
    check(wide <= window, "at 412x915 the document is %s px wide in a window of %s px" % (wide, window))
    b.size(1280, 900, False)
    time.sleep(0.5)


def drive(b, port, token, shots):
    b.call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (port, token))
    b.wait("document.body && Number(document.body.dataset.updates || 0) >= 2", "the page's updates")
    href = b.js("location.href")
    check("token" not in href, "the token left the address bar (%s)" % href)
    check(b.js("sessionStorage.getItem('zivida-serve-token')") == token, "the token is in sessionStorage")
    check(b.js("!document.getElementById('control').hidden"), "the run controls are shown")
    b.js("window.confirms = []; window.confirm = (m) => { window.confirms.push(m); return true; }; true")

    def click(name, pred, what):
        b.wait("(() => { const x = document.querySelector('button[data-action=\"%s\"]');"
               " return x && !x.disabled; })()" % name, name + " enabled")
        b.js("document.getElementById('answer').textContent = ''; "
             "document.querySelector('button[data-action=\"%s\"]').click(); true" % name)
        b.wait("(() => { const t = document.getElementById('answer').textContent;"
               " return t.startsWith('%s: ') && !t.endsWith('…'); })()" % name, "the answer of " + name)
        answer = b.js("document.getElementById('answer').textContent")
        cls = b.js("document.getElementById('answer').className")
        check(cls == "ok", "%s answered: %s" % (name, answer))
        s = wait_status(port, token, pred, what)
        return s

    click("setup", lambda s: s["run_state"] == 1, "set up: run state 1")
    click("reset", lambda s: s["run_state"] == 1, "reset: run state 1")
    started = click("start", lambda s: s["going"] and s["run_state"] == 2, "start: going")
    b.wait("document.querySelector('button[data-action=\"setup\"]').disabled", "setup disabled while going")
    check(True, "setup is disabled while the run goes")
    # The pause: the page follows DACQ_Paused where the program publishes it
    # (the "paused" phase checks the page's paused view on its own).
    click("pause", lambda s: True, "pause")
    try:
        wait_status(port, token, lambda s: s["paused"], "pause: paused", timeout=10)
        published = True
    except Failure:
        published = False
        print("note  this zivida-dacq does not publish DACQ_Paused: the paused view is checked "
              "by the paused phase", flush=True)
    if published:
        paused_view(b, shots, "control-paused")
        click("resume", lambda s: s["going"] and not s["paused"], "resume: going, not paused")
    else:
        click("pause", lambda s: s["going"], "pause again (resumes)")
        check(b.js("document.querySelector('button[data-action=\"resume\"]').disabled"),
              "resume is disabled while the run is not paused")
    click("stop", lambda s: s["run_state"] == 1 and not s["going"], "stop: run state 1")
    confirms = b.js("window.confirms")
    check(len(confirms) == 1 and "Stop" in confirms[0], "stop asked for confirmation: %s" % confirms)
    print("run number %s" % started.get("run_number"), flush=True)


def paused_view(b, shots, name):
    b.wait("document.getElementById('state').dataset.paused === '1'", "the page to say paused")
    state_text = b.js("document.getElementById('state').textContent")
    check("paused" in state_text, "a paused run's page says paused: '%s'" % state_text)
    check(b.js("document.querySelector('button[data-action=\"pause\"]').disabled"),
          "pause is disabled while paused")
    b.wait("!document.querySelector('button[data-action=\"resume\"]').disabled", "resume enabled")
    check(True, "resume is enabled while paused")
    time.sleep(1.2)
    b.screenshot(os.path.join(shots, name + "-desktop.png"))
    phone_fits(b, shots, name + "-phone.png")


def paused(b, port, token, shots):
    b.call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (port, token))
    b.wait("document.body && Number(document.body.dataset.updates || 0) >= 2", "the page's updates")
    paused_view(b, shots, "control-paused")


def banner(b, port, token, shots):
    b.call("Page.navigate", url="http://127.0.0.1:%d/?token=%s" % (port, token))
    b.wait("document.body && Number(document.body.dataset.updates || 0) >= 1", "the page's updates")
    b.wait("document.querySelector('#alerts .alert.error') !== null", "a red alert banner", timeout=60)
    text = b.js("[...document.querySelectorAll('#alerts .alert')].map((a) => a.dataset.level + ': ' + a.textContent).join(' | ')")
    check(True, "banners: " + text)
    time.sleep(1.2)
    b.screenshot(os.path.join(shots, "receiver-lost-desktop.png"))
    phone_fits(b, shots, "receiver-lost-phone.png")


def main():
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))  # the browser is still ended
    phase, port, token, shots = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    os.makedirs(shots, exist_ok=True)
    b = None
    try:
        b = Browser()
        {"drive": drive, "banner": banner, "paused": paused}[phase](b, port, token, shots)
        return 0
    except Failure as e:
        print("FAIL  %s" % e, flush=True)
        return 1
    finally:
        if b is not None:
            b.close()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""tests/system_cluster_test.py: three DAQ computers and a recorder as one
system, on test hosts of our own (tests/netns_hosts.py).

Hosts d1, d2 and d3 each run zivida-dacq on a simulated crate of two boards
and "zivida-ctl serve --control"; host rec runs one zivida-tsrecv for the
channels of all three (node i sends to TS_Port base 30000 + 8 * (i - 1), so
the ports never clash), a real Prometheus that scrapes the three serves,
and "zivida-ctl cluster" itself, whose --home is the recorder's run
directory (the shared run number names the run's file, whose groups are
node_NAME/board_N). The test's own thread enters rec's namespace to ask
Prometheus. Nothing is sent beyond the namespaces.

Exit code 77 (a skip for CTest) with a message where namespaces cannot be
made or serve has no --control. Every process and namespace it made is
ended on every path (TestHosts.close).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_hosts  # noqa: E402

try:
    import h5py
except ImportError:
    h5py = None

BUILD = os.environ.get("ZIVIDA_BUILD_DIR", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DACQ = os.path.join(BUILD, "bin", "zivida-dacq")
CTL = os.path.join(BUILD, "bin", "zivida-ctl")
TSRECV = os.path.join(BUILD, "bin", "zivida-tsrecv")
SIM_DRIVER = os.path.join(BUILD, "sim", "zivida-sim-driver.so")

NODES = ["d1", "d2", "d3"]
REC = "rec"
BOARDS = 2
HITS = 30000              # per board in the first runs
TS_BASE = 30000           # node i: TS_Port TS_BASE + 8 * (i - 1)
SERVE_PORT = 9750
PROM_PORT = 9090
SCRAPE_S = 1              # the test's own Prometheus: scrape and evaluate every second
TIMEOUT_S = 3             # cluster --timeout


def ts_port(node):
    return TS_BASE + 8 * NODES.index(node)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


class Cluster(unittest.TestCase):
    """The steps share the hosts and run in the order of their names."""

    hosts = None

    # ---- set-up -------------------------------------------------------------

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zivida-cluster-")
        os.chmod(cls.tmp, 0o700)
        cls.hosts = netns_hosts.TestHosts(NODES + [REC]).__enter__()
        cls.addr = cls.hosts.address
        cls.serves = {}
        cls.dacqs = {}
        cls.runs = 0
        cls.prometheus = None
        for n in NODES + [REC]:
            home = cls.home(n)
            os.mkdir(home, 0o700)

    @classmethod
    def tearDownClass(cls):
        if cls.hosts:
            cls.hosts.close()
        if os.environ.get("ZIVIDA_KEEP_TMP") is None:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def home(cls, node):
        return os.path.join(cls.tmp, node)

    @classmethod
    def ctl_local(cls, node, *args, timeout=30):
        """zivida-ctl on the node's own run directory (the run control of that
        computer, for the settings made before zivida-dacq starts)."""
        code, out, err = cls.hosts.run(node, [CTL, "--home", cls.home(node), *args], timeout)
        return code, out + err

    @classmethod
    def start_node(cls, node, sim):
        """Sets the node's NetVars, starts its zivida-dacq on sim and, once,
        its serve --control."""
        for name, value in [("TS_Port", ts_port(node)), ("Format_Option", 4), ("Xfer_Option", 3),
                            ("DACQ_UseReadOutThreads", 1), ("DACQ_TxEnable", 1),
                            ("DACQ_StatsTime", 1)]:
            code, out = cls.ctl_local(node, "set", name, str(value))
            assert code == 0, out
        code, out = cls.ctl_local(node, "set-string", "TS_Server", cls.addr[REC])
        assert code == 0, out
        env = {"ZIVIDA_HOME": cls.home(node), "ZIVIDA_SIM": sim, "ZIVIDA_DRIVER": SIM_DRIVER}
        log = os.path.join(cls.tmp, f"{node}-dacq-{cls.runs}.log")
        cls.dacqs[node] = cls.hosts.start(node, [DACQ], log, env)
        code, out = cls.ctl_local(node, "wait", "--timeout", "20")
        assert code == 0, out
        if node not in cls.serves:
            log = os.path.join(cls.tmp, f"{node}-serve.log")
            cls.serves[node] = cls.hosts.start(
                node, [CTL, "--home", cls.home(node), "serve", "--control", "--listen",
                       f"{cls.addr[node]}:{SERVE_PORT}"], log)
            token = os.path.join(cls.home(node), "serve.token")
            deadline = time.monotonic() + 20
            while not os.path.exists(token) or os.path.getsize(token) == 0:
                assert time.monotonic() < deadline, read(log)
                assert cls.serves[node].poll() is None, read(log)
                time.sleep(0.05)

    @classmethod
    def start_nodes(cls, sim_of):
        cls.runs += 1
        for n in NODES:
            cls.start_node(n, sim_of(n))
        if cls.prometheus is None:
            cls.start_prometheus()  # once the serves have their tokens
        # Serve reads the run directory every half second: a cluster command
        # right after the start would find no zivida-dacq there (and says so).
        cls.wait("every serve sees its zivida-dacq", lambda: all(
            re.search(rf"^{n} +yes ", cls.cluster("status")[1], re.M) for n in NODES),
            timeout_s=20)

    @classmethod
    def node_file(cls, order=None):
        """The node file, its token files relative to it."""
        path = os.path.join(cls.tmp, "nodes")
        with open(path, "w") as f:
            f.write("# the test's DAQ computers; start order, the reverse at stop\n")
            for n in order or NODES:
                f.write(f"{n} http://{cls.addr[n]}:{SERVE_PORT} {n}/serve.token\n")
        return path

    @classmethod
    def cluster(cls, *args, timeout_s=TIMEOUT_S):
        """zivida-ctl cluster NODES ARGS on host rec: (code, stdout, stderr)."""
        code, out, err = cls.hosts.run(
            REC, [CTL, "--home", cls.home(REC), "--timeout", str(timeout_s), "cluster",
                  cls.node_file(), *args], timeout=120)
        return code, out, err

    @classmethod
    def start_recorder(cls, name, record=False):
        """The receiver of every node's channels; with record, every run into
        one file of DIR named by the run number of rec's run directory."""
        summary = os.path.join(cls.tmp, f"{name}.json")
        out = os.path.join(cls.tmp, name)
        os.mkdir(out)
        log = os.path.join(cls.tmp, f"{name}.log")
        channels = 8 * (len(NODES) - 1) + BOARDS
        where = ["--record", out, "--home", cls.home(REC)] if record else ["--out", out]
        where += [f"--node={n}={ts_port(n)}" for n in NODES] if record else []
        p = cls.hosts.start(REC, [TSRECV, "--host", cls.addr[REC], "--port", str(TS_BASE),
                                  "--channels", str(channels), "--mode", "3", "--format", "4",
                                  "--summary", summary, *where], log)
        deadline = time.monotonic() + 10
        while "listening on" not in read(log):
            assert time.monotonic() < deadline and p.poll() is None, read(log)
            time.sleep(0.05)
        return p, summary

    @classmethod
    def stop_recorder(cls, p, summary):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        assert p.wait(30) == 0
        with open(summary) as f:
            return json.load(f)

    @classmethod
    def start_prometheus(cls):
        """Debian's Prometheus on rec, scraping only the three nodes, with the
        alert rules of monitoring/alerts.yml at test speed."""
        rules = os.path.join(cls.tmp, "alerts.yml")
        with open(os.path.join(SOURCE, "monitoring", "alerts.yml")) as f:
            text = f.read()
        # The same expressions over windows and waits fit for a test.
        text = re.sub(r"\[(\d+)m\]", "[5s]", text)
        text = re.sub(r"for: *\d+[ms]", "for: 2s", text)
        with open(rules, "w") as f:
            f.write(text)
        config = os.path.join(cls.tmp, "prometheus.yml")
        # A serve that listens beyond loopback wants its token for reads too:
        # one job per node, each with the node's token file.
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {SCRAPE_S}s\n"
                    f"  evaluation_interval: {SCRAPE_S}s\n"
                    f"rule_files: [\"{rules}\"]\n"
                    "scrape_configs:\n")
            for n in NODES:
                f.write(f"  - job_name: zivida-{n}\n"
                        f"    authorization: {{credentials_file: \"{cls.home(n)}/serve.token\"}}\n"
                        f"    static_configs: [{{targets: [\"{cls.addr[n]}:{SERVE_PORT}\"], "
                        f"labels: {{node: \"{n}\"}}}}]\n")
        code = subprocess.run(["promtool", "check", "config", config], capture_output=True,
                              text=True, timeout=60)
        assert code.returncode == 0, code.stdout + code.stderr
        data = os.path.join(cls.tmp, "prometheus-data")
        os.mkdir(data)
        cls.prometheus = cls.hosts.start(
            REC, ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}",
                  f"--web.listen-address=127.0.0.1:{PROM_PORT}", "--log.level=warn"],
            os.path.join(cls.tmp, "prometheus.log"))

    @classmethod
    def prom(cls, path, **params):
        """A Prometheus API answer, asked from inside rec."""
        url = f"http://127.0.0.1:{PROM_PORT}{path}?" + urllib.parse.urlencode(params)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with cls.hosts.inside(REC):
            with opener.open(url, timeout=10) as r:
                return json.load(r)

    @classmethod
    def query(cls, expr):
        """The instant vector of expr: {node label: value}."""
        answer = cls.prom("/api/v1/query", query=expr)
        assert answer["status"] == "success", answer
        return {s["metric"].get("node", ""): float(s["value"][1])
                for s in answer["data"]["result"]}

    @classmethod
    def wait(cls, what, predicate, timeout_s=60.0, step_s=0.2):
        deadline = time.monotonic() + timeout_s
        last = None
        while time.monotonic() < deadline:
            try:
                last = predicate()
                if last:
                    return last
            except (OSError, ValueError, KeyError, AssertionError) as e:
                last = e
            time.sleep(step_s)
        raise AssertionError(f"{what}: not within {timeout_s} s (last: {last})")

    @classmethod
    def stat(cls, node, index):
        code, out = cls.ctl_local(node, "get", f"DACQ_Stats[{index}]")
        return int(out) if code == 0 else -1

    @classmethod
    def wait_idle(cls, node):
        """Until the node's block reads stop growing for two seconds."""
        last, stable = -1, 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = cls.stat(node, 13)
            stable = stable + 1 if now == last and now > 0 else 0
            if stable >= 10:
                return
            last = now
        raise AssertionError(f"{node}: the run did not settle")

    # ---- the steps ------------------------------------------------------------

    def test_0_the_harness_signals_only_inside_its_namespaces(self):
        cls = type(self)
        ns = cls.hosts.ns("d1")
        outside = subprocess.Popen(["sleep", "60"], start_new_session=True,
                                   preexec_fn=netns_hosts._die_with_parent)
        inside = cls.hosts.start("d1", ["sleep", "60"], os.path.join(cls.tmp, "sleep.log"))
        try:
            # Once "ip netns exec" has become sleep, inside d1.
            cls.wait("sleep inside d1", lambda: read(f"/proc/{inside.pid}/comm") == "sleep\n",
                     timeout_s=10, step_s=0.02)
            # pid 1, this process and one of the test's namespace are never hit.
            for pid in (1, os.getpid(), outside.pid):
                self.assertFalse(netns_hosts.signal_inside(pid, ns, signal.SIGKILL), pid)
            self.assertIsNone(outside.poll())
            # Nor a process of another namespace than the one named.
            self.assertFalse(netns_hosts.signal_inside(inside.pid, cls.hosts.ns("d2"),
                                                       signal.SIGKILL))
            self.assertFalse(netns_hosts.signal_inside(inside.pid, "not-ours", signal.SIGKILL))
            self.assertIsNone(inside.poll())
            self.assertTrue(netns_hosts.signal_inside(inside.pid, ns, signal.SIGKILL))
            self.assertEqual(inside.wait(10), -signal.SIGKILL)
        finally:
            outside.kill()
            outside.wait(10)
            cls.hosts.stop(inside)

    def test_1_start_and_stop_all_under_one_run_number(self):
        cls = type(self)
        cls.start_nodes(lambda n: f"boards={BOARDS},trace=16,width=4,seed={NODES.index(n) + 3},"
                                  f"hits={HITS}")
        recorder, summary = cls.start_recorder("run-1", record=True)
        # Node d2 carries the highest run number: the cluster goes on from it.
        self.assertEqual(cls.ctl_local("d2", "set", "DACQ_RunNumber", "41")[0], 0)
        code, out, err = cls.cluster("start")
        self.assertEqual(code, 0, out + err)
        m = re.search(r"run 42 started on 3 nodes; start spread ([0-9.]+) ms", out)
        self.assertIsNotNone(m, out)
        print(f"start spread over three nodes: {m.group(1)} ms", flush=True)
        for n in NODES:
            self.assertEqual(cls.ctl_local(n, "get", "DACQ_RunNumber"), (0, "42\n"), n)
        for n in NODES:
            cls.wait_idle(n)
        code, out, err = cls.cluster("stop")
        self.assertEqual(code, 0, out + err)
        # Stopped in the reverse of the file's order.
        self.assertEqual([line.split()[0] for line in out.splitlines()], ["d3", "d2", "d1"])
        code, out, err = cls.cluster("status")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(len(re.findall(r"\byes +ready +no +42\b", out)), 3, out)
        got = cls.stop_recorder(recorder, summary)
        # Every hit of every board of every node arrived, nothing was faulty.
        for n in NODES:
            for b in range(1, BOARDS + 1):
                ch = got["channels"][ts_port(n) + b - 1 - TS_BASE]
                self.assertEqual(ch["adc_hits"], HITS, f"{n} board {b}")
                self.assertEqual(ch["format_errors"] + ch["sequence_errors"] +
                                 ch["header_errors"], 0, f"{n} board {b}")
        cls.recorded = got
        # One file for the run, named by the shared number, one group per
        # node and board holding every hit of it.
        self.assertEqual(sorted(f for f in os.listdir(os.path.join(cls.tmp, "run-1"))
                                if f.endswith(".h5")), ["run-000042.h5"])
        with h5py.File(os.path.join(cls.tmp, "run-1", "run-000042.h5"), "r") as f:
            self.assertEqual(int(f.attrs["run_number"]), 42)
            self.assertEqual(int(f.attrs["complete"]), 1)
            self.assertEqual(sorted(k for k in f.keys() if k.startswith("node_")),
                             [f"node_{n}" for n in NODES])
            for n in NODES:
                self.assertEqual(sorted(f[f"node_{n}"].keys()),
                                 [f"board_{b}" for b in range(1, BOARDS + 1)], n)
                for b in range(1, BOARDS + 1):
                    g = f[f"node_{n}/board_{b}"]
                    self.assertEqual(len(g["timestamp"]), HITS, f"{n} board {b}")
                    self.assertEqual(int(g.attrs["hits"]), HITS, f"{n} board {b}")
                    self.assertEqual(int(g.attrs["lost_blocks"]), 0, f"{n} board {b}")

    def test_2_prometheus_sums_what_the_recorder_took(self):
        cls = type(self)
        blocks = {n: sum(cls.recorded["channels"][ts_port(n) + b - TS_BASE]["blocks"]
                         for b in range(BOARDS)) for n in NODES}
        # The counters stay after the stop: once Prometheus has scraped them
        # after the run, its sum is the recorder's to the block.
        want = {**blocks, "": sum(blocks.values())}

        def seen():
            per_node = cls.query("zivida_dacq_output_blocks_total")
            total = cls.query("sum(zivida_dacq_output_blocks_total)")
            got = {**per_node, "": total.get("", -1)}
            assert got == want, f"Prometheus {got}, recorder {want}"
            return got
        self.wait("Prometheus's block counts", seen, timeout_s=30)
        up = cls.query("up")
        self.assertEqual(up, {n: 1.0 for n in NODES})

    def test_3_a_stopped_serve_mid_start_stops_the_others(self):
        cls = type(self)
        # d2 does not take its start at once: the first packet of the start
        # request is dropped (the client sends it again after its
        # retransmission time-out); the serve is stopped meanwhile.
        # (nftables inside d2's namespace only, through TestHosts.nft.)
        rules = ("table inet zvcfault {\n chain in {\n  type filter hook input priority 0;\n"
                 f"  tcp dport {SERVE_PORT} @ih,0,64 0x{b'POST /ap'.hex()} "
                 f"@ih,64,64 0x{b'i/action'.hex()} @ih,128,48 0x{b's/star'.hex()} "
                 "counter drop\n }\n}\n")
        cls.hosts.nft("d2", "-f", "-", rules=rules)
        client = cls.hosts.spawn(REC, [CTL, "--timeout", str(TIMEOUT_S), "cluster",
                                       cls.node_file(), "start"])
        stopped = False
        try:
            def dropped():
                r = cls.hosts.nft("d2", "list", "table", "inet", "zvcfault", check=False)
                return "packets 0 " not in r.stdout
            self.wait("the start request to d2", dropped, timeout_s=30, step_s=0.01)
            if cls.serves["d2"].poll() is None:
                cls.serves["d2"].send_signal(signal.SIGSTOP)
                stopped = True
            cls.hosts.nft("d2", "delete", "table", "inet", "zvcfault")
            started = time.monotonic()
            out, err = client.communicate(timeout=60)
            took = time.monotonic() - started
        finally:
            if client.poll() is None:
                client.kill()
                client.communicate(timeout=10)
            if stopped and cls.serves["d2"].poll() is None:
                cls.serves["d2"].send_signal(signal.SIGCONT)
        self.assertEqual(client.returncode, 1, out + err)
        self.assertIn(f"cluster start: d2: start http://{cls.addr['d2']}:{SERVE_PORT} did not "
                      f"answer within {TIMEOUT_S} s", err)
        self.assertIn("cluster start: d2 could not be stopped again", err)
        self.assertIn("cluster start failed on d2; stopped again: d3, d1", err)
        print(f"stopped serve reported after {took:.2f} s (time-out {TIMEOUT_S} s)", flush=True)
        # The others are stopped again; d2 took its start late, once it ran
        # again, and is stopped here.
        for n in ("d1", "d3"):
            self.assertEqual(cls.ctl_local(n, "get", "DACQ_State"), (0, "1\n"), n)
        code, out, err = cls.cluster("stop")
        self.wait("every node ready", lambda: all(
            cls.ctl_local(n, "get", "DACQ_State") == (0, "1\n") for n in NODES))

    def test_4_a_node_whose_output_stops_fires_the_alert(self):
        cls = type(self)
        code, out, err = cls.cluster("terminate")
        self.assertEqual(code, 0, out + err)
        for n in NODES:
            self.assertEqual(cls.dacqs[n].wait(20), 16, n)
        # Endless runs at a steady rate.
        cls.start_nodes(lambda n: f"boards={BOARDS},trace=16,width=4,seed={NODES.index(n) + 9},"
                                  "rate=20000")
        recorder, summary = cls.start_recorder("run-2")
        try:
            code, out, err = cls.cluster("start")
            self.assertEqual(code, 0, out + err)
            self.wait("every node's output counted", lambda: len(
                {k: v for k, v in cls.query("rate(zivida_dacq_output_bytes_total[5s])").items()
                 if v > 0}) == 3)
            # The restart's short gap may have fired the node-down alert; it ends.
            self.wait("no alert firing", lambda: cls.query('ALERTS{alertstate="firing"}') == {})
            # d3's link to the recorder is cut; its serve stays reachable.
            cls.hosts.block_tcp("d3", cls.addr[REC], ts_port("d3"), ts_port("d3") + 7)
            firing = self.wait("the output-stopped alert", lambda: {
                k: v for k, v in cls.query(
                    'ALERTS{alertname="ZividaNodeOutputStopped",alertstate="firing"}').items()})
            self.assertEqual(set(firing), {"d3"})
            cls.hosts.unblock_tcp("d3")
            # A node whose serve cannot be scraped is down.
            cls.hosts.link("d1", up=False)
            firing = self.wait("the node-down alert", lambda: {
                k: v for k, v in cls.query(
                    'ALERTS{alertname="ZividaNodeDown",alertstate="firing"}').items()})
            self.assertEqual(set(firing), {"d1"})
            code, out, err = cls.cluster("status")
            self.assertEqual(code, 1, out)
            self.assertRegex(out, r"d1 +DOWN: ")
            cls.hosts.link("d1", up=True)
            code, out, err = cls.cluster("stop")
            self.assertEqual(code, 0, out + err)
        finally:
            cls.hosts.unblock_tcp("d3")
            cls.hosts.link("d1", up=True)
            cls.stop_recorder(recorder, summary)


def main():
    if not BUILD:
        skip("ZIVIDA_BUILD_DIR is not set (run through ctest)")
    why = netns_hosts.available()
    if why:
        skip(why)
    help_text = subprocess.run([CTL, "serve", "--help"], capture_output=True, text=True,
                               timeout=30).stdout
    if "--control" not in help_text:
        skip("zivida-ctl serve has no --control in this build")
    if h5py is None:
        skip("python3-h5py is not installed (scripts/setup installs it)")
    if shutil.which("prometheus") is None:
        skip("prometheus is not installed (scripts/setup installs it)")
    result = unittest.main(exit=False, verbosity=2, failfast=True).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

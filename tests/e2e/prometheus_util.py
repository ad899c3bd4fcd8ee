"""A throw-away Prometheus server for the end-to-end tests: its own data directory, a free
127.0.0.1 port, scraping the given targets every second, stopped by its PID; and a reader of
the text exposition format."""
import json
import os
import shutil
import subprocess
import urllib.error
import urllib.parse
import urllib.request

from harness import free_tcp_port, terminate, wait_for

CONFIG = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: echovane
    static_configs:
      - targets: [{targets}]
"""


def prometheus_binary():
    return shutil.which("prometheus")


def promtool_binary():
    return shutil.which("promtool")


class Prometheus:
    def __init__(self, directory, targets):
        self.dir = str(directory)
        self.port = free_tcp_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(CONFIG.format(targets=", ".join(f'"{t}"' for t in targets)))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w")
        self.popen = subprocess.Popen(
            [prometheus_binary(), f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, cwd=self.dir)
        if not wait_for(self._ready, timeout=30.0, interval=0.1):
            self.stop()
            raise RuntimeError(f"Prometheus did not get ready on port {self.port}: {self._log()}")

    def _log(self):
        with open(os.path.join(self.dir, "prometheus.log")) as f:
            return f.read()[-2000:]

    def _ready(self):
        if self.popen.poll() is not None:
            raise RuntimeError(f"Prometheus exited with {self.popen.returncode}: {self._log()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as resp:
                return resp.status == 200
        except (OSError, urllib.error.URLError):
            return False

    def query(self, expr, time=None):
        """The result list of an instant query through the HTTP API, evaluated now or at `time`
        (Unix seconds)."""
        params = {"query": expr, **({"time": repr(time)} if time is not None else {})}
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as resp:
            answer = json.load(resp)
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    def scrapes(self, name_regex, span="1h"):
        """Every stored sample of the series whose name matches, grouped by scrape time:
        {time: {name: (labels without __name__, value)}}."""
        by_time = {}
        for series in self.query(f'{{__name__=~"{name_regex}"}}[{span}]'):
            labels = dict(series["metric"])
            name = labels.pop("__name__")
            for t, value in series["values"]:
                by_time.setdefault(t, {})[name] = (labels, float(value))
        return by_time

    def stop(self):
        terminate(self.popen)
        self.log.close()


def scrape(port, path="/metrics", host="127.0.0.1"):
    """GET of the endpoint: (status, content type, body text)."""
    try:
        with urllib.request.urlopen(f"http://{host}:{port}{path}", timeout=5) as resp:
            return resp.status, resp.headers.get("Content-Type"), resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def labelled_samples(text):
    """Every sample line of an exposition as (name, labels, value), labelled ones included;
    comments are left out."""
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, value = line.rsplit(" ", 1)
        name, _, label_text = head.partition("{")
        labels = {}
        for pair in filter(None, label_text.rstrip("}").split(",")):
            k, v = pair.split("=", 1)
            labels[k] = json.loads(v)
        out.append((name, labels, float(value)))
    return out


def samples(text):
    """The sample lines of an exposition: {name: (labels, value)}; comments are left out."""
    return {name: (labels, value) for name, labels, value in labelled_samples(text)}

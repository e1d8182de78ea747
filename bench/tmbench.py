# What the Python benchmarks share: a free loopback port, a field of a
# process's /proc status, and an optimised tm-server run in a temporary home.
import http.client, json, os, signal, socket, subprocess, time


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def status_kb(pid, field):
    """VmRSS, VmHWM, ... of a process, in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


class Server:
    """tm-server with its home, data, config and staging files in `home`;
    `workers` sets TM_HTTP_WORKERS (None: the server's default)."""

    def __init__(self, binary, home, workers=None):
        self.port = free_port()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   LOG_LEVEL="warn", TMPDIR=home)
        if workers is not None:
            env["TM_HTTP_WORKERS"] = str(workers)
        self.log = open(home + "/server.log", "ab")
        self.proc = subprocess.Popen([binary, "--port", str(self.port)], env=env, stdout=self.log, stderr=self.log)
        for _ in range(600):
            try:
                self.get("/api/0/info"); return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("tm-server did not answer")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, body=None, timeout=600):
        """The reply body; a status of 300 or more raises. `body` is sent as JSON."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = c.getresponse(); data = r.read(); c.close()
        if r.status >= 300: raise RuntimeError(f"{method} {path}: {r.status} {data[:200]!r}")
        return data

    def get(self, path):
        return self.request("GET", path)

    def stop(self):
        self.proc.send_signal(signal.SIGINT); self.proc.wait(120); self.log.close()

"""A private clickhouse-server for the tests and the benchmarks: its own config, data folder and
free loopback ports, stopped by its process id."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

SERVER = "/usr/sbin/clickhouse-server"
CLIENT = "/usr/bin/clickhouse-client"
PACKAGED = "/etc/clickhouse-server"
START_SECONDS = 60


def die_with_parent():
    """In the server's child: the kernel kills it should this script die without stopping it."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """clickhouse-server with its own config, data and ports, stopped by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None
        self.tcp_port = free_port()
        self.http_port = free_port()
        self.config_d = {}  # file name: XML text for the server's config.d

    def configure(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "config.d"))
        for name, text in self.config_d.items():
            with open(os.path.join(self.folder, "config.d", name), "w", encoding="utf-8") as f:
                f.write(text)
        users = ET.parse(os.path.join(PACKAGED, "users.xml"))
        # An idle connection (the other shard's) is closed at shutdown only after poll_interval
        # seconds, 10 by default: with 1, a server stops within about a second.
        ET.SubElement(users.getroot().find("profiles/default"), "poll_interval").text = "1"
        users.write(os.path.join(self.folder, "users.xml"))
        tree = ET.parse(os.path.join(PACKAGED, "config.xml"))
        root = tree.getroot()
        data = os.path.join(self.folder, "data") + "/"
        settings = {
            "logger/log": os.path.join(self.folder, "server.log"),
            "logger/errorlog": os.path.join(self.folder, "error.log"),
            "logger/level": "warning",
            "path": data,
            "tmp_path": data + "tmp/",
            "user_files_path": data + "user_files/",
            "format_schema_path": data + "format_schemas/",
            "tcp_port": str(self.tcp_port),
            "http_port": str(self.http_port),
            "users_config": os.path.join(self.folder, "users.xml"),
            "timezone": "UTC",
            "mark_cache_size": str(64 << 20),
            "uncompressed_cache_size": str(64 << 20),
        }
        for tag in ("listen_host", "interserver_http_port", "https_port", "tcp_port_secure", "remote_servers"):
            for element in root.findall(tag):
                root.remove(element)
        ET.SubElement(root, "listen_host").text = "127.0.0.1"
        for path, value in settings.items():
            element = root.find(path)
            if element is None:
                parent = root.find(path.rsplit("/", 1)[0]) if "/" in path else root
                element = ET.SubElement(parent, path.rsplit("/", 1)[-1])
            element.text = value
        tree.write(os.path.join(self.folder, "config.xml"))

    def start(self, afresh=True):
        if afresh:
            self.configure()
        self.output = open(os.path.join(self.folder, "stdout.log"), "wb")
        self.process = subprocess.Popen([SERVER, "--config-file=" + os.path.join(self.folder, "config.xml")],
                                        stdout=self.output, stderr=subprocess.STDOUT, cwd=self.folder,
                                        preexec_fn=die_with_parent)

    def wait_ready(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("clickhouse-server exited with %d:\n%s" % (self.process.returncode, self.log()))
            r = subprocess.run(self.client_command("SELECT 1"), capture_output=True, timeout=30)
            if r.returncode == 0 and r.stdout.strip() == b"1":
                return
            time.sleep(0.2)
        raise AssertionError("clickhouse-server did not answer within %d s:\n%s" % (START_SECONDS, self.log()))

    def log(self, names=("stdout.log", "error.log")):
        texts = []
        for name in names:
            try:
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    texts.append(f.read()[-3000:])
            except OSError:
                pass
        return "\n".join(texts)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        stop_all([self])

    def client_command(self, query, *settings):
        return [CLIENT, "--host", "127.0.0.1", "--port", str(self.tcp_port), *settings, "--query", query]

    def query(self, sql, multi=False):
        command = self.client_command(sql) + (["--multiquery"] if multi else [])
        r = subprocess.run(command, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("query failed: %s\n%s" % (sql, r.stderr.decode(errors="replace")))
        return r.stdout

    def rows(self, sql):
        """The rows of a query, read as JSONEachRow (64-bit numbers come quoted)."""
        out = self.query(sql + " FORMAT JSONEachRow").decode("utf-8")
        return [json.loads(line) for line in out.splitlines()]


def stop_all(servers):
    """Asks every server to stop at once (each takes seconds to shut down), killing any that lingers."""
    running = [s for s in servers if s.running()]
    for server in running:
        os.kill(server.process.pid, signal.SIGTERM)
    for server in running:
        try:
            server.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(server.process.pid, signal.SIGKILL)
            server.process.wait(timeout=30)
    for server in running:
        server.output.close()  # the server's log, which it no longer writes

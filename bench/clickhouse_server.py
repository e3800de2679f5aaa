"""A private clickhouse-server for the benchmarks: its own config, data folder and free
loopback ports, stopped by its process id (the same way tests/clickhouse starts one)."""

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

    def configure(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copy(os.path.join(PACKAGED, "users.xml"), os.path.join(self.folder, "users.xml"))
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
        for tag in ("listen_host", "interserver_http_port", "https_port", "tcp_port_secure"):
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

    def start(self):
        self.configure()
        self.output = open(os.path.join(self.folder, "stdout.log"), "wb")
        self.process = subprocess.Popen([SERVER, "--config-file=" + os.path.join(self.folder, "config.xml")],
                                        stdout=self.output, stderr=subprocess.STDOUT, cwd=self.folder,
                                        preexec_fn=die_with_parent)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("clickhouse-server exited with %d:\n%s" % (self.process.returncode, self.log()))
            r = subprocess.run(self.client_command("SELECT 1"), capture_output=True, timeout=30)
            if r.returncode == 0 and r.stdout.strip() == b"1":
                return
            time.sleep(0.3)
        raise AssertionError("clickhouse-server did not answer within %d s:\n%s" % (START_SECONDS, self.log()))

    def log(self):
        texts = []
        for name in ("stdout.log", "error.log"):
            try:
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    texts.append(f.read()[-3000:])
            except OSError:
                pass
        return "\n".join(texts)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)

    def client_command(self, query):
        return [CLIENT, "--host", "127.0.0.1", "--port", str(self.tcp_port), "--query", query]

    def query(self, sql):
        r = subprocess.run(self.client_command(sql), capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("query failed: %s\n%s" % (sql, r.stderr.decode(errors="replace")))
        return r.stdout

    def rows(self, sql):
        """The rows of a query, read as JSONEachRow."""
        out = self.query(sql + " FORMAT JSONEachRow").decode("utf-8")
        return [json.loads(line) for line in out.splitlines()]

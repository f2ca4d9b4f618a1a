"""Real clusters on 127.0.0.1 for the examples and the tests.

``spark_standalone()`` starts a Spark standalone master and one worker with
the pyspark package's own ``bin/spark-class`` (Java 17 or newer needed) and
stops both by process id; ``dask_processes()`` starts a Dask LocalCluster
whose workers are processes. Both bound the time they wait.
"""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(log: Path, text: str, process: subprocess.Popen, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{log.name}: exited with {process.returncode}:\n{log.read_text()[-3000:]}")
        if log.exists() and text in log.read_text(errors="replace"):
            return
        time.sleep(0.2)
    raise TimeoutError(f"{log.name}: no {text!r} after {seconds} s:\n{log.read_text()[-3000:]}")


def _stop(process: subprocess.Popen) -> None:
    # Each daemon runs in a process group of its own: spark-class execs a JVM.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=15)


@contextlib.contextmanager
def spark_standalone(cores: int = 2, memory: str = "2g", timeout: float = 90) -> Iterator[str]:
    """Yields the master URL of a standalone cluster with one worker."""
    import pyspark

    home = Path(pyspark.__file__).parent
    with tempfile.TemporaryDirectory(prefix="vaskel-spark-") as tmp:
        work = Path(tmp)
        env = dict(os.environ, SPARK_HOME=str(home), SPARK_LOCAL_IP="127.0.0.1", SPARK_LOG_DIR=str(work),
                   SPARK_WORKER_DIR=str(work / "work"), PYSPARK_PYTHON=sys.executable,
                   PYSPARK_DRIVER_PYTHON=sys.executable)
        port = _free_port()
        url = f"spark://127.0.0.1:{port}"
        started: list[subprocess.Popen] = []
        try:
            for name, args, ready in (
                ("master", ["org.apache.spark.deploy.master.Master", "--host", "127.0.0.1", "--port", str(port),
                            "--webui-port", str(_free_port())], "I have been elected leader"),
                ("worker", ["org.apache.spark.deploy.worker.Worker", url, "--host", "127.0.0.1", "--cores",
                            str(cores), "--memory", memory, "--work-dir", str(work / "work"), "--webui-port",
                            str(_free_port())], "Successfully registered with master"),
            ):
                log = work / f"{name}.log"
                with open(log, "wb") as out:
                    process = subprocess.Popen([str(home / "bin" / "spark-class"), *args], stdout=out,
                                               stderr=subprocess.STDOUT, env=env, start_new_session=True)
                started.append(process)
                _wait_for(log, ready, process, timeout)
            yield url
        finally:
            for process in reversed(started):
                _stop(process)


def spark_session(url: str, app: str = "vaskel"):
    """A session on the cluster at ``url``, bound to 127.0.0.1, in UTC."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ["SPARK_LOCAL_IP"] = "127.0.0.1"
    from pyspark.sql import SparkSession

    return (
        SparkSession.builder.master(url)
        .appName(app)
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.executor.memory", "1g")
        .getOrCreate()
    )


@contextlib.contextmanager
def dask_processes(workers: int = 2):
    """Yields a distributed Client on a LocalCluster of worker processes."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client

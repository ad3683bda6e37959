"""Python binding of quorvel-proxy.so, the HTTP/1.x reverse-proxy library, over ctypes.

    import quorvel_proxy
    quorvel_proxy.start({"listen_port": 8080, "routes": [{"target_port": 9000}]})
    print(quorvel_proxy.status()["total_connections"])
    quorvel_proxy.stop()

The module-level functions drive one library, loaded on first use. Where it is looked for:

1. the path given to load(path);
2. the path in the environment variable QUORVEL_PROXY_LIBRARY;
3. quorvel-proxy.so in PREFIX/lib, when this module is installed as
   PREFIX/lib/python3/dist-packages/quorvel_proxy.py (what cmake --install does);
4. the name quorvel-proxy.so, as the dynamic loader searches it (LD_LIBRARY_PATH, then the
   folders known to ldconfig).

The library keeps one proxy per process. Its functions must be called from one thread at a
time; this module serialises its calls with a lock, so threads may share it.
"""

import ctypes
import json
import os
import threading

__all__ = ["ProxyError", "Library", "load", "start", "reload", "stop", "running", "status", "status_text",
           "version", "last_error", "library_path"]

LIBRARY_NAME = "quorvel-proxy.so"
LIBRARY_ENV = "QUORVEL_PROXY_LIBRARY"


class ProxyError(RuntimeError):
    """proxy_start or proxy_reload refused the configuration or could not carry it out; message is
    the library's text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def _installed_path():
    # PREFIX/lib/python3/dist-packages/quorvel_proxy.py -> PREFIX/lib/quorvel-proxy.so
    module_dir = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(os.path.dirname(module_dir)), LIBRARY_NAME)


def _candidates(path):
    if path is not None:
        return [os.fspath(path)]
    if os.environ.get(LIBRARY_ENV):
        return [os.environ[LIBRARY_ENV]]
    installed = _installed_path()
    return ([installed] if os.path.isfile(installed) else []) + [LIBRARY_NAME]


class Library:
    """One loaded copy of the library and the seven functions it exports."""

    def __init__(self, path=None):
        errors = []
        for candidate in _candidates(path):
            try:
                self._dll = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as error:
                errors.append(str(error))
        else:
            raise OSError("cannot load %s: %s" % (LIBRARY_NAME, "; ".join(errors)))
        dll = self._dll
        for name in ("proxy_start", "proxy_reload"):
            getattr(dll, name).argtypes = [ctypes.c_char_p]
            getattr(dll, name).restype = ctypes.c_int
        dll.proxy_stop.argtypes = []
        dll.proxy_stop.restype = ctypes.c_int
        dll.proxy_status.argtypes = []
        dll.proxy_status.restype = ctypes.c_int
        # c_char_p results are copied into Python bytes at once, before any further call can
        # overwrite the library's static buffers.
        for name in ("proxy_runtime_status", "proxy_version", "proxy_last_error"):
            getattr(dll, name).argtypes = []
            getattr(dll, name).restype = ctypes.c_char_p
        self._lock = threading.Lock()

    def start(self, config):
        """Starts the proxy from a dict (sent as JSON) or a JSON text; raises ProxyError."""
        self._call("proxy_start", config)

    def reload(self, config):
        """Replaces the running configuration with a dict or a JSON text, keeping the port open;
        raises ProxyError, and the running configuration stays, when it is refused."""
        self._call("proxy_reload", config)

    def _call(self, name, config):
        if isinstance(config, dict):
            text = json.dumps(config)
        elif isinstance(config, str):
            text = config
        else:
            raise TypeError("config must be a dict or a str, not %s" % type(config).__name__)
        data = text.encode("utf-8")
        if b"\0" in data:
            raise ValueError("config text contains a NUL character")
        with self._lock:
            if getattr(self._dll, name)(data) != 0:
                raise ProxyError(self._dll.proxy_last_error().decode("utf-8", "replace"))

    def stop(self):
        """Stops the proxy; does nothing when it does not run. May take about 5 s to drain."""
        with self._lock:
            self._dll.proxy_stop()

    def running(self):
        return self._dll.proxy_status() == 1

    def status_text(self):
        """The status report as the library renders it, one line of JSON."""
        with self._lock:
            return self._dll.proxy_runtime_status().decode("utf-8", "replace")

    def status(self):
        """The status report as a dict. Raises ValueError for a report that is not JSON (cut at
        the library's 8191 characters); raw control characters inside its texts are accepted."""
        return json.loads(self.status_text(), strict=False)

    def version(self):
        return self._dll.proxy_version().decode("ascii")

    def last_error(self):
        """Why the last start or reload failed, or "" after a successful one."""
        with self._lock:
            return self._dll.proxy_last_error().decode("utf-8", "replace")


_default = None
_default_lock = threading.Lock()


def load(path=None):
    """Loads the library (search order in the module's description) as the one the module-level
    functions use, and returns it. Once one is loaded, later calls return that one; naming
    another file then is an error."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Library(path)
        elif path is not None and os.path.realpath(os.fspath(path)) != os.path.realpath(_default.path):
            raise ValueError("%s is already loaded from %s" % (LIBRARY_NAME, _default.path))
        return _default


def start(config):
    load().start(config)


def reload(config):
    load().reload(config)


def stop():
    load().stop()


def running():
    return load().running()


def status():
    return load().status()


def status_text():
    return load().status_text()


def version():
    return load().version()


def last_error():
    return load().last_error()


def library_path():
    return load().path

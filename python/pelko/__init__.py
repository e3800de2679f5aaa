"""pelko for Python: record how a program's features are used.

A thin layer over the C interface of libpelko.so.1 (ctypes, no compiled
extension). Every result code other than success is raised as an exception
of its own class, a subclass of PelkoError carrying .code and .name; a
wrong type is a TypeError before the library is called.

    import pelko

    with pelko.session():
        code = pelko.register("Storage", "Login")
        pelko.track(code, "GUI", "read")
        pelko.report("UsageReport.xml")
"""

import contextlib
import ctypes
import datetime
import enum
import os
import threading
import time

from . import _native
from ._tables import INTERFACES, OPERATIONS, RESULT_CODES, VERSION

__version__ = VERSION

__all__ = [
    "Interface",
    "Operation",
    "PelkoError",
    "app_of",
    "code_of",
    "data_file_size",
    "deregister",
    "is_registered",
    "library_version",
    "purge",
    "recover_report",
    "register",
    "report",
    "report_and_clear",
    "session",
    "set_collection",
    "set_tracking_limit",
    "track",
]

Interface = enum.IntEnum("Interface", INTERFACES, module=__name__)
Interface.__doc__ = "The host interface a feature was used through."
Operation = enum.IntEnum("Operation", OPERATIONS, module=__name__)
Operation.__doc__ = "The kind of use."


# ---- Result codes ---------------------------------------------------------


class PelkoError(Exception):
    """A result code other than PELKO_SUCCESS; .code is its value, .name its name."""

    code = None
    name = None

    def __init__(self, operation, code=None):
        if code is not None:
            self.code = code
        self.operation = operation
        label = self.name or "unknown result code"
        super().__init__("%s: %s (%d)" % (operation, label, self.code))


def _class_name(code_name):
    words = code_name[len("PELKO_"):].split("_")
    return "".join(word.capitalize() for word in words) + "Error"


_ERROR_CLASSES = {}
for _name, _value in RESULT_CODES:
    if _value != 0:
        _cls = type(_class_name(_name), (PelkoError,), {"code": _value, "name": _name, "__module__": __name__})
        _cls.__doc__ = "%s (%d)." % (_name, _value)
        globals()[_cls.__name__] = _cls
        __all__.append(_cls.__name__)
        _ERROR_CLASSES[_value] = _cls
del _name, _value, _cls


def _check(operation, result):
    if result != 0:
        cls = _ERROR_CLASSES.get(result)
        raise cls(operation) if cls else PelkoError(operation, result)


# ---- Arguments --------------------------------------------------------------


def _text(what, value):
    """A str as the C string the library reads."""
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s must not contain NUL characters" % what)
    return value.encode("utf-8", "surrogateescape")


def _path(what, value):
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s" % (what, type(value).__name__))
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError("%s must not contain NUL characters" % what)
    return raw


def _member(kind, value):
    """An Interface or Operation from a member of it or its name (any case)."""
    if isinstance(value, kind):
        return value
    if isinstance(value, str):
        try:
            return kind[value.upper()]
        except KeyError:
            names = ", ".join(member.name for member in kind)
            raise ValueError("unknown %s %r (one of %s)" % (kind.__name__.lower(), value, names)) from None
    raise TypeError("%s must be a pelko.%s or its name, not %s" % (kind.__name__.lower(), kind.__name__,
                                                                     type(value).__name__))


_TIME_T_MAX = (1 << (8 * ctypes.sizeof(_native.time_t) - 1)) - 1


def _seconds(what, value):
    """Epoch seconds from a datetime or a number of seconds (int or float)."""
    if isinstance(value, datetime.datetime):
        seconds = int(value.timestamp() // 1)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError("%s must be a finite number of seconds" % what)
        seconds = int(value // 1)
    else:
        raise TypeError("%s must be a datetime or epoch seconds, not %s" % (what, type(value).__name__))
    if not -_TIME_T_MAX - 1 <= seconds <= _TIME_T_MAX:
        raise OverflowError("%s is outside the range of time_t" % what)
    return seconds


# ---- Lifecycle ----------------------------------------------------------------

_session_lock = threading.Lock()
_session_depth = 0
_session_owned = False


@contextlib.contextmanager
def session(attach=False):
    """Initialises the library for the code inside, counted per process.

    Only the outermost session of the process initialises and terminates:
    initialising releases every registration and tracked use, so an inner
    scope must never do it again. With attach=True the scope never
    initialises nor terminates: for a plug-in inside a host that manages the
    library itself. A library that answers PELKO_ALREADY_INITIALIZED is
    attached to the same way.
    """
    global _session_depth, _session_owned
    if not isinstance(attach, bool):
        raise TypeError("attach must be bool, not %s" % type(attach).__name__)
    with _session_lock:
        if _session_depth == 0:
            owned = False
            if not attach:
                result = _native.lib.PELKOInitialize(None)
                if result != _native.ALREADY_INITIALIZED:
                    _check("PELKOInitialize", result)
                    owned = True
            _session_owned = owned
        _session_depth += 1
    try:
        yield
    finally:
        with _session_lock:
            _session_depth -= 1
            if _session_depth == 0 and _session_owned:
                _session_owned = False
                _check("PELKOTerminate", _native.lib.PELKOTerminate(None))


# ---- Registrar -------------------------------------------------------------------


def _feature(app, feature):
    record = _native.FeatureObject()
    record.mAppName = _text("app", app)
    record.mFeatureName = _text("feature", feature)
    return record


def register(app, feature):
    """Registers a feature of an application; returns its code (app + feature)."""
    record = _feature(app, feature)
    with _native.OutText() as out:
        _check("PELKORegister", _native.lib.PELKORegister(record, out.ref()))
        return out.text()


def deregister(code):
    """Removes the registration with this code; its tracked uses stay."""
    _check("PELKODeRegister", _native.lib.PELKODeRegister(_text("code", code)))


def code_of(app, feature):
    """The code registered for exactly this application and feature."""
    record = _feature(app, feature)
    with _native.OutText() as out:
        _check("PELKOGetFeatureCodeFromRegistrar", _native.lib.PELKOGetFeatureCodeFromRegistrar(record, out.ref()))
        return out.text()


def app_of(code):
    """The application name registered under a code."""
    with _native.OutText() as out:
        _check("PELKOGetAppName", _native.lib.PELKOGetAppName(_text("code", code), out.ref()))
        return out.text()


def is_registered(code):
    """True when a registration has exactly this code."""
    return bool(_native.lib.isFeatureRegistered(_text("code", code)))


# ---- Tracking ----------------------------------------------------------------------


def track(code, interface, operation, when=None):
    """Tracks one use of a registered feature.

    interface: a pelko.Interface or its name ("GUI", "CLI", "SNMP", "WMI",
    "NONE"); operation: a pelko.Operation or its name ("read", "write");
    when: a datetime or epoch seconds, now when None.
    """
    use = _native.TrackRecordObject()
    use.mFeatureCode = _text("code", code)
    use.mInterfaceName = _member(Interface, interface)
    use.mOpCode = _member(Operation, operation)
    use.mTime = _seconds("when", time.time() if when is None else when)
    _check("PELKOTrackInstance", _native.lib.PELKOTrackInstance(use))


def set_tracking_limit(max_uses):
    """Caps the uses held between reports; 0 means no limit."""
    if not isinstance(max_uses, int) or isinstance(max_uses, bool):
        raise TypeError("max_uses must be int, not %s" % type(max_uses).__name__)
    if not 0 <= max_uses < 1 << 64:
        raise ValueError("max_uses must be between 0 and 2**64 - 1")
    _check("PELKOSetTrackingLimit", _native.lib.PELKOSetTrackingLimit(max_uses))


def set_collection(enabled):
    """Turns collection on or off; off releases every held use."""
    if not isinstance(enabled, bool):
        raise TypeError("enabled must be bool, not %s" % type(enabled).__name__)
    _check("PELKOSetCollection", _native.lib.PELKOSetCollection(enabled))


# ---- Reports -------------------------------------------------------------------------


def _report_arguments(path, overwrite, start, end):
    if not isinstance(overwrite, bool):
        raise TypeError("overwrite must be bool, not %s" % type(overwrite).__name__)
    if (start is None) != (end is None):
        raise ValueError("a time window needs both start and end")
    request = _native.ReportArguments()
    request.mFormat = _native.XML
    request.mAppend = not overwrite
    request.mOverwrite = overwrite
    request.mReportPath = _path("path", path)
    if start is not None:
        request.mFromTime = _seconds("start", start)
        request.mToTime = _seconds("end", end)
        # The library reads a zero bound as "no window".
        if request.mFromTime == 0 or request.mToTime == 0:
            raise ValueError("a window bound must not be the epoch itself (1970-01-01 00:00:00 UTC)")
    return request


def report(path, *, overwrite=False, start=None, end=None):
    """Writes the tracked uses into the XML report file at path.

    Appends to the file (or creates it) unless overwrite=True. With start and
    end (datetime or epoch seconds) only the uses inside that window. Raises
    NullArgumentError when nothing has been tracked yet.
    """
    request = _report_arguments(path, overwrite, start, end)
    _check("PELKOReport", _native.lib.PELKOReport(request))


def report_and_clear(path, *, overwrite=False, start=None, end=None):
    """report(), releasing in the same step exactly the uses it wrote."""
    request = _report_arguments(path, overwrite, start, end)
    _check("PELKOReportAndClear", _native.lib.PELKOReportAndClear(request))


def recover_report(path):
    """Brings a report file back to its last complete state after a crash."""
    _check("PELKORecoverReport", _native.lib.PELKORecoverReport(_path("path", path)))


# ---- Data files ------------------------------------------------------------------------


def data_file_size(path):
    """The length of a usage data file in thousands of bytes (truncated)."""
    size = ctypes.c_int(0)
    result = _native.lib.PELKOUsageGetDataFileSize(_path("path", path), ctypes.byref(size))
    _check("PELKOUsageGetDataFileSize", result)
    return size.value


def purge(path):
    """Deletes a usage data file."""
    _check("PELKOPurge", _native.lib.PELKOPurge(_path("path", path)))


def library_version():
    """The version of the library that is loaded, as "MAJOR.MINOR.PATCH"."""
    return _native.lib.PELKOVersionString().decode("ascii")

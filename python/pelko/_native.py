"""The C interface of libpelko.so.1 as ctypes declarations.

The library is loaded from the path fixed when this package was installed
(_paths.LIBRARY), else by its soname through the system's search
(LD_LIBRARY_PATH, the loader's cache and default folders).
"""

import ctypes

from . import _paths
from ._tables import RESULT_CODES, TIME_T_BYTES

ALREADY_INITIALIZED = dict(RESULT_CODES)["PELKO_ALREADY_INITIALIZED"]
XML = 0  # enum report_format: kPXML
time_t = {4: ctypes.c_int32, 8: ctypes.c_int64}[TIME_T_BYTES]


def _load():
    tried = []
    for name in (_paths.LIBRARY, _paths.SONAME):
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            tried.append(str(error))
    raise ImportError("pelko: cannot load the library (%s)" % "; ".join(tried))


class FeatureObject(ctypes.Structure):
    _fields_ = [("mFeatureName", ctypes.c_char_p), ("mAppName", ctypes.c_char_p)]


class TrackRecordObject(ctypes.Structure):
    _fields_ = [
        ("mFeatureCode", ctypes.c_char_p),
        ("mInterfaceName", ctypes.c_int),
        ("mOpCode", ctypes.c_int),
        ("mTime", time_t),
    ]


class ReportArguments(ctypes.Structure):
    _fields_ = [
        ("mFormat", ctypes.c_int),
        ("mReportRequest", ctypes.c_int),
        ("mAppend", ctypes.c_bool),
        ("mOverwrite", ctypes.c_bool),
        ("mSessionId", ctypes.c_char_p),
        ("mReportPath", ctypes.c_char_p),
        ("mFromTime", time_t),
        ("mToTime", time_t),
    ]


lib = _load()
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None

_code = ctypes.c_int
_text = ctypes.c_char_p
_out = ctypes.POINTER(ctypes.c_void_p)
_SIGNATURES = {
    "PELKOInitialize": (_code, [ctypes.c_void_p]),
    "PELKOTerminate": (_code, [_text]),
    "PELKORegister": (_code, [ctypes.POINTER(FeatureObject), _out]),
    "PELKODeRegister": (_code, [_text]),
    "PELKOGetFeatureCodeFromRegistrar": (_code, [ctypes.POINTER(FeatureObject), _out]),
    "PELKOGetAppName": (_code, [_text, _out]),
    "isFeatureRegistered": (ctypes.c_bool, [_text]),
    "PELKOTrackInstance": (_code, [ctypes.POINTER(TrackRecordObject)]),
    "PELKOSetTrackingLimit": (_code, [ctypes.c_ulonglong]),
    "PELKOSetCollection": (_code, [ctypes.c_bool]),
    "PELKOReport": (_code, [ctypes.POINTER(ReportArguments)]),
    "PELKOReportAndClear": (_code, [ctypes.POINTER(ReportArguments)]),
    "PELKORecoverReport": (_code, [_text]),
    "PELKOUsageGetDataFileSize": (_code, [_text, ctypes.POINTER(ctypes.c_int)]),
    "PELKOPurge": (_code, [_text]),
    "PELKOVersionString": (_text, []),
}
for _name, (_restype, _argtypes) in _SIGNATURES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes


class OutText:
    """A char* out-parameter whose malloc block is freed on leaving."""

    def __init__(self):
        self._pointer = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        _libc.free(self._pointer)
        self._pointer = ctypes.c_void_p()

    def ref(self):
        return ctypes.byref(self._pointer)

    def text(self):
        return ctypes.string_at(self._pointer).decode("utf-8", "surrogateescape")

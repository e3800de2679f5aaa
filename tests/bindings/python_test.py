#!/usr/bin/env python3
"""The Python package pelko against the real library of the build tree.

Run with PYTHONPATH naming the build tree's copy of the package (whose
_paths.py names the built library), and PELKO_SOURCE_DIR naming the sources.
"""

import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import pelko
from pelko import _native

SOURCE_DIR = os.environ["PELKO_SOURCE_DIR"]
MAY_FIRST = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)


def run_python(code, **env):
    """Runs code in a fresh interpreter that imports the same package."""
    full = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=60)


class Base(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pelko-python-")
        self.addCleanup(shutil.rmtree, self.work)
        self.session = pelko.session()
        self.session.__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)

    def path(self, name):
        return os.path.join(self.work, name)

    def uses(self, name):
        """(group, feature code, action) of every use in a report file."""
        root = ET.parse(self.path(name)).getroot()
        found = []
        for group in root:
            codes = [e.text for e in group.findall("featureCode")]
            actions = [e.text for e in group.findall("action")]
            found += [(group.tag, code, action) for code, action in zip(codes, actions)]
        return sorted(found)


class Package(unittest.TestCase):
    def test_versions_are_the_projects(self):
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as cmake:
            self.assertIn("project(pelko VERSION %s " % pelko.__version__, cmake.read())
        self.assertEqual(pelko.library_version(), pelko.__version__)

    def test_the_cpp_wrapper_names_every_result_code(self):
        with open(os.path.join(SOURCE_DIR, "include", "pelko", "pelko.hpp")) as header:
            text = header.read()
        for name, _ in pelko._tables.RESULT_CODES:
            self.assertRegex(text, r"X\(\w+, %s\)" % name)

    def test_every_code_but_success_has_its_exception(self):
        for name, value in pelko._tables.RESULT_CODES:
            if value == 0:
                continue
            cls = pelko._ERROR_CLASSES[value]
            self.assertTrue(issubclass(cls, pelko.PelkoError), name)
            self.assertEqual((cls.code, cls.name), (value, name))
            self.assertIs(getattr(pelko, cls.__name__), cls)
        self.assertEqual(pelko.TrackingDisabledError.code, 802)
        self.assertEqual(str(pelko.TrackingDisabledError("PELKOTrackInstance")),
                         "PELKOTrackInstance: PELKO_TRACKING_DISABLED (802)")
        unknown = pelko.PelkoError("op", 9999)
        self.assertEqual((unknown.code, unknown.name, str(unknown)), (9999, None, "op: unknown result code (9999)"))

    def test_the_interfaces_are_the_librarys(self):
        get_name = _native.lib.getInterfaceName
        get_name.restype = _native.ctypes.c_void_p
        for member in pelko.Interface:
            raw = get_name(int(member))
            if member is pelko.Interface.NONE:
                self.assertIsNone(raw)
                continue
            self.assertEqual(_native.ctypes.string_at(raw).decode(), member.name)
            _native._libc.free(raw)

    def test_the_library_is_found_by_its_soname_when_the_fixed_path_is_gone(self):
        work = tempfile.mkdtemp(prefix="pelko-python-paths-")
        self.addCleanup(shutil.rmtree, work)
        copy = os.path.join(work, "pelko")
        shutil.copytree(os.path.dirname(pelko.__file__), copy, ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(copy, "_paths.py"), "w") as paths:
            paths.write('LIBRARY = "/nonexistent/libpelko.so.1"\nSONAME = "libpelko.so.1"\n')
        code = "import pelko; print(pelko.library_version())"
        found = run_python(code, PYTHONPATH=work, LD_LIBRARY_PATH=os.path.dirname(_native._paths.LIBRARY))
        self.assertEqual((found.returncode, found.stdout.strip()), (0, pelko.__version__), found.stderr)
        lost = run_python(code, PYTHONPATH=work, LD_LIBRARY_PATH="")
        if lost.returncode == 0:
            self.skipTest("a system copy of libpelko.so.1 is installed")
        self.assertIn("ImportError: pelko: cannot load the library (/nonexistent/libpelko.so.1", lost.stderr)


class Sessions(unittest.TestCase):
    def test_only_the_outermost_session_initialises_and_terminates(self):
        with pelko.session():
            code = pelko.register("Sessions", "Outer")
            with pelko.session():
                self.assertTrue(pelko.is_registered(code))
            self.assertTrue(pelko.is_registered(code), "an inner session released the registrations")
        with pelko.session():
            self.assertFalse(pelko.is_registered(code), "the outermost session did not terminate")

    def test_an_attached_session_leaves_the_hosts_registrations(self):
        _native.lib.PELKOInitialize(None)
        self.addCleanup(_native.lib.PELKOTerminate, None)
        code = pelko.register("Host", "Feature")
        with pelko.session(attach=True):
            self.assertTrue(pelko.is_registered(code))
        self.assertTrue(pelko.is_registered(code))

    def test_a_library_already_initialised_is_attached_to(self):
        calls = []
        real = _native.lib

        class AlreadyInitialised:
            def PELKOInitialize(self, _):
                calls.append("init")
                return pelko.AlreadyInitializedError.code

            def PELKOTerminate(self, _):
                calls.append("terminate")
                return 0

        _native.lib = AlreadyInitialised()
        try:
            with pelko.session():
                pass
        finally:
            _native.lib = real
        self.assertEqual(calls, ["init"])

    def test_a_session_that_fails_to_initialise_raises_and_counts_nothing(self):
        real = _native.lib

        class Failing:
            def PELKOInitialize(self, _):
                return pelko.InitializationUnsuccessfulError.code

        _native.lib = Failing()
        try:
            with self.assertRaises(pelko.InitializationUnsuccessfulError):
                with pelko.session():
                    pass
        finally:
            _native.lib = real
        self.assertEqual(pelko._session_depth, 0)


class Tracking(Base):
    def test_every_interface_and_operation_reaches_the_report(self):
        code = pelko.register("Storage", "Login")
        self.assertEqual(code, "StorageLogin")
        self.assertEqual((pelko.code_of("Storage", "Login"), pelko.app_of(code)), (code, "Storage"))
        for interface in ("GUI", pelko.Interface.CLI, "snmp", "WMI", pelko.Interface.NONE):
            for operation in ("read", pelko.Operation.WRITE):
                pelko.track(code, interface, operation, MAY_FIRST)
        pelko.report(self.path("full.xml"))
        groups = ["Storage_GUI", "Storage_CLI", "Storage_SNMP", "Storage_WMI", "instance"]
        expected = sorted((g, code, op) for g in groups for op in ("read", "write"))
        self.assertEqual(self.uses("full.xml"), expected)

    def test_times_as_datetime_or_epoch_seconds_pick_the_window(self):
        code = pelko.register("Times", "Window")
        epoch = int(MAY_FIRST.timestamp())
        for when in (MAY_FIRST, epoch + 60.9, epoch + 3600, MAY_FIRST - datetime.timedelta(days=1)):
            pelko.track(code, "CLI", "read", when)
        pelko.report(self.path("window.xml"), start=MAY_FIRST, end=epoch + 60)
        self.assertEqual(len(self.uses("window.xml")), 2)
        with self.assertRaisesRegex(ValueError, "both start and end"):
            pelko.report(self.path("half.xml"), start=MAY_FIRST)
        with self.assertRaisesRegex(ValueError, "epoch"):
            pelko.report(self.path("zero.xml"), start=0, end=epoch)

    def test_report_and_clear_releases_what_it_wrote(self):
        code = pelko.register("Clear", "Once")
        pelko.track(code, "GUI", "read", MAY_FIRST)
        pelko.report_and_clear(self.path("first.xml"), overwrite=True)
        self.assertEqual(len(self.uses("first.xml")), 1)
        with self.assertRaises(pelko.NullArgumentError) as caught:
            pelko.report(self.path("second.xml"))
        self.assertEqual(caught.exception.code, 2)
        pelko.track(code, "GUI", "write", MAY_FIRST)
        pelko.report(self.path("first.xml"))
        self.assertEqual(len(self.uses("first.xml")), 2, "append mode kept the first report")

    def test_the_tracking_limit(self):
        code = pelko.register("Limit", "Two")
        pelko.set_tracking_limit(2)
        self.addCleanup(pelko.set_tracking_limit, 0)
        pelko.track(code, "GUI", "read")
        pelko.track(code, "GUI", "read")
        with self.assertRaises(pelko.TrackingLimitReachedError) as caught:
            pelko.track(code, "GUI", "read")
        self.assertEqual((caught.exception.code, caught.exception.name), (801, "PELKO_TRACKING_LIMIT_REACHED"))
        pelko.report_and_clear(self.path("limit.xml"))
        pelko.track(code, "GUI", "read")

    def test_the_off_switch(self):
        code = pelko.register("Switch", "Off")
        pelko.track(code, "GUI", "read")
        pelko.set_collection(False)
        with self.assertRaises(pelko.TrackingDisabledError):
            pelko.track(code, "GUI", "read")
        pelko.set_collection(True)
        with self.assertRaises(pelko.NullArgumentError, msg="turning collection off released the held use"):
            pelko.report(self.path("off.xml"))

    def test_do_not_track_turns_collection_off_for_the_process(self):
        script = """
import pelko
with pelko.session():
    code = pelko.register("Opt", "Out")
    for call in (lambda: pelko.track(code, "GUI", "read"), lambda: pelko.set_collection(True)):
        try:
            call()
        except pelko.TrackingDisabledError as error:
            print(error.code)
"""
        result = run_python(script, DO_NOT_TRACK="1")
        self.assertEqual((result.returncode, result.stdout.split()), (0, ["802", "802"]), result.stderr)


class Errors(Base):
    def test_result_codes_are_raised_as_their_exceptions(self):
        code = pelko.register("Errors", "Twice")
        missing = self.path("missing.xml")
        cases = [
            (lambda: pelko.register("Errors", "Twice"), pelko.FeatureAlreadyRegisteredError),
            (lambda: pelko.deregister("NoSuchCode"), pelko.FeatureNotRegisteredError),
            (lambda: pelko.code_of("No", "Such"), pelko.FeatureNotRegisteredError),
            (lambda: pelko.app_of("NoSuchCode"), pelko.FeatureNotRegisteredError),
            (lambda: pelko.track("NoSuchCode", "GUI", "read"), pelko.FeatureNotRegisteredError),
            (lambda: pelko.purge(missing), pelko.PurgeUnsuccessfulError),
        ]
        for call, cls in cases:
            with self.assertRaises(cls) as caught:
                call()
            self.assertIsInstance(caught.exception, pelko.PelkoError)
        pelko.track(code, "GUI", "read")
        with open(self.path("notes.txt"), "w") as notes:
            notes.write("not a report")
        with self.assertRaises(pelko.ReportGenerationUnsuccessfulError):
            pelko.report(self.path("notes.txt"))
        with open(self.path("notes.txt")) as notes:
            self.assertEqual(notes.read(), "not a report")

    def test_data_files(self):
        with open(self.path("data.xml"), "wb") as data:
            data.write(b"x" * 2500)
        self.assertEqual(pelko.data_file_size(self.path("data.xml")), 2)
        pelko.purge(self.path("data.xml"))
        self.assertFalse(os.path.exists(self.path("data.xml")))

    def test_wrong_types_are_type_errors(self):
        code = pelko.register("Types", "Wrong")
        cases = [
            lambda: pelko.register(1, "x"),
            lambda: pelko.register("x", None),
            lambda: pelko.register(b"x", "y"),
            lambda: pelko.track(code, 0, "read"),
            lambda: pelko.track(code, "GUI", True),
            lambda: pelko.track(code, "GUI", "read", "yesterday"),
            lambda: pelko.track(code, "GUI", "read", True),
            lambda: pelko.track(None, "GUI", "read"),
            lambda: pelko.report(42),
            lambda: pelko.report(self.path("r.xml"), overwrite="yes"),
            lambda: pelko.set_tracking_limit(1.5),
            lambda: pelko.set_collection(1),
            lambda: pelko.data_file_size(None),
            lambda: pelko.session(attach="yes").__enter__(),
        ]
        for i, call in enumerate(cases):
            with self.assertRaises(TypeError, msg="case %d" % i):
                call()

    def test_wrong_values_are_value_errors(self):
        code = pelko.register("Values", "Wrong")
        cases = [
            lambda: pelko.register("a\0b", "c"),
            lambda: pelko.track(code, "TELNET", "read"),
            lambda: pelko.track(code, "GUI", "delete"),
            lambda: pelko.track(code, "GUI", "read", float("nan")),
            lambda: pelko.report(self.path("a\0b")),
            lambda: pelko.set_tracking_limit(-1),
        ]
        for i, call in enumerate(cases):
            with self.assertRaises(ValueError, msg="case %d" % i):
                call()
        with self.assertRaises(OverflowError):
            pelko.track(code, "GUI", "read", 1 << 70)


if __name__ == "__main__":
    unittest.main(verbosity=2)

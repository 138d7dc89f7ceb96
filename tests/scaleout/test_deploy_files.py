"""The systemd units of deploy/: accepted by systemd-analyze, and holding the settings
that the server's orderly stop and the upload folders depend on."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEPLOY = os.path.join(ROOT, "deploy")
UNITS = ("zarvo-web.service", "zarvo-web@.service")
# The operator's jobs: the nightly backup and the (disabled) archiving of stray pictures.
JOBS = ("zarvo-web-backup.service", "zarvo-web-backup.timer", "zarvo-web-orphans.service", "zarvo-web-orphans.timer")
SERVER_GRACE_SECONDS = 30  # how long the server lets requests in flight finish on SIGTERM


def settings(unit):
    """The unit's [Service] settings: name -> list of values, in order."""
    values = {}
    section = None
    with open(os.path.join(DEPLOY, unit), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                values.setdefault(name, []).append(value)
    return values


class Units(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_accepts_the_units(self):
        with tempfile.TemporaryDirectory() as tmp:
            names = []
            for unit in UNITS + JOBS:
                with open(os.path.join(DEPLOY, unit), encoding="utf-8") as f:
                    # The binary is not installed here; any executable shows the rest is sound.
                    text = f.read().replace("/usr/local/bin/zarvo-web", "/bin/true")
                name = unit.replace("@.", "@9901.")  # a template is checked as one instance
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                    f.write(text)
                names.append(os.path.join(tmp, name))
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", *names], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr.strip()), (0, ""))

    def test_orderly_stop_and_write_access(self):
        # The upload folders, and the folder withdrawn pictures move to (ZARVO_WITHDRAWN_DIR).
        uploads = "/srv/zarvo-web/site/images/promotions /srv/zarvo-web/site/images/news /srv/zarvo-web/withdrawn"
        for unit in UNITS:
            with self.subTest(unit=unit):
                s = settings(unit)
                self.assertEqual(s["KillSignal"], ["SIGTERM"])
                self.assertGreater(int(re.fullmatch(r"(\d+)s", s["TimeoutStopSec"][0]).group(1)), SERVER_GRACE_SECONDS)
                self.assertEqual(s["Restart"], ["on-failure"])
                self.assertEqual(s["User"], ["zarvo-web"])
                self.assertEqual(s["ProtectSystem"], ["strict"])
                self.assertEqual(s["ReadWritePaths"], [uploads])
                self.assertEqual(s["PrivateTmp"], ["yes"])
                self.assertEqual(s["NoNewPrivileges"], ["yes"])
                self.assertIn("--settings /etc/zarvo-web/zarvo-web.env", s["ExecStart"][0])
        self.assertEqual(settings("zarvo-web@.service")["Environment"], ["ZARVO_LISTEN=127.0.0.1:%i"])

    def test_service_manager_is_told_readiness_and_fed_by_the_watchdog(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                s = settings(unit)
                self.assertEqual(s["Type"], ["notify"])
                self.assertEqual(s["NotifyAccess"], ["main"])
                self.assertRegex(s["WatchdogSec"][0], r"^\d+s$")

    def test_backup_runs_nightly_keeping_generations_and_archiving_stays_off(self):
        backup = settings("zarvo-web-backup.service")
        self.assertRegex(backup["ExecStart"][0], r"zarvo-web backup \S+ --keep \d+ --settings /etc/zarvo-web/zarvo-web.env$")
        with open(os.path.join(DEPLOY, "zarvo-web-backup.timer"), encoding="utf-8") as f:
            timer = f.read()
        self.assertRegex(timer, r"(?m)^OnCalendar=\*-\*-\* \d\d:\d\d:00$")
        self.assertRegex(timer, r"(?m)^WantedBy=timers.target$")
        with open(os.path.join(DEPLOY, "zarvo-web-orphans.timer"), encoding="utf-8") as f:
            orphans = f.read()
        self.assertRegex(orphans, r"(?m)^#WantedBy=timers.target$")
        self.assertNotRegex(orphans, r"(?m)^WantedBy=")
        self.assertIn("images --orphans --archive", settings("zarvo-web-orphans.service")["ExecStart"][0])

    def test_settings_example_holds_placeholders_only(self):
        with open(os.path.join(DEPLOY, "zarvo-web.env.example"), encoding="utf-8") as f:
            lines = [l.strip() for l in f if l.strip() and not l.lstrip().startswith("#")]
        values = dict(l.split("=", 1) for l in lines)
        self.assertEqual(values["ZARVO_SESSION_KEY"], "<long-random-text>")
        self.assertIn("password=<sql-password>;", values["ZARVO_DB_CONNECTION"])


if __name__ == "__main__":
    unittest.main()

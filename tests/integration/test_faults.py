"""Faults the way they happen to a running server: a full upload disk, a server killed
with kill -9 in the middle of an upload, a database restarted between two requests, and
a database that accepts connections but never answers. Nothing may be lost, nothing
reported as done that was not, and nothing cut short may be left where it is served."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import BACKEND, Server, multipart_body, staff_member

STAFF_USER = "faults_it"
STAFF_PASSWORD = "pw-ความผิดพลาด"
IMAGE_NOT_STORED = "ไม่สามารถบันทึกรูปภาพได้ กรุณาลองใหม่อีกครั้ง"


add_staff = staff_member("E9101", STAFF_USER, STAFF_PASSWORD, "ขัดข้อง", nick="ขข")


def image(size, seed=0):
    """A JPEG-looking body whose bytes differ along its length, so a cut copy shows."""
    block = bytes((seed + i) % 251 for i in range(4093))
    return (b"\xff\xd8\xff\xe0" + block * (size // len(block) + 1))[:size - 2] + b"\xff\xd9"


def listing(folder):
    """Every entry of the folder, hidden ones included."""
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class SmallDisk:
    """A small file system over an upload folder: a tmpfs when this process may mount
    one, else the server's file size limit (writes beyond it fail as on a full disk)."""

    def __init__(self, server, folder, size):
        self.path = os.path.join(server.site, "images", folder)
        self.size = size
        self.mounted = False

    def mount(self):
        os.makedirs(self.path, exist_ok=True)
        if os.geteuid() == 0 and shutil.which("mount"):
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size}", "tmpfs", self.path],
                               capture_output=True)
            self.mounted = r.returncode == 0
        return self.mounted

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.path], check=False)
            self.mounted = False


class LimitedServer(Server):
    """A server whose files cannot grow beyond `limit` bytes (SIGXFSZ ignored, so a write
    past the limit fails with EFBIG instead of ending the process)."""

    def __init__(self, limit, **kw):
        super().__init__(**kw)
        self.limit = limit

    def command(self):
        return ["/bin/sh", "-c", f"trap '' XFSZ; ulimit -f {self.limit // 512}; exec \"$0\"", harness.BINARY]


class FullDiskTest(unittest.TestCase):
    """The upload folders on a 1 MiB disk; pictures of 3 MB do not fit."""
    DISK = 1 << 20

    @classmethod
    def setUpClass(cls):
        cls.server = Server(demo=False, setup_db=add_staff)
        cls.server.prepare()
        cls.disks = [SmallDisk(cls.server, folder, cls.DISK) for folder in ("news", "promotions")]
        if not all(d.mount() for d in cls.disks):
            for d in cls.disks:
                d.unmount()
            cls.server.cleanup()
            cls.server = LimitedServer(cls.DISK, demo=False, setup_db=add_staff)
            cls.server.prepare()
        cls.server.start()
        cls.cookie = cls.server.login(STAFF_USER, STAFF_PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        for d in getattr(cls, "disks", []):
            d.unmount()
        cls.server.cleanup()

    def folder(self, name):
        return os.path.join(self.server.site, "images", name)

    def rows(self):
        return self.server.sql("SELECT PN_ID, PN_NAME, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, US_NAMEEDIT"
                               " FROM CONFIG.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID")

    def reply(self, r):
        self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"), r)
        return json.loads(r.body)

    def news_fields(self, name):
        return [("PN_NAME", name), ("PN_DETAIL", "รายละเอียด"), ("PN_STATUS", "PN"), ("PN_TYPE", "N"),
                ("PN_STATUSCLOSE", "O")]

    def test_news_save_with_a_picture_that_does_not_fit_keeps_nothing(self):
        before, files_before = self.rows(), listing(self.folder("news"))
        mark = self.server.log_mark()
        r = self.server.post_multipart(
            "/api/news/save", fields=self.news_fields("ข่าวดิสก์เต็ม"),
            files=[("PN_IMAGES", "small.jpg", image(20_000), "image/jpeg"),
                   ("PN_IMAGES", "big.jpg", image(3_000_000), "image/jpeg")],
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": IMAGE_NOT_STORED, "success": False})
        self.assertEqual(self.rows(), before)
        self.assertEqual(listing(self.folder("news")), files_before)  # the small one is gone too
        log = self.server.log_since(mark)
        self.assertRegex(log, r"❌ Error storing news image 1 \"big\.jpg\": write images/news/news_\d{19}_1_big\.jpg: "
                              r"(No space left on device|File too large)")

        # The space of the failed copy is free again: a picture that fits is stored whole.
        small = image(300_000, seed=7)
        r = self.server.post_multipart("/api/news/save", fields=self.news_fields("ข่าวพอดี"),
                                       files=[("PN_IMAGES", "fits.jpg", small, "image/jpeg")], cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว", "success": True})
        name = self.rows()[-1][2]
        with open(os.path.join(self.folder("news"), name), "rb") as f:
            self.assertEqual(f.read(), small)
        self.assertEqual(self.server.get("/images/news/" + name).body, small)

    def test_news_update_with_a_picture_that_does_not_fit_changes_nothing(self):
        con = self.server.db()
        cur = con.execute("INSERT INTO CONFIG.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE, PN_IMG_1,"
                          " PN_IMG_2) VALUES ('ข่าวเดิม', 'PN', 'O', 'old1.jpg', 'old2.jpg')")
        news_id = cur.lastrowid
        con.commit()
        con.close()
        before, files_before = self.rows(), listing(self.folder("news"))
        mark = self.server.log_mark()
        r = self.server.post_multipart(
            "/api/news/update", fields=[("PN_ID", str(news_id))] + self.news_fields("ชื่อใหม่"),
            files=[("PN_IMG_1", "new1.jpg", image(10_000), "image/jpeg"),
                   ("PN_IMG_2", "new2.jpg", image(3_000_000), "image/jpeg")],
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": IMAGE_NOT_STORED, "success": False})
        self.assertEqual(self.rows(), before)  # name, pictures and editor unchanged
        self.assertEqual(listing(self.folder("news")), files_before)
        self.assertIn('❌ Error storing news image PN_IMG_2 "new2.jpg": write images/news/news_upd_',
                      self.server.log_since(mark))

    def test_promotion_copy_that_fails_leaves_no_file_under_a_served_name(self):
        pictures = [image(50_000, seed=1), image(3_000_000, seed=2), image(60_000, seed=3)]
        mark = self.server.log_mark()
        r = self.server.post_multipart(
            "/api/promotion/save", fields=[("PN_NAME", "โปรดิสก์เต็ม"), ("PN_STATUS", "P"), ("PN_STATUSCLOSE", "O")],
            files=[("PN_IMAGES", f"p{i}.jpg", data, "image/jpeg") for i, data in enumerate(pictures)],
            cookie=self.cookie)
        self.assertEqual(self.reply(r), {"message": "บันทึกข้อมูลเสร็จแล้ว 2 รายการ", "success": True})
        self.assertRegex(self.server.log_since(mark),
                         r"Error copying file images/promotions/\d{19}_1_p1\.jpg: write images/promotions/"
                         r"\d{19}_1_p1\.jpg: (No space left on device|File too large)")
        names = [row[0] for row in self.server.sql(
            "SELECT PN_IMG_1 FROM CONFIG.NEWQZT_PROMOTION_NEWS WHERE PN_NAME='โปรดิสก์เต็ม' ORDER BY PN_ID")]
        self.assertEqual(len(names), 2)
        self.assertEqual(listing(self.folder("promotions")), sorted(names))  # nothing else, hidden or not
        for name, data in zip(names, (pictures[0], pictures[2])):
            self.assertEqual(self.server.get("/images/promotions/" + name).body, data)
        self.assertNotIn(b"p1.jpg", self.server.get("/images/promotions/").body)


class KilledServerTest(unittest.TestCase):
    """kill -9 while a large upload is read or copied, then a restart on the same site."""
    SIZE = 120 << 20

    def setUp(self):
        # A limit above the upload, so that it is stored (and can be killed while it is).
        self.server = Server(demo=False, setup_db=add_staff, env={"ZARVO_MAX_IMAGE_BYTES": str(self.SIZE * 2)})
        self.server.start()
        self.cookie = self.server.login(STAFF_USER, STAFF_PASSWORD)
        self.promotions = os.path.join(self.server.site, "images", "promotions")

    def tearDown(self):
        self.server.cleanup()

    def open_files(self, under):
        """Files the server holds open under a directory, as /proc shows them."""
        out = []
        fd_dir = f"/proc/{self.server.proc.pid}/fd"
        try:
            for fd in os.listdir(fd_dir):
                try:
                    target = os.readlink(os.path.join(fd_dir, fd))
                except OSError:
                    continue
                if target.startswith(under + "/"):
                    out.append(target)
        except OSError:
            pass
        return out

    def kill_when(self, condition, sock, body, timeout=60):
        """Sends the body in pieces, and kills the server with SIGKILL once `condition`
        holds (checked between pieces and after the whole body went)."""
        piece = 1 << 20
        deadline = time.time() + timeout
        sent = 0
        while time.time() < deadline:
            if condition():
                os.kill(self.server.proc.pid, signal.SIGKILL)
                self.server.proc.wait(10)
                return sent
            if sent < len(body):
                sock.sendall(body[sent:sent + piece])
                sent += piece
            else:
                time.sleep(0.001)
        self.fail("the condition to kill never held")

    def upload(self):
        data = image(self.SIZE, seed=5)
        body, ctype = multipart_body([("PN_NAME", "ใหญ่มาก"), ("PN_STATUS", "P")],
                                     [("PN_IMAGES", "huge.jpg", data, "image/jpeg")])
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        s.sendall((f"POST /api/promotion/save HTTP/1.1\r\nHost: localhost\r\nCookie: {self.cookie}\r\n"
                   f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n").encode())
        return s, body, data

    def assert_nothing_left_then_restart(self, data):
        self.server.release_output()  # the killed process's output is at its end
        self.assertEqual(os.listdir(self.server.tmpdir), [])
        for name in listing(self.promotions):  # a stored picture is the whole picture
            with open(os.path.join(self.promotions, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.server.start()
        self.assertEqual(os.listdir(self.server.tmpdir), [])
        self.assertEqual(self.server.get("/api/branches?pr_code=98").status, 200)

    def test_killed_while_the_body_is_read_into_a_temporary_file(self):
        s, body, data = self.upload()
        # Past the 32 MiB kept in memory, the rest goes to a temporary file.
        sent = self.kill_when(lambda: self.open_files(self.server.tmpdir), s, body)
        s.close()
        self.assertLess(sent, len(body))
        self.assertEqual(listing(self.promotions), [])
        self.assert_nothing_left_then_restart(data)

    def test_killed_while_the_picture_is_copied(self):
        os.makedirs(self.promotions, exist_ok=True)
        s, body, data = self.upload()
        # The picture is being written once the server holds a file of the folder open.
        self.kill_when(lambda: self.open_files(self.promotions), s, body)
        s.close()
        self.assertEqual(listing(self.promotions), [])  # not even a cut file under another name
        self.assertEqual(self.server.sql("SELECT COUNT(*) FROM CONFIG.NEWQZT_PROMOTION_NEWS")[0][0], 0)
        self.assert_nothing_left_then_restart(data)


@unittest.skipUnless(BACKEND == "tds", "the SQL Server backend's pool (ZARVO_TEST_BACKEND=tds)")
class DatabaseRestartTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(demo=True, env={"ZARVO_DB_CONNECT_TIMEOUT": "3"})
        self.server.start()
        self.hang_file = os.path.join(self.server.tmp, "tds-hang")

    def tearDown(self):
        if os.path.exists(self.hang_file):
            os.unlink(self.hang_file)
        self.server.cleanup()

    def restart_database(self):
        port = self.server.tds_port
        self.server.stop_tds()
        # The test server comes back in under 100 ms; a real database takes seconds. The
        # pool trusts a connection used within the last 100 ms without asking it first
        # (a steady load pays nothing for the check), so the restart lasts at least that.
        time.sleep(0.3)
        self.server.start_tds(port)

    def branches(self):
        return self.server.get("/api/branches?pr_code=40").status

    def test_restarted_database_costs_no_request(self):
        for trial in range(3):
            statuses = [self.branches() for _ in range(3)]
            self.restart_database()
            statuses += [self.branches() for _ in range(5)]
            self.assertEqual(statuses, [200] * 8, f"trial {trial}; server log:\n{self.server.log[-3000:]}")
        self.restart_database()
        self.server.login()  # a login right after a restart works too

    def test_concurrent_requests_after_a_restart(self):
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.assertEqual(set(pool.map(lambda _: self.branches(), range(32))), {200})
            self.restart_database()
            self.assertEqual(set(pool.map(lambda _: self.branches(), range(32))), {200},
                             f"server log:\n{self.server.log[-3000:]}")

    def test_database_that_never_answers_fails_a_request_within_the_limit(self):
        self.assertEqual(self.branches(), 200)
        open(self.hang_file, "w").close()
        time.sleep(0.3)  # the idle connection has rested: it is checked before use
        started = time.time()
        r = self.server.get("/api/branches?pr_code=40")
        took = time.time() - started
        self.assertEqual(r.status, 500)
        self.assertLess(took, 3 + 1.5)
        self.assertGreater(took, 2)
        # And a restarted database that hangs from the start: the login gives up in time.
        self.restart_database()
        started = time.time()
        self.assertEqual(self.branches(), 500)
        self.assertLess(time.time() - started, 3 + 1.5)
        os.unlink(self.hang_file)
        self.assertEqual(self.branches(), 200)

    def test_start_against_a_database_that_never_answers(self):
        self.server.stop()
        open(self.hang_file, "w").close()
        self.server.start_tds(self.server.tds_port)
        started = time.time()
        self.server.start(wait=False)
        code = self.server.wait_exit(15)
        self.assertEqual(code, 1)
        self.assertLess(time.time() - started, 3 + 2)
        self.assertIn("Cannot connect to database: ", self.server.log)
        self.assertEqual(self.server.stdout, "")


class ConnectTimeoutSettingTest(unittest.TestCase):
    def test_a_value_that_is_not_a_number_of_seconds_stops_start_up(self):
        for value in ("abc", "0", "15s"):
            s = Server(demo=False, env={"ZARVO_DB_CONNECT_TIMEOUT": value})
            try:
                s.start(wait=False)
                self.assertEqual(s.wait_exit(15), 1, value)
                self.assertIn(f'ZARVO_DB_CONNECT_TIMEOUT must be a whole number from 1 to 3600, not "{value}"',
                              s.log)
            finally:
                s.cleanup()


if __name__ == "__main__":
    unittest.main()

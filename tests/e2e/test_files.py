"""Files both ways against the real host: uploads into ~/Downloads with matching digests, an
upload cut off by a disconnect, an upload onto a full disk, the bound on open uploads, an upload
whose writing is held up beside other clients on the same I/O lanes, listings of the home folder,
a refused folder outside it, a download whose bytes match the file and downloads of a file that
changes under them."""

import ctypes
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"
CHUNK = 1 << 20


def wait_for(client, name, timeout=60.0):
    """The body of the next control message called `name`; other control messages are skipped,
    any other frame is an error."""
    deadline = time.monotonic() + timeout
    while True:
        frame_type, payload = client.recv_frame(max(0.0, deadline - time.monotonic()))
        if frame_type != zc.CONTROL:
            raise AssertionError(f"unexpected {zc.FRAME_TYPES.get(frame_type)} frame")
        got, body = zc.decode_control(payload)
        if got == name:
            return body


def controls_until_pong(client, timeout=60.0):
    """Sends a ping; the names of the file messages (fileDone, error) that come before its pong.
    The host's unasked pushes are passed over."""
    client.send_frame(zc.PING, b"mark")
    names = []
    deadline = time.monotonic() + timeout
    while True:
        frame_type, payload = client.recv_frame(max(0.0, deadline - time.monotonic()))
        if frame_type == zc.PONG:
            return names
        if frame_type == zc.CONTROL:
            name, _ = zc.decode_control(payload)
            if name in ("fileDone", "fileAccept", "error"):
                names.append(name)


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No temporary folder of the user's own: the shared /tmp must not be browsable.
        cls.host = HostProcess(pin=PIN, env={"TMPDIR": None})
        cls.host.start()
        cls.home = os.path.realpath(cls.host.home)
        cls.downloads = os.path.join(cls.home, "Downloads")

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def client(self):
        c = zc.ZeltoClient(timeout=60.0)
        self.addCleanup(c.close)
        c.pair(zc.device_info(), PIN)
        return c

    def offer(self, client, name, size, accepted=True):
        transfer = str(uuid.uuid4()).upper()
        client.send_control("fileOffer", {"_0": {"transferID": transfer, "fileName": name,
                                                 "byteCount": size}})
        accept = wait_for(client, "fileAccept")["_0"]
        self.assertEqual(accept, {"transferID": transfer, "accepted": accepted})
        return transfer

    def upload(self, client, name, content):
        """Offers, sends and finishes `content`; the host's answer to the end."""
        transfer = self.offer(client, name, len(content))
        for offset in range(0, len(content), CHUNK):
            client.send_frame(zc.FILE, zc.file_chunk(transfer, offset,
                                                     content[offset:offset + CHUNK]))
        client.send_control("fileDone", {"_0": {"transferID": transfer,
                                                "sha256": zc.b64(hashlib.sha256(content).digest())}})
        return transfer

    def mount_downloads(self, size):
        """A tmpfs of `size` on the download folder, for this test only."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        os.makedirs(self.downloads, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                        self.downloads], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.downloads], capture_output=True)

    def entries(self):
        return sorted(os.listdir(self.downloads)) if os.path.isdir(self.downloads) else []

    def temporaries(self):
        """The files the host is receiving: its open files in the download folder that have no
        name yet, and any hidden temporary names there."""
        unnamed = []
        fds = f"/proc/{self.host.proc.pid}/fd"
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue  # closed meanwhile
            if target.startswith(self.downloads + "/#") and target.endswith(" (deleted)"):
                unnamed.append(target)
        return unnamed + [n for n in self.entries() if n.startswith(".zelto-upload-")]

    def wait_until_no_temporaries(self):
        deadline = time.monotonic() + 20
        while self.temporaries() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.temporaries(), [])

    def test_upload_onto_a_full_disk_is_reported_and_leaves_nothing(self):
        self.mount_downloads("1m")
        c = self.client()
        content = os.urandom(512 << 10)
        transfer = self.offer(c, "too big.bin", len(content))
        # Room at the offer, none by the time the bytes come.
        filler = os.path.join(self.downloads, "filler")
        with open(filler, "wb") as f:
            try:
                f.write(b"\0" * (1 << 20))
            except OSError:
                pass
        for offset in range(0, len(content), 64 << 10):
            piece = content[offset:offset + (64 << 10)]
            c.send_frame(zc.FILE, zc.file_chunk(transfer, offset, piece))
        c.send_control("fileDone", {"_0": {"transferID": transfer,
                                           "sha256": zc.b64(hashlib.sha256(content).digest())}})
        error = wait_for(c, "error")["_0"]
        self.assertEqual(error["code"], "file.write")
        self.assertEqual(error["message"], "cannot write too big.bin: No space left on device")
        # The partial file is gone, and with the filler gone too the next upload goes through.
        # Its offer is handled after the failed upload's end, so an answer to that end would come
        # first.
        os.remove(filler)
        small = os.urandom(100)
        transfer = self.upload(c, "small.bin", small)
        done = wait_for(c, "fileDone")["_0"]
        self.assertEqual(done["transferID"], transfer)
        self.assertEqual(zc.unb64(done["sha256"]), hashlib.sha256(small).digest())
        self.assertEqual(self.entries(), ["small.bin"])
        with open(os.path.join(self.downloads, "small.bin"), "rb") as f:
            self.assertEqual(f.read(), small)

    def test_an_offer_beyond_the_free_space_is_refused_at_once(self):
        self.mount_downloads("1m")
        c = self.client()
        transfer = str(uuid.uuid4()).upper()
        c.send_control("fileOffer", {"_0": {"transferID": transfer, "fileName": "16 TiB.bin",
                                            "byteCount": 16 << 40}})
        accept = wait_for(c, "fileAccept", timeout=10)["_0"]
        error = wait_for(c, "error", timeout=10)["_0"]
        self.assertEqual(accept, {"transferID": transfer, "accepted": False})
        self.assertEqual(error["code"], "file.write")
        self.assertRegex(error["message"],
                         r"^not enough space for 16 TiB\.bin: it needs 16\.0 TiB "
                         r"\(17592186044416 bytes\), the download folder " +
                         re.escape(self.downloads) +
                         r" has [0-9.]+ [KM]iB \([0-9]+ bytes\) free$")
        self.assertEqual(self.entries(), [])

    def test_a_sparse_offer_with_one_chunk_at_its_end_is_refused_and_leaves_nothing(self):
        size = 64 << 30
        # Room for the offer (a tmpfs only counts what is written).
        self.mount_downloads("128g")
        c = self.client()
        transfer = self.offer(c, "sparse.bin", size)
        c.send_frame(zc.FILE, zc.file_chunk(transfer, size - 1, b"x"))
        c.send_control("fileDone", {"_0": {"transferID": transfer,
                                           "sha256": zc.b64(hashlib.sha256(b"x").digest())}})
        # Hashing 64 GiB would take about a minute; the answer needs none of it.
        error = wait_for(c, "error", timeout=10)["_0"]
        self.assertEqual(error, {"code": "file.write", "message":
                                 "cannot save sparse.bin: only 0 of its 68719476736 bytes arrived; "
                                 "nothing was kept"})
        self.assertEqual(self.entries(), [])
        self.assertEqual(controls_until_pong(c), []) # and no fileDone came

    def test_a_chunk_outside_the_offered_size_is_answered_with_an_error(self):
        # Room for the 64 GiB offer whatever this machine's disk has free (a tmpfs only counts
        # what is written).
        self.mount_downloads("128g")
        c = self.client()
        rows = [(10, 8, 5), (64 << 30, 64 << 30, 1), (10, (1 << 64) - 1, 1)]
        for size, offset, length in rows:
            with self.subTest(size=size, offset=offset, length=length):
                transfer = self.offer(c, "range.bin", size)
                c.send_frame(zc.FILE, zc.file_chunk(transfer, offset, b"y" * length))
                error = wait_for(c, "error", timeout=10)["_0"]
                self.assertEqual(error, {"code": "file.write", "message":
                                         f"cannot save range.bin: a chunk of {length} bytes at "
                                         f"offset {offset} lies outside its offered size of "
                                         f"{size} bytes; the upload was stopped"})
                # Its end finds nothing, and nothing is left.
                c.send_control("fileDone", {"_0": {"transferID": transfer, "sha256": ""}})
                self.assertEqual(controls_until_pong(c), [])
                self.assertFalse(os.path.exists(os.path.join(self.downloads, "range.bin")))
                self.wait_until_no_temporaries()

    def test_control_characters_leave_an_uploaded_name(self):
        c = self.client()
        content = b"not an executable"
        transfer = self.upload(c, "bad\r\nname\x1b[31m-\u202etxt.exe\u2066", content)
        done = wait_for(c, "fileDone")["_0"]
        self.assertEqual(done["transferID"], transfer)
        path = os.path.join(self.downloads, "bad__name_[31m-_txt.exe_")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)
        os.remove(path)

    def test_a_name_that_climbs_or_is_taken_lands_beside_the_others_in_downloads(self):
        c = self.client()
        os.makedirs(self.downloads, exist_ok=True)
        taken = os.path.join(self.downloads, "notes.txt")
        with open(taken, "wb") as f:
            f.write(b"kept")
        self.addCleanup(lambda: [os.remove(os.path.join(self.downloads, n)) for n in
                                 (".._x", "notes.txt", "notes 2.txt")
                                 if os.path.exists(os.path.join(self.downloads, n))])
        for name, content, lands in (("../x", b"climbing", ".._x"),
                                     ("notes.txt", b"second notes", "notes 2.txt")):
            transfer = self.upload(c, name, content)
            done = wait_for(c, "fileDone")["_0"]
            self.assertEqual(done["transferID"], transfer, name)
            with open(os.path.join(self.downloads, lands), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertFalse(os.path.exists(os.path.join(self.home, "x")))
        with open(taken, "rb") as f:
            self.assertEqual(f.read(), b"kept")

    def test_a_ninth_open_upload_on_one_connection_is_refused(self):
        c = self.client()
        opened = [self.offer(c, f"open {i}.bin", 10) for i in range(8)]
        self.offer(c, "ninth.bin", 10, accepted=False)
        error = wait_for(c, "error")["_0"]
        self.assertEqual(error, {"code": "file.busy", "message": "too many uploads at once: at "
                                 "most 8 per connection; finish one first"})
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "ninth.bin")))
        # Another connection is not held up by this one's uploads.
        self.offer(self.client(), "elsewhere.bin", 10)
        # Finishing one makes room.
        c.send_frame(zc.FILE, zc.file_chunk(opened[0], 0, b"0123456789"))
        c.send_control("fileDone", {"_0": {"transferID": opened[0],
                                           "sha256": zc.b64(hashlib.sha256(b"0123456789").digest())}})
        wait_for(c, "fileDone")
        self.offer(c, "ninth.bin", 10)

    def test_upload_of_64_mib_arrives_whole_with_a_matching_digest(self):
        c = self.client()
        size = 64 << 20
        block = os.urandom(CHUNK)
        transfer = self.offer(c, "big upload.bin", size)
        digest = hashlib.sha256()
        for offset in range(0, size, CHUNK):
            data = block[: min(CHUNK, size - offset)]
            data = bytes([offset // CHUNK % 256]) + data[1:]
            digest.update(data)
            c.send_frame(zc.FILE, zc.file_chunk(transfer, offset, data))
        c.send_control("fileDone", {"_0": {"transferID": transfer,
                                           "sha256": zc.b64(digest.digest())}})
        done = wait_for(c, "fileDone", timeout=120)["_0"]
        self.assertEqual(done["transferID"], transfer)
        self.assertEqual(zc.unb64(done["sha256"]), digest.digest())
        path = os.path.join(self.downloads, "big upload.bin")
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), digest.digest())
        os.remove(path)

    def test_a_client_that_disconnects_mid_upload_leaves_no_file(self):
        self.wait_until_no_temporaries()
        c = self.client()
        self.offer(c, "cut off.bin", 8 << 20)
        # Received without a name: nothing of it is in the folder.
        self.assertEqual(len(self.temporaries()), 1)
        self.assertEqual([n for n in self.entries() if n.startswith(".zelto-upload-")], [])
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "cut off.bin")))
        c.close()
        self.wait_until_no_temporaries()
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "cut off.bin")))

    def test_a_disconnect_after_some_chunks_leaves_no_file(self):
        self.wait_until_no_temporaries()
        c = self.client()
        transfer = self.offer(c, "half.bin", 8 << 20)
        for offset in range(0, 4 << 20, CHUNK):
            c.send_frame(zc.FILE, zc.file_chunk(transfer, offset, b"x" * CHUNK))
        self.assertEqual(c.ping(b"after chunks", skip_controls=True), b"after chunks")
        self.assertEqual(len(self.temporaries()), 1)
        c.close()
        self.wait_until_no_temporaries()
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "half.bin")))

    def test_listing_of_the_home_folder(self):
        with open(os.path.join(self.home, "hello.txt"), "w") as f:
            f.write("hello")
        os.makedirs(os.path.join(self.home, "Projects"), exist_ok=True)
        c = self.client()
        c.send_control("requestDirectory", {"path": ""})
        listing = wait_for(c, "directoryListing")["_0"]
        self.assertEqual(listing["requestedPath"], "")
        self.assertEqual(listing["path"], self.home)
        self.assertEqual(listing["parent"], os.path.dirname(self.home))
        self.assertNotIn("error", listing)
        by_name = {e["name"]: e for e in listing["entries"]}
        self.assertEqual(by_name["hello.txt"]["byteCount"], 5)
        self.assertEqual(by_name["hello.txt"]["kind"], "txt")
        self.assertEqual(by_name["hello.txt"]["path"], os.path.join(self.home, "hello.txt"))
        self.assertTrue(by_name["Projects"]["isDirectory"])
        folders = [e["isDirectory"] for e in listing["entries"]]
        self.assertEqual(folders, sorted(folders, reverse=True))  # folders first

    def test_etc_is_refused(self):
        c = self.client()
        c.send_control("requestDirectory", {"path": "/etc"})
        listing = wait_for(c, "directoryListing")["_0"]
        self.assertEqual(listing, {
            "path": "/etc",
            "entries": [],
            "error": "Access denied: /etc is outside the browsable area",
            "requestedPath": "/etc",
        })
        c.send_control("requestFile", {"path": "/etc/hostname"})
        error = wait_for(c, "error")["_0"]
        self.assertEqual(error, {"code": "file.denied", "message": "access denied: /etc/hostname"})

    def test_the_shared_temporary_folder_is_not_browsable(self):
        c = self.client()
        c.send_control("requestDirectory", {"path": "/tmp"})
        listing = wait_for(c, "directoryListing")["_0"]
        self.assertEqual(listing["error"], "Access denied: /tmp is outside the browsable area")
        self.assertEqual(listing["entries"], [])

    def download(self, client, path):
        """requestFile, then the offer and the bytes that follow it; or the error."""
        client.send_control("requestFile", {"path": path})
        deadline = time.monotonic() + 60
        offer, received = None, bytearray()
        while True:
            frame_type, payload = client.recv_frame(max(0.0, deadline - time.monotonic()))
            if frame_type == zc.FILE:
                received += zc.decode_file_chunk(payload)[2]
                continue
            name, body = zc.decode_control(payload)
            if name == "error":
                return None, body["_0"]
            if name == "fileOffer":
                offer = body["_0"]
            elif name == "fileDone" and offer is not None:
                return offer, bytes(received)

    def test_links_inside_the_area_keep_the_requested_path_and_name(self):
        os.makedirs(os.path.join(self.home, "Projects", "inner"), exist_ok=True)
        with open(os.path.join(self.home, "real-name.txt"), "w") as f:
            f.write("through a link")
        for link, target in (("link-name.txt", "real-name.txt"), ("dlink", "Projects"),
                             ("absolute-dlink", os.path.join(self.home, "Projects"))):
            path = os.path.join(self.home, link)
            if not os.path.lexists(path):
                os.symlink(target, path)
        c = self.client()
        offer, content = self.download(c, "~/link-name.txt")
        self.assertEqual(offer["fileName"], "link-name.txt")
        self.assertEqual(content, b"through a link")
        for link in ("dlink", "absolute-dlink"):
            with self.subTest(link=link):
                c.send_control("requestDirectory", {"path": f"~/{link}"})
                listing = wait_for(c, "directoryListing")["_0"]
                self.assertNotIn("error", listing)
                self.assertEqual(listing["path"], os.path.join(self.home, link))
                self.assertEqual(listing["parent"], self.home)
                self.assertEqual([e["path"] for e in listing["entries"]],
                                 [os.path.join(self.home, link, "inner")])

    def test_a_folder_swapped_for_a_link_never_leads_outside(self):
        race = os.path.join(self.home, "race")
        os.makedirs(race, exist_ok=True)
        swapped = os.path.join(race, "d")
        with open("/etc/passwd", "rb") as f:
            outside = f.read()
        stop = threading.Event()

        def swap():
            # Flip "d" between a real folder holding "passwd" and a link to /etc, as another
            # user sharing the folder could.
            folder, link = os.path.join(race, "d.folder"), os.path.join(race, "d.link")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "passwd"), "wb") as f:
                f.write(b"inside the area")
            if not os.path.lexists(link):
                os.symlink("/etc", link)
            if not os.path.lexists(swapped):
                os.rename(folder, swapped)
            while not stop.is_set():
                if os.path.islink(swapped):
                    os.rename(swapped, link)
                    os.rename(folder, swapped)
                else:
                    os.rename(swapped, folder)
                    os.rename(link, swapped)

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        self.addCleanup(swapper.join)
        self.addCleanup(stop.set)
        c = self.client()
        outcomes = {}
        for _ in range(300):
            offer, result = self.download(c, "~/race/d/passwd")
            if offer is None:
                outcomes[result["code"]] = outcomes.get(result["code"], 0) + 1
                continue
            self.assertEqual(offer["fileName"], "passwd")
            self.assertEqual(result, b"inside the area")
            self.assertNotEqual(result, outside)
            outcomes["sent"] = outcomes.get("sent", 0) + 1
            c.send_control("requestDirectory", {"path": "~/race/d"})
            listing = wait_for(c, "directoryListing")["_0"]
            names = [e["name"] for e in listing["entries"]]
            self.assertIn(names, ([], ["passwd"]), listing)
        print(f"\n  300 requests while the folder was swapped: {outcomes}", flush=True)

    def test_download_bytes_match_the_file(self):
        content = os.urandom(3 * 262144 + 777)
        with open(os.path.join(self.home, "fetch me.bin"), "wb") as f:
            f.write(content)
        c = self.client()
        c.send_control("requestFile", {"path": "~/fetch me.bin"})
        offer = wait_for(c, "fileOffer")["_0"]
        self.assertEqual(offer["fileName"], "fetch me.bin")
        self.assertEqual(offer["byteCount"], len(content))
        received = bytearray()
        deadline = time.monotonic() + 60
        while True:
            frame_type, payload = c.recv_frame(max(0.0, deadline - time.monotonic()))
            if frame_type == zc.FILE:
                transfer, offset, data = zc.decode_file_chunk(payload)
                self.assertEqual(transfer, offer["transferID"])
                self.assertEqual(offset, len(received))
                received += data
                continue
            name, body = zc.decode_control(payload)
            if name == "fileDone":
                break
        self.assertEqual(bytes(received), content)
        self.assertEqual(body["_0"]["transferID"], offer["transferID"])
        self.assertEqual(zc.unb64(body["_0"]["sha256"]), hashlib.sha256(content).digest())

    def test_a_file_that_changes_while_it_downloads_ends_with_an_error_naming_it(self):
        size = 64 << 20
        path = os.path.join(self.home, "changing.bin")

        def truncate():
            os.truncate(path, 8 << 20)

        def append():
            with open(path, "ab") as f:
                f.write(os.urandom(4 << 20))

        def overwrite():
            with open(path, "r+b") as f:
                f.seek(size - (1 << 20))
                f.write(os.urandom(1 << 20))

        for what, change in (("truncated to 8 MiB", truncate), ("4 MiB appended", append),
                             ("its last MiB written over", overwrite)):
            with self.subTest(what):
                original = os.urandom(size)
                with open(path, "wb") as f:
                    f.write(original)
                c = self.client()
                c.send_control("requestFile", {"path": "~/changing.bin"})
                offer = wait_for(c, "fileOffer")["_0"]
                self.assertEqual(offer["byteCount"], size)
                received = bytearray()
                end = None
                changed = False
                deadline = time.monotonic() + 120
                while end is None:
                    frame_type, payload = c.recv_frame(max(0.0, deadline - time.monotonic()))
                    if frame_type == zc.FILE:
                        _, offset, data = zc.decode_file_chunk(payload)
                        self.assertEqual(offset, len(received))
                        received += data
                        # Changed once the download is under way, far from its end.
                        if not changed and len(received) >= 1 << 20:
                            change()
                            changed = True
                        continue
                    name, body = zc.decode_control(payload)
                    if name in ("error", "fileDone"):
                        end = (name, body["_0"])
                self.assertTrue(changed)
                self.assertEqual(end[0], "error", f"{len(received)} bytes, then {end}")
                self.assertEqual(end[1]["code"], "file.read")
                self.assertRegex(end[1]["message"],
                                 "^cannot read " + re.escape(path) + ": .*; the download was "
                                 "stopped$")
                # Nothing past the offer, and only bytes of the file as it was offered.
                self.assertLessEqual(len(received), size)
                self.assertTrue(received == original[:len(received)], "bytes not of the offer")
                self.assertEqual(controls_until_pong(c), [])  # and no fileDone after it
                os.remove(path)


class ThreadStop:
    """Stops one thread of another process, and only that thread, until `resume`: ptrace's
    seize and interrupt act on the thread named, where a signal would stop the whole process."""

    SEIZE, INTERRUPT, DETACH = 0x4206, 0x4207, 17
    WALL = 0x40000000

    def __init__(self, tid):
        self.tid = tid
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                                     ctypes.c_void_p]
        self.libc.ptrace.restype = ctypes.c_long
        self.stopped = False

    def _ptrace(self, request):
        if self.libc.ptrace(request, self.tid, None, None) != 0:
            errno = ctypes.get_errno()
            raise OSError(errno, f"ptrace({request:#x}) of thread {self.tid}: "
                                 f"{os.strerror(errno)}")

    def stop(self):
        self._ptrace(self.SEIZE)
        self._ptrace(self.INTERRUPT)
        _, status = os.waitpid(self.tid, self.WALL)
        if not os.WIFSTOPPED(status):
            raise AssertionError(f"thread {self.tid} did not stop: status {status:#x}")
        self.stopped = True

    def resume(self):
        if self.stopped:
            self.stopped = False
            self._ptrace(self.DETACH)


def threads_named(pid, name):
    """The ids of the threads of `pid` called `name`."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    found.append(int(tid))
        except OSError:
            pass  # ended meanwhile
    return found


class StalledDisk(unittest.TestCase):
    """An upload whose file takes no bytes (its writing thread stopped, as behind a disk that
    stalls) holds back only its own connection: every other client, on the same I/O lanes, is
    answered as before, and the upload arrives whole once the disk goes on."""

    STOP_SECONDS = 5.0
    PONG_BOUND = 0.5
    SIZE = 32 << 20

    def setUp(self):
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def test_other_clients_are_answered_while_an_uploads_writing_is_stopped(self):
        pid = self.host.proc.pid
        # Twice as many others as lanes, so the uploader shares its lane whatever the cores.
        lanes = len(threads_named(pid, "zelto.io"))
        self.assertGreaterEqual(lanes, 2)
        others = []
        for i in range(max(15, 2 * lanes)):
            c = zc.ZeltoClient(timeout=30.0)
            self.addCleanup(c.close)
            c.pair(zc.device_info(name=f"other {i}"), PIN)
            others.append(c)
        uploader = zc.ZeltoClient(timeout=60.0)
        self.addCleanup(uploader.close)
        uploader.pair(zc.device_info(name="uploader"), PIN)

        content = os.urandom(self.SIZE)
        transfer = str(uuid.uuid4()).upper()
        uploader.send_control("fileOffer", {"_0": {"transferID": transfer,
                                                   "fileName": "held up.bin",
                                                   "byteCount": len(content)}})
        self.assertTrue(wait_for(uploader, "fileAccept")["_0"]["accepted"])
        # A thread started by the writing thread bears its name until it names itself.
        deadline = time.monotonic() + 10
        while len(writers := threads_named(pid, "zelto.files")) != 1:
            self.assertLess(time.monotonic(), deadline, f"writing threads: {writers}")
            time.sleep(0.01)
        stop = ThreadStop(writers[0])
        stop.stop()
        self.addCleanup(stop.resume)

        def send_chunks():
            for offset in range(0, len(content), CHUNK):
                uploader.send_frame(zc.FILE, zc.file_chunk(transfer, offset,
                                                           content[offset:offset + CHUNK]))
        sender = threading.Thread(target=send_chunks, daemon=True)
        sender.start()
        time.sleep(0.5)  # the host has taken what its backlog holds

        worst = [0.0] * len(others)
        failures = []
        ends = time.monotonic() + self.STOP_SECONDS - 0.5

        def ping_until_the_end(index, client):
            n = 0
            while time.monotonic() < ends:
                payload = f"{index}-{n}".encode()
                asked = time.monotonic()
                try:
                    got = client.ping(payload, timeout=self.STOP_SECONDS, skip_controls=True)
                except Exception as e:  # no pong at all
                    failures.append(f"client {index}: {e!r}")
                    return
                took = time.monotonic() - asked
                worst[index] = max(worst[index], took)
                if got != payload:
                    failures.append(f"client {index}: pong {got!r} for {payload!r}")
                    return
                n += 1
                time.sleep(0.1)

        pingers = [threading.Thread(target=ping_until_the_end, args=(i, c))
                   for i, c in enumerate(others)]
        for t in pingers:
            t.start()
        for t in pingers:
            t.join(self.STOP_SECONDS + 5)
        still_held = sender.is_alive()
        stop.resume()
        self.assertEqual(failures, [])
        late = {i: round(w, 3) for i, w in enumerate(worst) if w > self.PONG_BOUND}
        self.assertEqual(late, {}, f"pongs later than {self.PONG_BOUND} s (seconds, by client)")
        self.assertTrue(still_held, "the upload's client was never held back")

        # Nothing lost, in order: the file is whole once the writing goes on.
        sender.join(60)
        self.assertFalse(sender.is_alive())
        uploader.send_control("fileDone", {"_0": {"transferID": transfer, "sha256":
                                                  zc.b64(hashlib.sha256(content).digest())}})
        done = wait_for(uploader, "fileDone", timeout=60)["_0"]
        self.assertEqual(zc.unb64(done["sha256"]), hashlib.sha256(content).digest())
        with open(os.path.join(self.host.home, "Downloads", "held up.bin"), "rb") as f:
            self.assertTrue(f.read() == content, "the saved file is not what was sent")


class Crash(unittest.TestCase):
    """`kill -9` in the middle of uploads: nothing under a final name is ever partial, and what
    was received under temporary names is gone after the next start."""

    ROUNDS = 3
    UPLOADERS = 4

    @staticmethod
    def content(name):
        """The bytes uploaded under `name` ("up-<round>-<uploader>-<n>.bin"): 64 KiB to 2 MiB,
        known from the name alone, so any file found later can be checked whole."""
        n = int(name.rsplit("-", 1)[1].split(".")[0])
        block = hashlib.sha256(name.encode()).digest() * 2048
        return block * (1 + n % 32)

    def uploader(self, index, round_, confirmed, stop):
        """Uploads until the host goes; records the name of each upload the host confirmed."""
        try:
            with zc.ZeltoClient(timeout=30.0) as c:
                c.pair(zc.device_info(name=f"crash {index}"), PIN)
                n = 0
                while not stop.is_set():
                    name = f"up-{round_}-{index}-{n}.bin"
                    content = self.content(name)
                    transfer = str(uuid.uuid4()).upper()
                    c.send_control("fileOffer", {"_0": {"transferID": transfer, "fileName": name,
                                                        "byteCount": len(content)}})
                    for offset in range(0, len(content), 256 << 10):
                        c.send_frame(zc.FILE, zc.file_chunk(transfer, offset,
                                                            content[offset:offset + (256 << 10)]))
                    digest = hashlib.sha256(content).digest()
                    c.send_control("fileDone", {"_0": {"transferID": transfer,
                                                       "sha256": zc.b64(digest)}})
                    done = wait_for(c, "fileDone", timeout=30)["_0"]
                    if zc.unb64(done["sha256"]) == digest:
                        confirmed.add(name)
                    n += 1
        except Exception:  # the host was killed under it
            pass

    def test_kill_during_uploads_leaves_no_unconfirmed_file_under_a_final_name(self):
        home = tempfile.mkdtemp(prefix="zelto-e2e-crash-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        downloads = os.path.join(home, "Downloads")

        def temporaries():
            if not os.path.isdir(downloads):
                return []
            return [n for n in os.listdir(downloads) if n.startswith(".zelto-upload-")]

        confirmed = set()
        left = []
        for round_ in range(self.ROUNDS + 1):
            host = HostProcess(pin=PIN, home=home)
            self.addCleanup(host.cleanup)
            host.start()
            # Whatever the killed host left under temporary names is gone once this one runs.
            self.assertEqual(temporaries(), [])
            if left:
                host.log_matching("left by an upload that never finished")
            if round_ == self.ROUNDS:
                break
            stop = threading.Event()
            threads = [threading.Thread(target=self.uploader, args=(i, round_, confirmed, stop))
                       for i in range(self.UPLOADERS)]
            for t in threads:
                t.start()
            # Killed once uploads are under way: some confirmed, others half received.
            deadline = time.monotonic() + 120
            while (sum(1 for n in list(confirmed) if n.startswith(f"up-{round_}-")) < 8 and
                   time.monotonic() < deadline):
                time.sleep(0.01)
            host.proc.kill()
            host.proc.wait()
            stop.set()
            for t in threads:
                t.join(60)
            left = temporaries()
            # Uploads are received without a name here, so a killed host leaves nothing at all.
            self.assertEqual(left, [])
            names = [n for n in os.listdir(downloads) if not n.startswith(".zelto-upload-")]
            # A file under a final name is whole, even when the kill came before its client
            # heard it was confirmed; every confirmed one is there.
            for name in names:
                with open(os.path.join(downloads, name), "rb") as f:
                    self.assertTrue(f.read() == self.content(name), f"{name} is not whole")
            self.assertLessEqual(confirmed, set(names))
            host.cleanup()


if __name__ == "__main__":
    unittest.main()

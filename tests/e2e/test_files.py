"""Files both ways against the real host: uploads into ~/Downloads with matching digests, an
upload cut off by a disconnect, listings of the home folder, a refused folder outside it, and a
download whose bytes match the file."""

import hashlib
import os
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


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess(pin=PIN)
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

    def offer(self, client, name, size):
        transfer = str(uuid.uuid4()).upper()
        client.send_control("fileOffer", {"_0": {"transferID": transfer, "fileName": name,
                                                 "byteCount": size}})
        accept = wait_for(client, "fileAccept")["_0"]
        self.assertEqual(accept, {"transferID": transfer, "accepted": True})
        return transfer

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
        c = self.client()
        self.offer(c, "cut off.bin", 8 << 20)
        path = os.path.join(self.downloads, "cut off.bin")
        self.assertTrue(os.path.exists(path))
        c.close()
        deadline = time.monotonic() + 20
        while os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(path))

    def test_a_disconnect_after_some_chunks_leaves_no_file(self):
        c = self.client()
        transfer = self.offer(c, "half.bin", 8 << 20)
        for offset in range(0, 4 << 20, CHUNK):
            c.send_frame(zc.FILE, zc.file_chunk(transfer, offset, b"x" * CHUNK))
        self.assertEqual(c.ping(b"after chunks", skip_controls=True), b"after chunks")
        c.close()
        path = os.path.join(self.downloads, "half.bin")
        deadline = time.monotonic() + 20
        while os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(path))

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


if __name__ == "__main__":
    unittest.main()
